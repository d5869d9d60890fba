// Update information from the agent and the update commands with their request ids,
// replies and time-outs.
import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import { FakeWebSocket, connectClient, newClient, settle, setup } from './harness.mjs';

const REQUEST = { version: '1.0.19', url: 'https://updates.example/kiv-1.0.19.exe' };

test('notifyUpdate refuses bad parameters and a closed socket at once', async (t) => {
  setup(t);
  const { client } = newClient();
  for (const info of [undefined, {}, { version: '1.0.19' }, { url: REQUEST.url }, { version: '', url: REQUEST.url }]) {
    await assert.rejects(client.notifyUpdate(info), { code: 'invalid_params', message: 'notifyUpdate 需要 version 与 url' });
  }
  await assert.rejects(client.notifyUpdate(REQUEST), { code: 'not_connected', message: '连接未就绪，无法通知 agent 更新' });
  client.connect();
  await assert.rejects(client.update(REQUEST), { code: 'not_connected' });
});

test('notifyUpdate sends a forced "update" and resolves with the acceptance reply', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const done = client.notifyUpdate({ ...REQUEST, sha256: 'ab'.repeat(32), os: 'windows', arch: '386', force: false });
  assert.deepEqual(ws.frames('update'), [
    { type: 'update', requestId: 'u1', version: REQUEST.version, url: REQUEST.url, force: true, sha256: 'ab'.repeat(32), os: 'windows', arch: '386' },
  ]);

  ws.receive({ type: 'updateStatus', stage: 'downloading', progress: -1, version: REQUEST.version, url: REQUEST.url, requestId: 'u1' });
  assert.deepEqual(await done, { phase: 'downloading', version: '1.0.19', currentVersion: '1.0.18' });
  // The settling frame is the requester's alone.
  assert.deepEqual(seen.updateStatus, []);
  assert.equal(client.getUpdateStatus(), null);

  client.update(REQUEST).catch(() => {});
  assert.deepEqual(ws.frames('update')[1], { type: 'update', requestId: 'u2', version: REQUEST.version, url: REQUEST.url, force: true });
});

test('an "error" reply rejects with the agent\'s code and text, or with update_failed', async (t) => {
  const cases = [
    { frame: { code: 'update_busy', error: '正在更新' }, code: 'update_busy', message: '正在更新' },
    { frame: { code: 'update_unavailable', error: '当前版本不支持自动更新' }, code: 'update_unavailable', message: '当前版本不支持自动更新' },
    { frame: {}, code: 'update_failed', message: '更新请求被拒绝' },
  ];
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  for (const c of cases) {
    const done = client.notifyUpdate(REQUEST);
    const requestId = ws.frames('update').at(-1).requestId;
    ws.receive({ type: 'error', requestId, ...c.frame });
    await assert.rejects(done, { code: c.code, message: c.message });
  }
  assert.deepEqual(seen.errors, []);
});

test('a request without a reply fails after 6 s with update_no_reply', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const results = {};
  client.notifyUpdate(REQUEST).then(() => (results.update = 'resolved'), (e) => (results.update = e));
  client.setUpdateConfig({ intervalMinutes: 10 }).then(() => (results.config = 'resolved'), (e) => (results.config = e));

  mock.timers.tick(5999);
  await settle();
  assert.deepEqual(results, {});
  mock.timers.tick(1);
  await settle();
  assert.equal(results.update.code, 'update_no_reply');
  assert.equal(results.update.message, 'agent 未确认更新请求（对端可能为旧版本）');
  assert.equal(results.config.code, 'update_no_reply');
  assert.equal(results.config.message, 'agent 未确认配置写入（对端可能为旧版本）');

  // A late reply settles nothing and reaches the page's handler as usual.
  const late = { type: 'error', code: 'update_busy', error: 'late', requestId: 'u1' };
  ws.receive(late);
  assert.deepEqual(seen.errors, [late]);
});

test('pending requests are rejected when the connection drops or the agent loses NATS', async (t) => {
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client);
  const dropped = client.notifyUpdate(REQUEST);
  ws.receive({ type: 'natsStatus', connected: false });
  await assert.rejects(dropped, { code: 'not_connected', message: '连接已断开' });

  ws.receive({ type: 'natsStatus', connected: true });
  const closed = client.setUpdateConfig({ url: '' });
  ws.fail();
  await assert.rejects(closed, { code: 'not_connected', message: '连接已断开' });
});

test('setUpdateConfig builds its parameters from the keys given', async (t) => {
  const cases = [
    {
      cfg: { url: ' https://u.example/ ', appId: null, intervalMinutes: 2.6, prerelease: 1, autoUpdate: 0 },
      config: { url: 'https://u.example/', appId: '', intervalMinutes: 3, prerelease: true, autoUpdate: false },
    },
    { cfg: { intervalMinutes: 0 }, config: { intervalMinutes: 5 } },
    { cfg: { intervalMinutes: -3 }, config: { intervalMinutes: 5 } },
    { cfg: { intervalMinutes: 0.4 }, config: { intervalMinutes: 5 } },
    { cfg: { intervalMinutes: 0.6 }, config: { intervalMinutes: 1 } },
    { cfg: { intervalMinutes: 1441 }, config: { intervalMinutes: 1440 } },
    { cfg: { intervalMinutes: 'abc' }, config: { intervalMinutes: 5 } },
    { cfg: { intervalMinutes: Infinity }, config: { intervalMinutes: 5 } },
    { cfg: { appId: '  kiv ' }, config: { appId: 'kiv' } },
    { cfg: {}, config: {} },
  ];
  setup(t);
  const { client } = newClient();
  const ws = connectClient(client);
  for (const c of cases) {
    client.setUpdateConfig(c.cfg).catch(() => {});
    assert.deepEqual(ws.frames('setUpdateConfig').at(-1).config, c.config, JSON.stringify(c.cfg));
  }
});

test('the agent\'s broadcast reaches the page, and the direct reply settles the request', async (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);
  const before = seen.updateConfig.length;
  client.notifyUpdate(REQUEST).catch(() => {});
  const done = client.setUpdateConfig({ intervalMinutes: 10 });
  assert.deepEqual(ws.frames('setUpdateConfig'), [{ type: 'setUpdateConfig', requestId: 'c2', config: { intervalMinutes: 10 } }]);

  const settings = { url: '', appId: 'kiv', intervalMinutes: 10, prerelease: false, autoUpdate: false };
  ws.receive({ type: 'updateConfig', updateConfig: settings });
  ws.receive({ type: 'updateConfig', updateConfig: settings, requestId: 'c2' });
  assert.deepEqual(await done, settings);
  assert.deepEqual(seen.updateConfig.slice(before), [settings]);
  assert.deepEqual(client.getUpdateConfig(), settings);

  const rejected = client.setUpdateConfig({ url: 'ftp://x' });
  ws.receive({ type: 'error', code: 'invalid_update_config', error: 'updateUrl 取值非法', requestId: 'c3' });
  await assert.rejects(rejected, { code: 'invalid_update_config', message: 'updateUrl 取值非法' });
});

test('settings given while disconnected are refused now and written once connected, again at every connect', async (t) => {
  setup(t);
  const { client } = newClient();
  await assert.rejects(client.setUpdateConfig({ intervalMinutes: 30 }), { code: 'not_connected', message: '尚未连接 agent' });

  const ws = connectClient(client);
  assert.deepEqual(ws.frames('setUpdateConfig'), [{ type: 'setUpdateConfig', requestId: 'c1', config: { intervalMinutes: 30 } }]);
  ws.receive({ type: 'natsStatus', connected: false });
  ws.receive({ type: 'natsStatus', connected: true });
  assert.deepEqual(ws.frames('setUpdateConfig').map((f) => f.requestId), ['c1', 'c2']);

  ws.fail();
  mock.timers.tick(1000);
  const next = connectClientOn(FakeWebSocket.last());
  assert.deepEqual(next.frames('setUpdateConfig').map((f) => f.config), [{ intervalMinutes: 30 }]);
  // Unanswered writes at connect are not the page's failures.
  mock.timers.tick(6000);
  await settle();
});

function connectClientOn(ws) {
  ws.open();
  ws.receive({ type: 'subscribed', sessionId: 's1' });
  ws.receive({ type: 'natsStatus', connected: true });
  return ws;
}

test('the update options decide which settings are written at connect', async (t) => {
  const cases = [
    { options: {}, config: null },
    { options: { updateUrl: '' }, config: { url: '' } },
    { options: { updateUrl: null }, config: { url: '' } },
    { options: { updateUrl: ' https://u/ ' }, config: { url: 'https://u/' } },
    { options: { updateAppId: '' }, config: null },
    { options: { updateAppId: ' kiv ' }, config: { appId: 'kiv' } },
    { options: { updateIntervalMinutes: 0 }, config: { intervalMinutes: 5 } },
    { options: { updateIntervalMinutes: 9999 }, config: { intervalMinutes: 1440 } },
    { options: { updateIntervalMinutes: 'x' }, config: { intervalMinutes: 5 } },
    { options: { updatePrerelease: 'yes', updateAutoUpdate: 1 }, config: null },
    { options: { updatePrerelease: true, updateAutoUpdate: false }, config: { prerelease: true, autoUpdate: false } },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.options), (t) => {
      setup(t);
      const { client } = newClient(c.options);
      const ws = connectClient(client);
      const frames = ws.frames('setUpdateConfig');
      assert.deepEqual(frames.length ? frames[0].config : null, c.config);
    });
  }
});

test('"subscribed" carries the agent information, settings and any found version', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const available = { version: '1.0.20', url: 'https://u/x.exe', sha256: 'aa', size: 10 };
  const lastUpdate = { stage: 'completed', version: '1.0.18', at: 5 };
  connectClient(client, { lastUpdate, availableUpdate: available });
  assert.deepEqual(seen.agentInfo, [{ version: '1.0.18', os: 'windows', arch: '386', lastUpdate }]);
  assert.deepEqual(client.getAgentInfo(), seen.agentInfo[0]);
  assert.deepEqual(seen.updateConfig, [{ url: '', appId: 'kiv', intervalMinutes: 5, prerelease: false, autoUpdate: false }]);
  assert.deepEqual(seen.available, [available]);
  assert.deepEqual(client.getAvailableUpdate(), available);

  const ws = FakeWebSocket.last();
  ws.receive({ type: 'subscribed', sessionId: 's1' });
  assert.deepEqual(seen.agentInfo[1], { version: '', os: '', arch: '', lastUpdate: null });
  assert.equal(client.getAvailableUpdate(), null);
  assert.equal(seen.available.length, 1);
  assert.equal(seen.updateConfig.length, 1);
});

test('"updateStatus", "updateAvailable" and "error" frames without a pending request reach the page', (t) => {
  setup(t);
  const { client, seen } = newClient();
  const ws = connectClient(client);

  ws.receive({ type: 'updateStatus', stage: 'downloading' });
  ws.receive({ type: 'updateStatus', stage: 'downloading', progress: -1, downloaded: 10, total: 100, version: '2', url: 'u', error: '' });
  ws.receive({ type: 'updateStatus', stage: 'failed', progress: '50', error: '校验失败' });
  assert.deepEqual(seen.updateStatus, [
    { stage: 'downloading', progress: 0, downloaded: 0, total: 0, version: '', url: '', error: '' },
    { stage: 'downloading', progress: -1, downloaded: 10, total: 100, version: '2', url: 'u', error: '' },
    { stage: 'failed', progress: 0, downloaded: 0, total: 0, version: '', url: '', error: '校验失败' },
  ]);
  assert.deepEqual(client.getUpdateStatus(), seen.updateStatus[2]);

  const found = { version: '2.0.0', url: 'https://u/2.exe' };
  ws.receive({ type: 'updateAvailable', availableUpdate: found });
  ws.receive({ type: 'updateAvailable' });
  assert.deepEqual(seen.available, [found]);
  assert.equal(client.getAvailableUpdate(), null);

  const error = { type: 'error', code: 'bad_request', error: '消息格式错误' };
  ws.receive(error);
  ws.receive({ ...error, requestId: 'u99' });
  assert.deepEqual(seen.errors, [error, { ...error, requestId: 'u99' }]);
});
