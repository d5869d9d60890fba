// A page in headless Chromium loads the SDK from the agent, receives what the
// demonstration back-end publishes, acknowledges it, and stops for good on "invalid".
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { makeAgent, openPage, seqsOf, sleep, startBackend, startNats, useBrowser, waitUntil } from './harness.mjs';

const browser = useBrowser();

test('a page served by the agent receives the back-end\'s messages once each and its acknowledgements move the watermark', { timeout: 60000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  // autoAck off: the page itself acknowledges messages whose first item asks for it;
  // a long ack wait keeps the held-back message from being pushed again meanwhile.
  const agent = await makeAgent(t, nats.url, { autoAck: false, ackWaitSeconds: 60 }).start();

  const a = await openPage(t, browser(), agent, '', { connect: false });
  const sdk = a.responses.get('/nats-agent-sdk.js');
  assert.ok(sdk, 'the SDK came from the agent');
  assert.equal(sdk.status(), 200);
  assert.match(sdk.headers()['content-type'] || '', /javascript/);
  assert.match(sdk.headers()['cache-control'] || '', /no-store/);
  assert.equal(await a.page.evaluate(() => typeof KIVAgentClient), 'function');

  // The session is created and fed from the page, across origins, as the dashboard's
  // test tab does; the client connects once it knows the session.
  const created = await a.page.evaluate(async (base) => {
    const res = await fetch(base + '/session', { method: 'POST' });
    return res.json();
  }, backend.base);
  const session = created.sessionId;
  assert.ok(typeof session === 'string' && session.length > 0, JSON.stringify(created));
  assert.equal(created.subject, `kiv.session.${session}`);
  await a.page.evaluate((s) => {
    window.client.sessionId = s;
    window.client.connect();
  }, session);
  await a.waitForEvent('connected');

  // 1–20 are JSON objects asking for acknowledgement, 11 is plain text (acknowledged by
  // the SDK itself), 21 is held back by the page.
  const bodies = [];
  for (let i = 1; i <= 21; i++) {
    if (i === 11) bodies.push(`plain text ${i}`);
    else bodies.push(JSON.stringify({ seq: i, ack: true, topic: 'browser', ...(i === 21 ? { hold: true } : {}) }));
  }
  await a.page.evaluate(
    async ({ base, session, bodies }) => {
      for (const body of bodies) {
        const res = await fetch(`${base}/session/${encodeURIComponent(session)}/message`, {
          method: 'POST',
          headers: { 'Content-Type': 'text/plain' },
          body,
        });
        if (!res.ok) throw new Error(`publish: HTTP ${res.status}`);
      }
    },
    { base: backend.base, session, bodies },
  );

  await a.waitForMessages(21);
  await sleep(300); // anything extra would arrive now
  const all = await a.messages();
  assert.equal(all.length, 21, 'each message once');
  const expected = Array.from({ length: 21 }, (_, k) => (k + 1 === 11 ? 'plain text 11' : k + 1));
  assert.deepEqual(seqsOf(all), expected);
  const ids = all.map((m) => m.id);
  for (let k = 1; k < ids.length; k++) assert.ok(ids[k] > ids[k - 1], `ids increase: ${ids}`);
  assert.deepEqual(all[0].data, [{ seq: 1, ack: true, topic: 'browser' }], 'a JSON object reaches the page as a list of one');
  assert.ok(all.every((m) => typeof m.timestamp === 'number' && Math.abs(m.timestamp - Date.now()) < 60000));

  // Every message but the held one is acknowledged, once, in "ack" frames.
  const heldId = ids[20];
  await waitUntil(() => a.ackedIds().ids.length >= 20, '20 acknowledged ids', 5000);
  const acked = a.ackedIds();
  assert.deepEqual([...acked.ids].sort((x, y) => x - y), ids.slice(0, 20));
  assert.deepEqual(acked.duplicates, []);

  // A second page of the session starts at the watermark the acknowledgements left:
  // only the held-back message is replayed to it.
  const b = await openPage(t, browser(), agent, session, { ackAll: true });
  await b.waitForEvent('connected');
  const subscribed = b.sockets[0].received.find((f) => f.type === 'subscribed');
  assert.equal(subscribed.sessionId, session);
  assert.equal(subscribed.lastMessageId, ids[19]);
  assert.equal(subscribed.autoAck, false);
  await backend.send(session, JSON.stringify({ seq: 22, ack: true }));
  const onB = await b.waitForMessages(2);
  assert.deepEqual(seqsOf(onB), [21, 22]);
  assert.equal(onB[0].id, heldId);
  const onA = await a.waitForMessages(22);
  assert.deepEqual(seqsOf(onA).slice(20), [21, 22], 'the live message reaches both pages');

  // The second page acknowledged both; a third one starts above them.
  await waitUntil(() => b.ackedIds().ids.length >= 2, 'acknowledgements of the second page', 5000);
  assert.deepEqual(b.ackedIds().ids, [heldId, onB[1].id]);
  const c = await openPage(t, browser(), agent, session);
  await c.waitForEvent('connected');
  assert.equal(c.sockets[0].received.find((f) => f.type === 'subscribed').lastMessageId, onB[1].id);

  for (const p of [a, b, c]) assert.deepEqual(p.pageErrors, []);
});

test('after "invalid" the page stops for good: no reconnect, nothing more delivered', { timeout: 60000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  const agent = await makeAgent(t, nats.url).start();
  const { sessionId: session } = await backend.createSession();

  const p = await openPage(t, browser(), agent, session);
  await p.waitForEvent('connected');
  await backend.send(session, JSON.stringify({ seq: 1 }));
  await p.waitForMessages(1);

  await backend.expire(session);
  await p.waitForEvent('invalid');
  await waitUntil(() => p.sockets[0].closed, 'the agent to close the socket', 5000);
  await p.waitForEvent('disconnected');
  const frames = p.sockets[0].received.map((f) => f.type);
  assert.equal(frames[frames.length - 1], 'invalid');
  assert.equal(p.sockets[0].received[frames.length - 1].sessionId, session);

  // A reconnect would come 1 s after the close; wait well past it.
  await backend.send(session, JSON.stringify({ seq: 2 }));
  await sleep(2500);
  assert.equal(p.sockets.length, 1, 'no new WebSocket after "invalid"');
  assert.deepEqual(seqsOf(await p.messages()), [1]);
  assert.deepEqual(await p.events(), ['connected', 'invalid', 'disconnected']);
  const rec = await p.rec();
  assert.ok(!rec.log.some((l) => l.startsWith('reconnecting')), rec.log.join('\n'));
  assert.deepEqual(p.pageErrors, []);
});
