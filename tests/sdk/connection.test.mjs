// The connection: reconnect back-off, connected state, "invalid", close, disconnect,
// launching the agent, and the heartbeat in a worker or on a timer.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';
import vm from 'node:vm';

import { FakeWebSocket, FakeWorker, connectClient, newClient, settle, setup } from './harness.mjs';

// Lets every attempt fail and returns the delays between consecutive attempts.
function failedAttemptDelays(count) {
  const delays = [];
  for (let i = 0; i < count; i++) {
    const before = FakeWebSocket.instances.length;
    FakeWebSocket.last().fail();
    let waited = 0;
    while (FakeWebSocket.instances.length === before) {
      assert.ok(waited < 120000, 'no reconnect attempt within two minutes');
      mock.timers.tick(1000);
      waited += 1000;
    }
    delays.push(waited);
  }
  return delays;
}

test('reconnect delays double from 1 s up to 30 s and start again at 1 s after an open', (t) => {
  setup(t);
  const { client, seen } = newClient();
  client.connect();
  assert.deepEqual(failedAttemptDelays(7), [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  assert.deepEqual(seen.logs.filter((l) => l.startsWith('reconnecting')).slice(0, 3), [
    'reconnecting in 1000ms',
    'reconnecting in 2000ms',
    'reconnecting in 4000ms',
  ]);

  FakeWebSocket.last().open();
  assert.deepEqual(failedAttemptDelays(3), [1000, 2000, 4000]);
});

test('each delay is exact to the millisecond', (t) => {
  setup(t);
  const { client } = newClient();
  client.connect();
  for (const delay of [1000, 2000, 4000]) {
    const before = FakeWebSocket.instances.length;
    FakeWebSocket.last().fail();
    mock.timers.tick(delay - 1);
    assert.equal(FakeWebSocket.instances.length, before);
    mock.timers.tick(1);
    assert.equal(FakeWebSocket.instances.length, before + 1);
  }
});

test('the options set the first delay and the cap; an open resets to the built-in 1 s', (t) => {
  setup(t);
  const { client } = newClient({ reconnectInterval: 5000, maxReconnectInterval: 12000 });
  client.connect();
  assert.deepEqual(failedAttemptDelays(4), [5000, 10000, 12000, 12000]);
  FakeWebSocket.last().open();
  assert.deepEqual(failedAttemptDelays(2), [1000, 2000]);
});

test('a socket constructor that throws schedules a reconnect', (t) => {
  setup(t);
  const { client, seen } = newClient({ wsUrl: 'not a url' });
  client.connect();
  assert.equal(FakeWebSocket.instances.length, 0);
  mock.timers.tick(1000);
  assert.deepEqual(seen.logs, ['reconnecting in 1000ms', 'reconnecting in 2000ms']);
});

test('the session id is URL-encoded into the address', (t) => {
  setup(t);
  const { client } = newClient({ sessionId: 'a b/c&d=中' });
  client.connect();
  assert.equal(FakeWebSocket.last().url, 'ws://127.0.0.1:8865/ws?sessionId=a%20b%2Fc%26d%3D%E4%B8%AD');
});

test('connected means socket open and agent connected to NATS', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  client.connect();
  const ws = FakeWebSocket.last();
  ws.open();
  ws.receive({ type: 'subscribed', sessionId: 's1' });
  assert.deepEqual(seen.events, []);
  ws.receive({ type: 'natsStatus', connected: false });
  assert.deepEqual(seen.events, []);
  ws.receive({ type: 'natsStatus', connected: true });
  ws.receive({ type: 'natsStatus', connected: true });
  ws.receive({ type: 'natsStatus', connected: false });
  ws.receive({ type: 'natsStatus', connected: true });
  ws.fail();
  assert.deepEqual(seen.events, ['connected', 'disconnected', 'connected', 'disconnected']);
  assert.equal(seen.logs[0], 'connected (session=s1)');

  // A new socket starts without NATS until the agent says otherwise.
  mock.timers.tick(1000);
  FakeWebSocket.last().open();
  assert.deepEqual(seen.events.length, 4);
  await settle();
});

test('a callback that throws does not stop the client from reconnecting', (t) => {
  setup(t);
  const { client, seen } = newClient({
    onDisconnected: () => {
      throw new Error('page bug');
    },
  });
  const ws = connectClient(client);
  ws.fail();
  mock.timers.tick(1000);
  assert.equal(FakeWebSocket.instances.length, 2);
  assert.ok(seen.logs.includes('onDisconnected 回调出错：page bug'), seen.logs.join('\n'));
});

test('"invalid" ends the client for good, also when the agent then closes the socket', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const pending = client.notifyUpdate({ version: '2.0.0', url: 'https://u/a.exe' });

  ws.receive({ type: 'invalid', sessionId: 's1' });
  await assert.rejects(pending, { code: 'not_connected', message: '连接已关闭' });
  assert.deepEqual(seen.events, ['connected', 'invalid']);

  mock.timers.tick(150);
  ws.fail();
  assert.deepEqual(seen.events, ['connected', 'invalid', 'disconnected']);
  mock.timers.tick(120000);
  assert.equal(FakeWebSocket.instances.length, 1);
  assert.equal(ws.frames('ping').length, 0);
});

test('close sends the queued acknowledgements and "unsubscribe", then drops the socket 100 ms later for good', async (t) => {
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client);
  ws.receive({ type: 'message', sessionId: 's1', messageId: 3, data: 'x', timestamp: 1 });
  const pending = client.setUpdateConfig({ intervalMinutes: 10 });

  client.close();
  await assert.rejects(pending, { code: 'not_connected', message: '连接已关闭' });
  assert.deepEqual(ws.sent.slice(-2), [{ type: 'ack', messageIds: [3] }, { type: 'unsubscribe' }]);
  mock.timers.tick(99);
  assert.equal(ws.closeCalls, 0);
  mock.timers.tick(1);
  assert.equal(ws.closeCalls, 1);
  await settle();
  mock.timers.tick(120000);
  assert.equal(FakeWebSocket.instances.length, 1);
});

test('connect after close revives the client and reports the connection again', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  connectClient(client);
  client.close();
  mock.timers.tick(100);
  await settle();
  assert.deepEqual(seen.events, ['connected', 'disconnected']);

  const ws = connectClient(client);
  assert.deepEqual(seen.events, ['connected', 'disconnected', 'connected']);
  ws.fail();
  mock.timers.tick(1000);
  assert.equal(FakeWebSocket.instances.length, 3);
});

test('connect while connected replaces the socket, and only the new one counts', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const first = connectClient(client);
  const second = connectClient(client);
  assert.equal(first.closeCalls, 1);
  await settle();
  first.receive({ type: 'message', messageId: 1, data: 'stale' });
  assert.equal(seen.messages.length, 0);
  second.receive({ type: 'message', messageId: 1, data: 'fresh' });
  assert.deepEqual(seen.messages.map((m) => m.data), ['fresh']);
  assert.deepEqual(seen.events, ['connected', 'disconnected', 'connected']);
});

test('disconnect closes the socket and the client reconnects', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  client.disconnect();
  await settle();
  assert.deepEqual(seen.events, ['connected', 'disconnected']);
  mock.timers.tick(1000);
  assert.equal(FakeWebSocket.instances.length, 2);
  assert.notEqual(FakeWebSocket.last(), ws);
});

test('the nats:// link is opened once, through a hidden iframe, when the very first attempt fails', (t) => {
  setup(t, { document: true });
  const { client, seen } = newClient({ natsUrl: 'nats://127.0.0.1:4222' });
  client.connect();
  FakeWebSocket.last().fail();
  const body = globalThis.document.body;
  assert.equal(body.children.length, 1);
  assert.equal(body.children[0].tagName, 'IFRAME');
  assert.equal(body.children[0].src, 'nats://127.0.0.1:4222');
  assert.equal(body.children[0].style.display, 'none');
  assert.ok(seen.logs.includes('launching agent via nats://127.0.0.1:4222'));
  mock.timers.tick(1000);
  assert.equal(body.children.length, 0);

  FakeWebSocket.last().fail();
  mock.timers.tick(2000);
  assert.equal(seen.logs.filter((l) => l.startsWith('launching')).length, 1);
});

test('no launch after a connection has once opened, nor without a link', (t) => {
  setup(t, { document: true });
  const withLink = newClient({ natsUrl: 'nats://x' });
  connectClient(withLink.client).fail();
  const withoutLink = newClient();
  withoutLink.client.connect();
  FakeWebSocket.last().fail();
  assert.equal(globalThis.document.body.children.length, 0);
});

test('a failing launch is logged and the reconnects go on', (t) => {
  setup(t);
  const { client, seen } = newClient({ natsUrl: 'nats://x' });
  client.connect();
  FakeWebSocket.last().fail();
  assert.ok(seen.logs.some((l) => l.startsWith('launch agent failed: ')), seen.logs.join('\n'));
  mock.timers.tick(1000);
  assert.equal(FakeWebSocket.instances.length, 2);
});

test('timer heartbeat: 25 s until the agent gives its own period', (t) => {
  setup(t);
  const { client } = newClient();
  client.connect();
  const ws = FakeWebSocket.last();
  ws.open();
  mock.timers.tick(24999);
  assert.equal(ws.frames('ping').length, 0);
  mock.timers.tick(1);
  assert.equal(ws.frames('ping').length, 1);

  ws.receive({ type: 'subscribed', sessionId: 's1', heartbeatInterval: 10000 });
  assert.equal(client.heartbeatInterval, 10000);
  mock.timers.tick(30000);
  assert.equal(ws.frames('ping').length, 4);
});

test('a "subscribed" frame without a period keeps the current one', (t) => {
  setup(t);
  const { client } = newClient({ heartbeatInterval: 7000 });
  const ws = connectClient(client, { heartbeatInterval: undefined });
  mock.timers.tick(21000);
  assert.equal(ws.frames('ping').length, 3);
});

test('pauseHeartbeat stops the pings until the next "subscribed" frame', (t) => {
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client);
  client.pauseHeartbeat();
  mock.timers.tick(60000);
  assert.equal(ws.frames('ping').length, 0);
  ws.receive({ type: 'subscribed', sessionId: 's1', heartbeatInterval: 10000 });
  mock.timers.tick(10000);
  assert.equal(ws.frames('ping').length, 1);
});

test('frozen: frames are ignored and no heartbeat is sent; unfreezing restores both', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  client.setFrozen(true);
  assert.equal(client.isFrozen(), true);
  ws.receive({ type: 'message', messageId: 1, data: 'x' });
  ws.receive({ type: 'natsStatus', connected: false });
  mock.timers.tick(60000);
  assert.deepEqual(ws.sent, []);
  assert.equal(seen.messages.length, 0);
  assert.deepEqual(seen.events, ['connected']);

  client.setFrozen(false);
  ws.receive({ type: 'message', messageId: 1, data: 'x' });
  mock.timers.tick(10000);
  assert.equal(seen.messages.length, 1);
  assert.equal(ws.frames('ping').length, 1);
});

test('a new open clears the frozen state', async (t) => {
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client);
  client.setFrozen(true);
  ws.fail();
  mock.timers.tick(1000);
  FakeWebSocket.last().open();
  assert.equal(client.isFrozen(), false);
  await settle();
});

test('worker heartbeat: the worker gets the period, its ticks send pings, a new period replaces it', (t) => {
  setup(t, { worker: true });
  const revoked = mock.method(URL, 'revokeObjectURL');
  const { client } = newClient();
  client.connect();
  const ws = FakeWebSocket.last();
  ws.open();
  assert.equal(FakeWorker.instances.length, 1);
  const first = FakeWorker.instances[0];
  assert.deepEqual(first.posted, [25000]);
  assert.match(first.url, /^blob:/);
  assert.deepEqual(revoked.mock.calls.map((c) => c.arguments[0]), [first.url]);

  first.tick();
  assert.equal(ws.frames('ping').length, 1);
  // No timer runs beside the worker.
  mock.timers.tick(60000);
  assert.equal(ws.frames('ping').length, 1);

  ws.receive({ type: 'subscribed', sessionId: 's1', heartbeatInterval: 10000 });
  assert.equal(first.terminated, true);
  const second = FakeWorker.instances[1];
  assert.deepEqual(second.posted, [10000]);

  client.setFrozen(true);
  second.tick();
  assert.equal(ws.frames('ping').length, 1);
});

test('a worker that reports an error is stopped and the timer takes over', (t) => {
  setup(t, { worker: true });
  const { client } = newClient();
  const ws = connectClient(client);
  const worker = FakeWorker.instances.at(-1);
  worker.onerror(new Event('error'));
  assert.equal(worker.terminated, true);
  mock.timers.tick(10000);
  assert.equal(ws.frames('ping').length, 1);
});

test('a worker that cannot be created leaves the timer heartbeat', (t) => {
  setup(t, { worker: true });
  FakeWorker.throwOnCreate = true;
  const { client } = newClient();
  const ws = connectClient(client);
  mock.timers.tick(10000);
  assert.equal(ws.frames('ping').length, 1);
});

test('the worker script posts "tick" at the period it receives', async (t) => {
  setup(t, { worker: true });
  let blob;
  mock.method(URL, 'createObjectURL', (b) => {
    blob = b;
    return 'blob:heartbeat';
  });
  const { client } = newClient();
  connectClient(client);
  const source = await blob.text();

  const posted = [];
  const scope = { postMessage: (v) => posted.push(v), setInterval, clearInterval };
  vm.createContext(scope);
  vm.runInContext(source, scope);
  scope.onmessage({ data: 1000 });
  mock.timers.tick(3000);
  assert.deepEqual(posted, ['tick', 'tick', 'tick']);
  scope.onmessage({ data: 2000 });
  mock.timers.tick(4000);
  assert.equal(posted.length, 5);
});
