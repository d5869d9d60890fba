// The agent killed with SIGKILL in the middle of a stream and started again over the
// same data.db: the page reconnects by itself and ends up with every message once.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { makeAgent, openPage, seqsOf, sleep, startBackend, startNats, useBrowser, waitUntil } from './harness.mjs';

const browser = useBrowser();

test('a page survives kill -9 and restart of the agent without losing or doubling a message', { timeout: 90000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  // Short waits, so that whatever the kill left half done comes back within the test:
  // fetched but not stored from JetStream, stored but never acknowledged by re-push.
  const agent = await makeAgent(t, nats.url, { ackWaitSeconds: 2, consumerAckWaitSeconds: 3 }).start();
  const { sessionId: session } = await backend.createSession();

  const p = await openPage(t, browser(), agent, session, { options: { reconnectInterval: 250, maxReconnectInterval: 1000 } });
  await p.waitForEvent('connected');
  const body = (seq) => JSON.stringify({ seq, topic: 'restart', pad: 'x'.repeat(200) });

  // Before the kill.
  for (let seq = 1; seq <= 15; seq++) await backend.send(session, body(seq));
  await p.waitForMessages(15);

  // A burst, with the kill in the middle of it; the rest is published while the agent
  // is down and waits in JetStream.
  let exit = null;
  for (let seq = 16; seq <= 40; seq++) {
    await backend.send(session, body(seq));
    if (seq === 25) exit = await agent.kill();
  }
  assert.equal(exit.signal, 'SIGKILL');
  await p.waitForEvent('disconnected');

  await agent.start();
  await p.waitForEvent('connected', 2, 15000);
  assert.ok(p.sockets.length >= 2, 'the SDK opened a new socket by itself');

  // After the restart.
  for (let seq = 41; seq <= 50; seq++) await backend.send(session, body(seq));

  const want = Array.from({ length: 50 }, (_, k) => k + 1);
  await waitUntil(
    async () => new Set(seqsOf(await p.messages())).size >= 50,
    'all 50 messages on the page',
    30000,
  );
  await sleep(500); // a late repeat would show up now
  const got = await p.messages();
  const seqs = seqsOf(got);
  assert.deepEqual([...seqs].sort((x, y) => x - y), want, `each message exactly once; got ${seqs}`);
  const ids = got.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length, 'no id handed to the page twice');
  for (let k = 1; k < ids.length; k++) assert.ok(ids[k] > ids[k - 1], `ids increase: ${ids}`);

  // Everything the page was handed was acknowledged (repeats as duplicates).
  await waitUntil(() => new Set(p.ackedIds().ids).size >= 50, 'acknowledgements of all 50', 5000);
  assert.deepEqual([...new Set(p.ackedIds().ids)].sort((x, y) => x - y), [...ids].sort((x, y) => x - y));
  assert.deepEqual(p.pageErrors, []);
});
