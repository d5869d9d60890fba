// Test doubles for the browser SDK under node: a scripted WebSocket, a heartbeat
// Worker, a document for the launch iframe, and node's mocked timers and clock.
import { readFileSync } from 'node:fs';
import { mock } from 'node:test';
import vm from 'node:vm';

export const SDK_FILE = new URL('../../src/dashboard/static/nats-agent-sdk.js', import.meta.url);
export const DTS_FILE = new URL('../../src/dashboard/static/nats-agent-sdk.d.ts', import.meta.url);
export const sdkSource = readFileSync(SDK_FILE, 'utf8');

// The SDK in its CommonJS form, evaluated in this realm so that it sees the mocked
// timers and the doubles installed on globalThis.
export function loadSdk() {
  const module = { exports: {} };
  const wrapper = vm.runInThisContext(`(function (module, exports) {${sdkSource}\n})`, { filename: SDK_FILE.pathname });
  wrapper(module, module.exports);
  return module.exports;
}

export const KIVAgentClient = loadSdk();

export const START_TIME = 1_700_000_000_000;

// A WebSocket whose peer is the test: open(), fail(), receive() act for the agent.
export class FakeWebSocket {
  static instances = [];

  constructor(url) {
    if (!/^wss?:\/\//.test(String(url))) throw new SyntaxError(`invalid WebSocket URL: ${url}`);
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closeCalls = 0;
    this.onopen = null;
    this.onclose = null;
    this.onerror = null;
    this.onmessage = null;
    FakeWebSocket.instances.push(this);
  }

  static last() {
    return FakeWebSocket.instances[FakeWebSocket.instances.length - 1];
  }

  send(text) {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.sent.push(JSON.parse(text));
  }

  // Like a browser: the close event follows asynchronously.
  close() {
    this.closeCalls++;
    if (this.readyState === 3) return;
    this.readyState = 3;
    queueMicrotask(() => this.onclose && this.onclose({ code: 1005 }));
  }

  open() {
    this.readyState = 1;
    if (this.onopen) this.onopen({});
  }

  // The connection failed or the agent dropped it.
  fail() {
    this.readyState = 3;
    if (this.onerror) this.onerror({});
    if (this.onclose) this.onclose({ code: 1006 });
  }

  receive(frame) {
    if (this.onmessage) this.onmessage({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) });
  }

  frames(type) {
    return this.sent.filter((f) => f.type === type);
  }
}

export class FakeWorker {
  static instances = [];
  static throwOnCreate = false;

  constructor(url) {
    if (FakeWorker.throwOnCreate) throw new Error('SecurityError');
    this.url = url;
    this.posted = [];
    this.terminated = false;
    this.onmessage = null;
    this.onerror = null;
    FakeWorker.instances.push(this);
  }

  postMessage(v) {
    this.posted.push(v);
  }

  terminate() {
    this.terminated = true;
  }

  tick() {
    if (this.onmessage) this.onmessage({ data: 'tick' });
  }
}

export function fakeDocument() {
  const body = {
    children: [],
    appendChild(el) {
      this.children.push(el);
      el.parentNode = this;
    },
    removeChild(el) {
      this.children.splice(this.children.indexOf(el), 1);
      el.parentNode = null;
    },
  };
  return {
    body,
    createElement(tag) {
      return { tagName: tag.toUpperCase(), style: {}, src: '', parentNode: null };
    },
  };
}

// Fresh doubles and mocked time for one test; undone when the test ends.
export function setup(t, { worker = false, document = false } = {}) {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: START_TIME });
  FakeWebSocket.instances = [];
  FakeWorker.instances = [];
  FakeWorker.throwOnCreate = false;
  globalThis.WebSocket = FakeWebSocket;
  if (worker) globalThis.Worker = FakeWorker;
  if (document) globalThis.document = fakeDocument();
  t.after(() => {
    mock.timers.reset();
    delete globalThis.WebSocket;
    delete globalThis.Worker;
    delete globalThis.document;
  });
}

// A client whose callbacks record what the page would see.
export function newClient(options = {}) {
  const seen = { messages: [], events: [], logs: [], errors: [], agentInfo: [], updateStatus: [], updateConfig: [], available: [] };
  const client = new KIVAgentClient({
    wsUrl: 'ws://127.0.0.1:8865/ws',
    sessionId: 's1',
    logger: (line) => seen.logs.push(line),
    onMessage: (m) => seen.messages.push(m),
    onConnected: () => seen.events.push('connected'),
    onDisconnected: () => seen.events.push('disconnected'),
    onInvalid: () => seen.events.push('invalid'),
    onError: (f) => seen.errors.push(f),
    onAgentInfo: (i) => seen.agentInfo.push(i),
    onUpdateStatus: (s) => seen.updateStatus.push(s),
    onUpdateConfig: (c) => seen.updateConfig.push(c),
    onUpdateAvailable: (a) => seen.available.push(a),
    ...options,
  });
  return { client, seen };
}

export const SUBSCRIBED = {
  type: 'subscribed',
  sessionId: 's1',
  heartbeatInterval: 10000,
  autoAck: true,
  version: '1.0.18',
  os: 'windows',
  arch: '386',
  updateConfig: { url: '', appId: 'kiv', intervalMinutes: 5, prerelease: false, autoUpdate: false },
};

// connect() and the agent's handshake: open, "subscribed", "natsStatus" connected.
export function connectClient(client, subscribed = {}) {
  client.connect();
  const ws = FakeWebSocket.last();
  ws.open();
  ws.receive({ ...SUBSCRIBED, ...subscribed });
  ws.receive({ type: 'natsStatus', connected: true });
  return ws;
}

// Lets queued microtasks (close events, promise reactions) run.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

export function ackFrames(ws) {
  return ws.frames('ack');
}
