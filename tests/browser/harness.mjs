// The real programs around a real browser: nats-server with JetStream, the
// demonstration back-end, the agent with its own HOME, and headless Chromium whose
// pages load the SDK from the agent. Run through ctest (label e2e), or by hand with
// `node --test tests/browser/*.test.mjs` after building the default preset.
import { execFile, spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

const REPO = fileURLToPath(new URL('../../', import.meta.url));

// CTest passes the built programs; a manual run falls back to the default preset's tree.
export const AGENT_BIN = process.env.KIV_AGENT_BIN || join(REPO, 'build/default/src/cmd/agent/kiv-nats-agent');
export const BACKEND_BIN =
  process.env.KIV_DEMO_BACKEND_BIN || join(REPO, 'build/default/tools/demo-backend/kiv-demo-backend');
// The same agent built as the next version (1.0.19), and the update site that offers it.
export const AGENT_NEXT_BIN =
  process.env.KIV_AGENT_NEXT_BIN || join(REPO, 'build/default/src/cmd/agent/kiv-nats-agent-next');
export const UPDATE_SITE_BIN =
  process.env.KIV_UPDATE_SITE_BIN || join(REPO, 'build/default/tools/update-site/kiv-update-site');
const CHROMIUM = process.env.KIV_CHROMIUM || '/usr/bin/chromium';

function executable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Debian installs nats-server under /usr/sbin, which is not on every user's PATH.
function natsServerBin() {
  const dirs = (process.env.PATH || '').split(delimiter).filter(Boolean).concat(['/usr/sbin', '/usr/local/sbin']);
  for (const d of dirs) {
    const p = join(d, 'nats-server');
    if (executable(p)) return p;
  }
  throw new Error('nats-server not found on PATH or in /usr/sbin');
}

// A port nobody listens on right now (the agent's config has no "any port" value).
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Clean-up of one test in reverse order of set-up: pages and the agent go before the
// back-end and nats-server they lean on.
const stacks = new WeakMap();
export function defer(t, fn) {
  let stack = stacks.get(t);
  if (!stack) {
    stack = [];
    stacks.set(t, stack);
    t.after(async () => {
      while (stack.length) {
        try {
          await stack.pop()();
        } catch (e) {
          console.error('clean-up failed:', e);
        }
      }
    });
  }
  stack.push(fn);
}

export function tempDir(t, prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  defer(t, () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Like sleep, but does not keep the process alive once nobody waits for it.
function graceTimer(ms) {
  return new Promise((r) => setTimeout(r, ms).unref());
}

// Polls `pred` until it holds; fails with `what` (a text or a function giving one)
// after `timeoutMs`.
export async function waitUntil(pred, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(25);
  }
}

// Whatever still runs when this process ends (a failed set-up, a time-out) is killed.
const living = new Set();
process.on('exit', () => {
  for (const c of living) c.kill('SIGKILL');
});

// A child process whose standard error is kept for matching.
class Child {
  constructor(name, bin, args, env) {
    this.name = name;
    this.stderr = '';
    this.exit = null;
    this.proc = spawn(bin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    living.add(this.proc);
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (s) => (this.stderr += s));
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        living.delete(this.proc);
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.proc.on('error', (err) => {
        this.exit = { code: null, signal: null, error: err };
        resolve(this.exit);
      });
    });
  }

  // The first match of `re` in standard error, waiting for it.
  async match(re, timeoutMs = 10000) {
    let m = null;
    await waitUntil(
      () => {
        m = this.stderr.match(re);
        if (!m && this.exit) throw new Error(`${this.name} exited (${JSON.stringify(this.exit)}):\n${this.stderr}`);
        return m;
      },
      () => `${re} from ${this.name}:\n${this.stderr}`,
      timeoutMs,
    );
    return m;
  }

  async stop(signal = 'SIGTERM', graceMs = 5000) {
    if (this.exit) return this.exit;
    this.proc.kill(signal);
    const done = await Promise.race([this.exited, graceTimer(graceMs).then(() => null)]);
    if (done) return done;
    this.proc.kill('SIGKILL');
    return this.exited;
  }
}

export async function startNats(t) {
  const dir = tempDir(t, 'kiv-browser-nats-');
  const nats = new Child('nats-server', natsServerBin(), ['-js', '-a', '127.0.0.1', '-p', '-1', '-sd', dir], process.env);
  defer(t, () => nats.stop());
  const m = await nats.match(/Listening for client connections on [^\s]*:(\d+)/);
  await nats.match(/Server is ready/);
  return { url: `nats://127.0.0.1:${m[1]}`, child: nats };
}

// The demonstration back-end on a port of its own choosing; it creates the streams.
export async function startBackend(t, natsUrl) {
  const child = new Child('kiv-demo-backend', BACKEND_BIN, ['--listen', '127.0.0.1:0', '--nats', natsUrl], process.env);
  defer(t, () => child.stop());
  const m = await child.match(/演示后端已启动.*addr=127\.0\.0\.1:(\d+)/);
  const base = `http://127.0.0.1:${m[1]}`;
  async function post(path, body) {
    const init = { method: 'POST' };
    if (body !== undefined) {
      init.body = body;
      init.headers = { 'Content-Type': 'text/plain' };
    }
    const res = await fetch(base + path, init);
    const json = await res.json();
    if (!res.ok) throw new Error(`back-end ${path}: HTTP ${res.status} ${JSON.stringify(json)}`);
    return json;
  }
  return {
    base,
    child,
    createSession: () => post('/session'),
    send: (sessionId, body) => post(`/session/${encodeURIComponent(sessionId)}/message`, body),
    expire: (sessionId) => post(`/session/${encodeURIComponent(sessionId)}/expire`),
  };
}

// The agent with its own HOME and XDG folders; start() may be called again after a
// kill to run it over the same config.json and data.db. `bin` runs another build.
export function makeAgent(t, natsUrl, settings = {}, { bin = AGENT_BIN } = {}) {
  const home = tempDir(t, 'kiv-browser-agent-');
  const cfgDir = join(home, 'cfg', 'kiv-nats-agent');
  mkdirSync(cfgDir, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'cfg'),
    XDG_DATA_HOME: join(home, 'data'),
    // Set, it would make the agent wait for a predecessor as after a self-restart.
    KIV_WAIT_PID: '',
  };
  const agent = {
    home,
    port: 0,
    child: null,
    runs: 0,
    async start() {
      if (agent.runs === 0) {
        // Should the port be taken meanwhile, the agent moves on and saves the one it took.
        const port = await freePort();
        const cfg = { port, natsUrl, logToFile: false, logLevel: 'debug', ...settings };
        writeFileSync(join(cfgDir, 'config.json'), JSON.stringify(cfg));
      }
      agent.runs++;
      const child = new Child(`kiv-nats-agent#${agent.runs}`, bin, [], env);
      agent.child = child;
      defer(t, () => child.stop());
      const m = await child.match(/服务已启动.*addr=127\.0\.0\.1:(\d+)/);
      const port = Number(m[1]);
      if (agent.port && port !== agent.port) throw new Error(`agent came back on port ${port}, not ${agent.port}`);
      agent.port = port;
      await child.match(/NATS 连接成功/);
      return agent;
    },
    // kill -9: no clean-up of any kind in the agent.
    async kill() {
      agent.child.proc.kill('SIGKILL');
      return agent.child.exited;
    },
    get origin() {
      return `http://127.0.0.1:${agent.port}`;
    },
  };
  return agent;
}

// A process this test did not start (the successor an agent starts when it restarts
// itself): stopped when the test ends, killed when this process does.
export function adopt(t, pid) {
  const proc = {
    kill(signal) {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    },
  };
  living.add(proc);
  // Gone, or a zombie its new parent has not reaped yet.
  const gone = () => {
    try {
      return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'Z';
    } catch {
      return true;
    }
  };
  defer(t, async () => {
    proc.kill('SIGTERM');
    const deadline = Date.now() + 5000;
    while (!gone() && Date.now() < deadline) await sleep(25);
    if (!gone()) proc.kill('SIGKILL');
    living.delete(proc);
  });
}

// kiv-update-site serving `dir` on a port of its own choosing; add() publishes a build
// into the folder, signed with this build's key, and gives the line `add` printed
// (file, version, sha256, size).
export async function startUpdateSite(t, dir) {
  const child = new Child('kiv-update-site', UPDATE_SITE_BIN, ['serve', '--dir', dir, '--listen', '127.0.0.1:0'], process.env);
  defer(t, () => child.stop());
  const m = await child.match(/更新站点已启动.*addr=127\.0\.0\.1:(\d+)/);
  return {
    base: `http://127.0.0.1:${m[1]}`,
    child,
    add(file, version, extra = []) {
      return new Promise((resolve, reject) => {
        const args = ['add', '--dir', dir, '--file', file, '--version', version, ...extra];
        execFile(UPDATE_SITE_BIN, args, (err, stdout, stderr) => {
          if (err) reject(new Error(`kiv-update-site add: ${err.message}\n${stderr}`));
          else {
            const [name, v, sha256, size] = stdout.trim().split(' ');
            resolve({ file: name, version: v, sha256, size: Number(size) });
          }
        });
      });
    },
  };
}

// Chromium with a fresh profile, one per test file (starting it costs seconds); the
// background-networking flags keep it from reaching out to the network.
export function useBrowser() {
  let context = null;
  let profile = null;
  before(
    async () => {
      profile = mkdtempSync(join(tmpdir(), 'kiv-browser-profile-'));
      context = await launchBrowser(profile);
    },
    { timeout: 60000 },
  );
  after(async () => {
    if (context) await context.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });
  return () => context;
}

async function launchBrowser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page: one client for the session that records every callback. Unless
// `ackAll`, messages whose first item carries "hold" are not acknowledged by the page.
function installClient({ wsUrl, sessionId, options, ackAll, connect }) {
  const rec = { messages: [], events: [], log: [] };
  window.rec = rec;
  window.client = new window.KIVAgentClient({
    wsUrl,
    sessionId,
    ...options,
    logger: (line) => rec.log.push(line),
    onMessage: (m) => {
      rec.messages.push({ id: m.messageId, data: m.data, timestamp: m.timestamp });
      const first = Array.isArray(m.data) ? m.data[0] : null;
      if (ackAll || !(first && first.hold)) m.ack();
    },
    onConnected: () => rec.events.push('connected'),
    onDisconnected: () => rec.events.push('disconnected'),
    onInvalid: () => rec.events.push('invalid'),
    onError: (f) => rec.events.push('error:' + JSON.stringify(f)),
  });
  if (connect) window.client.connect();
}

// A page of the agent's origin that loads the SDK from the agent and connects to the
// session. The WebSocket frames in both directions are observed from outside.
export async function openPage(t, context, agent, sessionId, { options = {}, ackAll = false, connect = true } = {}) {
  const page = await context.newPage();
  defer(t, () => page.close());
  const sockets = [];
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('websocket', (ws) => {
    const s = { url: ws.url(), sent: [], received: [], closed: false };
    sockets.push(s);
    const parse = (f) => {
      try {
        return JSON.parse(f.payload);
      } catch {
        return { unparsable: String(f.payload) };
      }
    };
    ws.on('framesent', (f) => s.sent.push(parse(f)));
    ws.on('framereceived', (f) => s.received.push(parse(f)));
    ws.on('close', () => (s.closed = true));
  });
  const responses = new Map();
  page.on('response', (r) => responses.set(new URL(r.url()).pathname, r));
  await page.goto(`${agent.origin}/`);
  await page.addScriptTag({ url: '/nats-agent-sdk.js' });
  await page.evaluate(installClient, { wsUrl: `ws://127.0.0.1:${agent.port}/ws`, sessionId, options, ackAll, connect });

  const handle = {
    page,
    responses,
    sockets,
    pageErrors,
    rec: () => page.evaluate(() => window.rec),
    messages: () => page.evaluate(() => window.rec.messages),
    events: () => page.evaluate(() => window.rec.events),
    async waitForMessages(n, timeoutMs = 15000) {
      await waitUntil(async () => (await handle.messages()).length >= n, `${n} messages on the page`, timeoutMs);
      return handle.messages();
    },
    async waitForEvent(name, count = 1, timeoutMs = 15000) {
      await waitUntil(
        async () => (await handle.events()).filter((e) => e === name).length >= count,
        `${count} × ${name} on the page`,
        timeoutMs,
      );
    },
    // Ids that this page sent in "ack" frames, over all its sockets.
    ackedIds() {
      const ids = [];
      const duplicates = [];
      for (const s of sockets) {
        for (const f of s.sent) {
          if (f.type !== 'ack') continue;
          ids.push(...(f.messageIds || []));
          duplicates.push(...(f.duplicateMessageIds || []));
        }
      }
      return { ids, duplicates };
    },
  };
  return handle;
}

// The "seq" of each delivered message in delivery order (a text message as it is).
export function seqsOf(messages) {
  return messages.map((m) => (Array.isArray(m.data) ? m.data[0].seq : m.data));
}
