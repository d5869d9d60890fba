// Delivery to the page: gap and duplicate detection, acknowledgement batching,
// acknowledge-once, payload forms and expiry.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { FakeWebSocket, START_TIME, ackFrames, connectClient, newClient, settle, setup } from './harness.mjs';

function msg(id, data = { topic: 't' }) {
  return { type: 'message', sessionId: 's1', messageId: id, data, timestamp: START_TIME };
}

test('a skipped range is reported before the acknowledgement, and the ids go in one frame after 50 ms', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);

  for (const id of [5, 6, 9]) ws.receive(msg(id));

  assert.deepEqual(seen.messages.map((m) => m.messageId), [5, 6, 9]);
  assert.deepEqual(ws.sent, [{ type: 'gap', fromId: 7, toId: 8 }]);
  mock.timers.tick(49);
  assert.equal(ackFrames(ws).length, 0);
  mock.timers.tick(1);
  assert.deepEqual(ws.sent, [
    { type: 'gap', fromId: 7, toId: 8 },
    { type: 'ack', messageIds: [5, 6, 9] },
  ]);

  ws.receive(msg(11));
  ws.receive(msg(12));
  mock.timers.tick(50);
  assert.deepEqual(ws.sent.slice(2), [
    { type: 'gap', fromId: 10, toId: 10 },
    { type: 'ack', messageIds: [11, 12] },
  ]);
});

test('repeats at or below the highest acknowledged id are acknowledged as duplicates and not delivered', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  for (const id of [5, 6, 9]) ws.receive(msg(id));
  mock.timers.tick(50);
  ws.sent.length = 0;

  ws.receive(msg(6));
  ws.receive({
    type: 'messages',
    sessionId: 's1',
    messages: [
      { messageId: 9, data: 'again', timestamp: 1 },
      { messageId: 10, data: 'new', timestamp: 2 },
    ],
  });
  mock.timers.tick(50);

  assert.deepEqual(seen.messages.map((m) => m.messageId), [5, 6, 9, 10]);
  assert.deepEqual(ws.sent, [{ type: 'ack', messageIds: [10], duplicateMessageIds: [6, 9] }]);
});

test('the first message after a fresh start opens no gap, whatever its id', (t) => {
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client, { lastMessageId: 40 });
  ws.receive(msg(100));
  mock.timers.tick(50);
  assert.deepEqual(ws.sent, [{ type: 'ack', messageIds: [100] }]);
});

test('250 messages in one frame: 200 ids at once, the other 50 after 50 ms', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const ids = Array.from({ length: 250 }, (_, i) => i + 1);

  ws.receive({ type: 'messages', sessionId: 's1', messages: ids.map((id) => ({ messageId: id, data: { n: id }, timestamp: 1 })) });

  assert.equal(seen.messages.length, 250);
  assert.deepEqual(ackFrames(ws), [{ type: 'ack', messageIds: ids.slice(0, 200) }]);
  mock.timers.tick(49);
  assert.equal(ackFrames(ws).length, 1);
  mock.timers.tick(1);
  assert.deepEqual(ackFrames(ws)[1], { type: 'ack', messageIds: ids.slice(200) });
});

test('acknowledgements wait while the socket is down and leave as one frame on the next open', async (t) => {
  setup(t);
  const { client } = newClient({ autoAck: true });
  const ws = connectClient(client);
  ws.receive(msg(1));
  ws.receive(msg(2));
  ws.fail();
  mock.timers.tick(50);
  client.ack(3);
  assert.equal(ackFrames(ws).length, 0);

  mock.timers.tick(1000);
  const next = FakeWebSocket.last();
  assert.notEqual(next, ws);
  next.open();
  assert.deepEqual(next.sent[0], { type: 'ack', messageIds: [1, 2, 3] });
  await settle();
});

test('frames without a message id, unparsable frames and unknown types are ignored', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  ws.receive({ type: 'message', data: 'no id' });
  ws.receive({ type: 'messages', messages: [{ data: 'no id' }, { messageId: 3, data: 'x' }] });
  ws.receive('{not json');
  ws.receive('null');
  ws.receive({ type: 'pong' });
  ws.receive({ type: 'somethingNew', messageId: 9 });
  mock.timers.tick(50);
  assert.deepEqual(seen.messages.map((m) => m.messageId), [3]);
  assert.deepEqual(ws.sent, [{ type: 'ack', messageIds: [3] }]);
});

test('the page acknowledges only when auto-acknowledgement is off and the first item asks for it', async (t) => {
  const cases = [
    { name: 'off, first item ack true', autoAck: false, data: [{ ack: true, x: 1 }, { x: 2 }], clientAcks: false },
    { name: 'off, first item ack false', autoAck: false, data: [{ ack: false }], clientAcks: true },
    { name: 'off, first item without ack', autoAck: false, data: [{ x: 1 }, { ack: true }], clientAcks: true },
    { name: 'off, ack given as a string', autoAck: false, data: [{ ack: 'true' }], clientAcks: true },
    { name: 'off, text payload', autoAck: false, data: 'text', clientAcks: true },
    { name: 'on, first item ack true', autoAck: true, data: [{ ack: true }], clientAcks: true },
    { name: 'off by the agent\'s "subscribed" frame', autoAck: true, agentAutoAck: false, data: [{ ack: true }], clientAcks: false },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      setup(t);
      const { client, seen } = newClient({ autoAck: c.autoAck });
      const ws = connectClient(client, { autoAck: c.agentAutoAck ?? c.autoAck });
      ws.receive(msg(7, c.data));
      assert.equal(seen.messages.length, 1);
      mock.timers.tick(50);
      assert.deepEqual(ackFrames(ws), c.clientAcks ? [{ type: 'ack', messageIds: [7] }] : []);

      seen.messages[0].ack();
      seen.messages[0].ack();
      mock.timers.tick(100);
      // Whoever acknowledged, the id goes out exactly once.
      assert.deepEqual(ackFrames(ws), [{ type: 'ack', messageIds: [7] }]);
    });
  }
});

test('a message the page has not acknowledged yet is still delivered again', (t) => {
  setup(t);
  const { client, seen } = newClient({ autoAck: false });
  const ws = connectClient(client, { autoAck: false });
  ws.receive(msg(4, [{ ack: true }]));
  ws.receive(msg(4, [{ ack: true }]));
  assert.equal(seen.messages.length, 2);
  seen.messages[1].ack();
  ws.receive(msg(4, [{ ack: true }]));
  mock.timers.tick(50);
  assert.equal(seen.messages.length, 2);
  assert.deepEqual(ackFrames(ws), [{ type: 'ack', messageIds: [4], duplicateMessageIds: [4] }]);
});

test('payload forms reach the page as lists of items or unchanged', (t) => {
  const cases = [
    { data: { topic: 'a' }, page: [{ topic: 'a' }] },
    { data: [{ topic: 'a' }, { topic: 'b' }], page: [{ topic: 'a' }, { topic: 'b' }] },
    { data: [1, 'two'], page: [1, 'two'] },
    { data: 'plain text', page: 'plain text' },
    { data: '', page: '' },
    { data: 42, page: 42 },
    { data: false, page: false },
    { data: null, page: null },
  ];
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  cases.forEach((c, i) => ws.receive(msg(i + 1, c.data)));
  assert.deepEqual(
    seen.messages.map((m) => m.data),
    cases.map((c) => c.page),
  );
  assert.equal(seen.messages[0].timestamp, START_TIME);
  assert.equal(typeof seen.messages[0].ack, 'function');
});

test('expired items are dropped with a log line; a message with nothing left is acknowledged without the page', (t) => {
  setup(t);
  const { client, seen } = newClient({ autoAck: false });
  const ws = connectClient(client, { autoAck: false });
  const now = Date.now();
  const old = { id: 'old', timeToLive: 1000, timestamp: now - 2000 };
  const justDue = { id: 'due', timeToLive: 1000, timestamp: now - 1000 };
  const forever = { id: 'forever', timeToLive: -1, timestamp: now - 1e9 };
  const fresh = { id: 'fresh', timeToLive: 5000, timestamp: now - 1000 };
  const noClock = { id: 'no-timestamp', timeToLive: 0 };

  ws.receive(msg(1, [old, forever, justDue, fresh, noClock]));
  assert.deepEqual(seen.messages[0].data, [forever, fresh, noClock]);
  assert.deepEqual(seen.logs.filter((l) => l.startsWith('消息已过期')), [
    `消息已过期，丢弃（messageId=1）：${JSON.stringify(old)}`,
    `消息已过期，丢弃（messageId=1）：${JSON.stringify(justDue)}`,
  ]);

  ws.receive(msg(2, [old, justDue]));
  ws.receive(msg(3, old));
  ws.receive(msg(4, []));
  assert.equal(seen.messages.length, 1);
  assert.deepEqual(seen.logs.filter((l) => l.startsWith('消息全部过期')), [
    '消息全部过期，已直接应答（messageId=2）',
    '消息全部过期，已直接应答（messageId=3）',
  ]);
  mock.timers.tick(50);
  assert.deepEqual(ackFrames(ws), [{ type: 'ack', messageIds: [1, 2, 3, 4] }]);
});

test('expiry follows the clock at receipt', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const item = { timeToLive: 1000, timestamp: Date.now() };
  ws.receive(msg(1, [item]));
  mock.timers.tick(1000);
  ws.receive(msg(2, [item]));
  assert.deepEqual(seen.messages.map((m) => m.messageId), [1]);
});
