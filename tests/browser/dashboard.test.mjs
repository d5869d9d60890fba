// The dashboard page served by the agent, in headless Chromium, against the real
// agent, nats-server and demonstration back-end: every tab, what its numbers follow,
// and what a user sees. Each test leaves screenshots of its tab in the build folder.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  adopt,
  AGENT_BIN,
  AGENT_NEXT_BIN,
  defer,
  freePort,
  makeAgent,
  openPage,
  sleep,
  startBackend,
  startNats,
  startUpdateSite,
  tempDir,
  useBrowser,
  waitUntil,
} from './harness.mjs';

const browser = useBrowser();

const SHOTS =
  process.env.KIV_SCREENSHOT_DIR || fileURLToPath(new URL('../../build/default/tests/browser/screenshots', import.meta.url));
mkdirSync(SHOTS, { recursive: true });

const WIDE = { width: 1280, height: 800 };
const NARROW = { width: 800, height: 800 };

// The dashboard of `agent` in a new page. Every uncaught error and every console error
// is kept; `allowConsole` lists the console errors a test provokes on purpose (a
// refused request the browser reports, say).
async function openDashboard(t, agent, { hash = '', viewport = WIDE, allowConsole = [] } = {}) {
  const page = await browser().newPage();
  defer(t, () => page.close());
  await page.setViewportSize(viewport);
  const d = { page, errors: [], console: [], sockets: [] };
  page.on('pageerror', (e) => d.errors.push('pageerror: ' + String(e)));
  page.on('console', (m) => {
    d.console.push(m.text());
    if (m.type() === 'error' && !allowConsole.some((re) => re.test(m.text()))) d.errors.push('console: ' + m.text());
  });
  page.on('websocket', (ws) => {
    const s = { received: [] };
    d.sockets.push(s);
    ws.on('framereceived', (f) => {
      try {
        s.received.push(JSON.parse(f.payload));
      } catch {
        // not a frame of the protocol
      }
    });
  });
  await page.goto(`${agent.origin}/${hash}`);
  d.text = (sel) => page.locator(sel).innerText();
  d.waitText = async (sel, expected, timeoutMs = 10000) => {
    const want = expected instanceof RegExp ? expected : new RegExp('^' + escapeRe(expected) + '$');
    let last = '';
    await waitUntil(
      async () => want.test((last = (await page.locator(sel).innerText()).trim())),
      () => `${sel} to read ${want} (reads "${last}")`,
      timeoutMs,
    );
  };
  d.card = (label) => page.locator('.card', { has: page.locator('.card-label', { hasText: label }) }).locator('.card-value');
  d.waitCard = async (label, expected, timeoutMs = 10000) => {
    let last = '';
    await waitUntil(
      async () => (last = await d.card(label).innerText()) === String(expected),
      () => `card ${label} to read ${expected} (reads "${last}")`,
      timeoutMs,
    );
  };
  d.shot = async (name) => {
    // From the top, or the sticky bar would show in the middle of a full-page shot.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(SHOTS, name + '.png'), fullPage: true });
  };
  // Every text the element shows from now on, so a message that the next poll
  // replaces is still seen.
  d.record = (ids) =>
    page.evaluate((ids) => {
      window.seen = window.seen || {};
      for (const id of ids) {
        const e = document.getElementById(id);
        window.seen[id] = [];
        new MutationObserver(() => window.seen[id].push(e.textContent)).observe(e, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      }
    }, ids);
  d.saw = (id, text, timeoutMs = 5000) =>
    waitUntil(async () => (await page.evaluate((i) => window.seen[i], id)).includes(text), `#${id} to show "${text}"`, timeoutMs);
  d.noErrors = () => assert.deepEqual(d.errors, [], 'no JavaScript or console errors in the page');
  return d;
}

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

async function getJSON(url) {
  const res = await fetch(url);
  return res.json();
}

// Agent processes started for `home` by a restart: not children of this process, so
// the harness does not know them.
function agentPidsOf(home) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (resolve(readlinkSync(`/proc/${name}/exe`)) !== resolve(AGENT_BIN)) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) pids.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

// The ids of the messages the agent pushed over the page's sockets, in order.
function pushedIds(d) {
  const ids = [];
  for (const s of d.sockets) {
    for (const f of s.received) {
      if (f.type === 'message') ids.push(f.messageId);
      else if (f.type === 'messages') for (const m of f.messages || []) ids.push(m.messageId);
    }
  }
  return ids;
}

// Publishes `bodies` through the back-end, `parallel` at a time.
async function publishAll(backend, session, bodies, parallel = 16) {
  let next = 0;
  async function worker() {
    while (next < bodies.length) await backend.send(session, bodies[next++]);
  }
  await Promise.all(Array.from({ length: parallel }, worker));
}

test('status tab: the cards follow messages and connections, and show NATS going away', { timeout: 90000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  const agent = await makeAgent(t, nats.url, { wsReadTimeoutSeconds: 2 }).start();

  const d = await openDashboard(t, agent);
  assert.equal(await d.page.title(), 'KIV 本地消息代理');
  await d.waitText('#badge', '已连接');
  assert.match(await d.page.locator('#light').getAttribute('class'), /\bok\b/);
  await d.waitCard('NATS 状态', '已连接');
  for (const [label, value] of [
    ['活跃订阅', 0],
    ['在线会话', 0],
    ['NATS 断开次数', 0],
    ['WS 断开次数', 0],
    ['累计消息', 0],
    ['已送达', 0],
    ['待送达', 0],
    ['重复投递', 0],
    ['丢失消息', 0],
  ]) {
    assert.equal(await d.card(label).innerText(), String(value), label);
  }
  const status = await getJSON(`${agent.origin}/api/status`);
  assert.equal(await d.text('#i-version'), status.version);
  assert.equal(await d.text('#i-nats-url'), nats.url);
  assert.equal(await d.text('#i-stream'), 'KIV_SESSIONS');
  assert.equal(await d.text('#i-prefix'), 'kiv.session.');
  assert.match(await d.text('#i-uptime'), /^\d+分钟$/);
  assert.equal(await d.page.locator('#btn-update').isVisible(), false, 'no version to install');

  // Messages flow to a business page of one session: the counters follow.
  const { sessionId: session } = await backend.createSession();
  const p = await openPage(t, browser(), agent, session, { ackAll: true });
  await p.waitForEvent('connected');
  await d.waitCard('活跃订阅', 1);
  await d.waitCard('在线会话', 1);
  for (let i = 1; i <= 3; i++) await backend.send(session, JSON.stringify({ seq: i }));
  await p.waitForMessages(3);
  await d.waitCard('累计消息', 3);
  await d.waitCard('已送达', 3);
  await d.waitCard('待送达', 0);

  // The check button with no update site: the agent reports the check as skipped, and
  // the outcome shows at once.
  assert.equal(status.update.config.url, '');
  await d.waitText('#update-hint', /^自动检查：未启用（设置页填「更新站点」即启用）/);
  await d.record(['update-hint']);
  await d.page.click('#btn-check');
  await d.saw('update-hint', '未配置更新站点，未检查');

  await d.shot('status');
  await d.page.setViewportSize(NARROW);
  await d.shot('status-800');
  await d.page.setViewportSize(WIDE);

  // A frozen page is dropped after the read time-out, which the agent counts; gone,
  // its session is offline.
  await p.page.evaluate(() => window.client.setFrozen(true));
  await d.waitCard('WS 断开次数', 1);
  await p.page.close();
  await d.waitCard('在线会话', 0);

  await nats.child.stop();
  await d.waitText('#badge', '未连接');
  await d.waitCard('NATS 状态', '未连接');
  await d.waitCard('NATS 断开次数', 1);
  assert.match(await d.page.locator('#light').getAttribute('class'), /\bbad\b/);
  assert.match(await d.page.locator('#badge').getAttribute('class'), /\bbad\b/);
  d.noErrors();
});

test('subscriptions tab: history in pages of 50, message bodies shown as text', { timeout: 90000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  const agent = await makeAgent(t, nats.url).start();

  const markup = '<img src=x onerror="window.injected=1"><b>粗体</b> & "引号" \'单引号\'';
  const fifty = (await backend.createSession()).sessionId;
  const fiftyOne = (await backend.createSession()).sessionId;
  const pa = await openPage(t, browser(), agent, fifty, { ackAll: true });
  const pb = await openPage(t, browser(), agent, fiftyOne, { ackAll: true });
  await pa.waitForEvent('connected');
  await pb.waitForEvent('connected');
  for (let i = 1; i <= 50; i++) await backend.send(fifty, JSON.stringify({ seq: i }));
  for (let i = 1; i <= 50; i++) await backend.send(fiftyOne, JSON.stringify({ seq: i }));
  await backend.send(fiftyOne, markup);
  await pa.waitForMessages(50);
  await pb.waitForMessages(51);
  // The acknowledgements leave the page batched: close it only once the agent stored them all.
  const delivered = async (id) => {
    const list = await (await fetch(`http://127.0.0.1:${agent.port}/api/subscriptions`)).json();
    return list.find((s) => s.sessionId === id)?.delivered ?? 0;
  };
  await waitUntil(async () => (await delivered(fifty)) === 50 && (await delivered(fiftyOne)) === 51, 'every message acknowledged');
  await pb.page.close();

  const d = await openDashboard(t, agent, { hash: '#subs' });
  assert.equal(await d.text('#subs-detail'), '选择左侧订阅查看历史消息');
  const entry = (id) => d.page.locator('.sub-item', { has: d.page.locator('.sub-id', { hasText: id }) });
  await waitUntil(async () => (await d.page.locator('.sub-item').count()) === 2, 'two subscriptions listed');
  await waitUntil(async () => (await entry(fiftyOne).innerText()).includes('离线'), 'the closed page listed offline');
  assert.deepEqual(await entry(fifty).locator('.tag').allInnerTexts(), ['活跃', '在线', '50/50 送达']);
  assert.deepEqual(await entry(fiftyOne).locator('.tag').allInnerTexts(), ['活跃', '离线', '51/51 送达']);

  const rows = d.page.locator('table.history tbody tr');
  await entry(fifty).click();
  await d.waitText('.pager-text', '第 1 / 1 页 · 共 50 条');
  assert.equal(await rows.count(), 50);
  assert.equal(await d.page.locator('.pager button', { hasText: '上一页' }).isDisabled(), true);
  assert.equal(await d.page.locator('.pager button', { hasText: '下一页' }).isDisabled(), true);

  await entry(fiftyOne).click();
  await d.waitText('.pager-text', '第 1 / 2 页 · 共 51 条');
  assert.equal(await d.text('.detail-title'), fiftyOne);
  assert.equal(await rows.count(), 50);
  // Newest first: the markup message heads page 1, as text.
  const first = rows.first().locator('td');
  assert.deepEqual(await first.allInnerTexts().then((c) => c.slice(2)), ['已送达', markup]);
  assert.equal(await first.nth(3).locator('div *').count(), 0, 'no element made from the message body');
  assert.equal(await d.page.evaluate(() => window.injected), undefined);
  assert.equal(await d.page.locator('.sub-item.selected .sub-id').innerText(), fiftyOne);
  await d.shot('subs');
  await d.page.setViewportSize(NARROW);
  await d.shot('subs-800');
  await d.page.setViewportSize(WIDE);

  await d.page.click('.pager button:has-text("下一页")');
  await d.waitText('.pager-text', '第 2 / 2 页 · 共 51 条');
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.first().locator('td').nth(3).innerText(), '{"seq":1}', 'the oldest message, as it was published');
  assert.equal(await d.page.locator('.pager button', { hasText: '下一页' }).isDisabled(), true);
  await d.page.click('.pager button:has-text("上一页")');
  await d.waitText('.pager-text', '第 1 / 2 页 · 共 51 条');

  // The list reloads every 3 s; the history shown and its mark in the list stay.
  await sleep(3500);
  assert.equal(await d.page.locator('.sub-item.selected .sub-id').innerText(), fiftyOne);
  assert.equal(await d.text('.pager-text'), '第 1 / 2 页 · 共 51 条');
  assert.equal(await rows.count(), 50);
  d.noErrors();
});

test('settings tab: loads every field, saves without and with a restart, keeps secrets out of sight', { timeout: 90000 }, async (t) => {
  const nats = await startNats(t);
  const secrets = { natsPassword: 'pw-9d1c-secret', natsToken: 'tok-77ab-secret' };
  const agent = await makeAgent(t, nats.url, { ...secrets, retentionDays: 30 }).start();
  defer(t, async () => {
    for (const pid of agentPidsOf(agent.home)) process.kill(pid, 'SIGTERM');
  });

  // The refused save is answered 400; the restart takes the agent away for a moment,
  // and the polls fail meanwhile.
  const d = await openDashboard(t, agent, {
    hash: '#settings',
    allowConsole: [/status of 400/, /ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/],
  });
  assert.equal(await d.page.locator('.tab.active').innerText(), '设置');
  const form = d.page.locator('#settings-form');
  const input = (name) => form.locator(`[name="${name}"]`);
  await waitUntil(async () => (await input('natsUrl').inputValue()) === nats.url, 'the form to load');
  const cfg = await getJSON(`${agent.origin}/api/config`);
  for (const [name, value] of Object.entries(cfg)) {
    const field = input(name);
    if ((await field.count()) === 0) continue;
    if ((await field.getAttribute('type')) === 'checkbox') assert.equal(await field.isChecked(), Boolean(value), name);
    else assert.equal(await field.inputValue(), String(value), name);
  }
  assert.equal(await form.locator('[name]').count(), 29, 'a field for every setting');
  for (const name of ['natsPassword', 'natsToken']) assert.equal(await input(name).getAttribute('type'), 'password');
  assert.equal(await input('maxBatchBytes').isDisabled(), !cfg.autoAck);
  await input('autoAck').setChecked(!cfg.autoAck);
  assert.equal(await input('maxBatchBytes').isDisabled(), cfg.autoAck);
  await input('autoAck').setChecked(cfg.autoAck);

  await d.page.click('#btn-primary-site');
  assert.match(await input('updateUrl').inputValue(), /^http:\/\/127\.0\.0\.1:\d+$/);
  await d.waitText('#settings-hint', '已填入主站点，点「保存设置」生效');
  await input('updateUrl').fill('');

  // A value outside a field's range is refused by the browser: nothing is sent.
  await input('pullBatchSize').fill('0');
  let puts = 0;
  d.page.on('request', (r) => r.method() === 'PUT' && puts++);
  await d.page.click('button:has-text("保存设置")');
  await sleep(300);
  assert.equal(puts, 0, 'an out-of-range value blocks the submission');
  await input('pullBatchSize').fill(String(cfg.pullBatchSize));

  // A value the agent refuses: its own message, nothing changed.
  await input('natsUrl').fill('');
  await d.page.click('button:has-text("保存设置")');
  await d.waitText('#settings-hint', '保存失败：natsUrl 不能为空');
  assert.equal((await getJSON(`${agent.origin}/api/config`)).natsUrl, nats.url);
  await input('natsUrl').fill(nats.url);

  await input('retentionDays').fill('7');
  await d.page.click('button:has-text("保存设置")');
  await d.waitText('#settings-hint', '已保存并生效');
  await d.shot('settings');
  await d.page.setViewportSize(NARROW);
  await d.shot('settings-800');
  await d.page.setViewportSize(WIDE);
  const saved = await getJSON(`${agent.origin}/api/config`);
  assert.equal(saved.retentionDays, 7);
  assert.equal(saved.natsPassword, secrets.natsPassword, 'secrets go back as they were loaded');
  assert.equal(saved.natsToken, secrets.natsToken);
  await sleep(1500);
  assert.equal(agent.child.exit, null, 'no restart for retentionDays');

  // A new port needs a new process: the page says so, loses the agent, and finds it
  // again only when the user opens the new address.
  const newPort = await freePort();
  await input('port').fill(String(newPort));
  await d.page.click('button:has-text("保存设置")');
  await d.waitText('#settings-hint', '已保存，即将重启以生效...');
  await d.waitText('#badge', '无法连接', 15000);
  const newOrigin = `http://127.0.0.1:${newPort}`;
  await waitUntil(
    async () => {
      try {
        return (await getJSON(`${newOrigin}/api/status`)).connected;
      } catch {
        return false;
      }
    },
    'the agent to answer on its new port',
    15000,
  );
  await agent.child.exited;
  await sleep(2500);
  assert.equal(await d.text('#badge'), '无法连接', 'the old address stays dead');
  await d.page.goto(`${newOrigin}/#settings`);
  await d.waitText('#badge', '已连接');
  await waitUntil(async () => (await input('port').inputValue()) === String(newPort), 'the form on the new port');
  assert.equal(await input('retentionDays').inputValue(), '7');

  // "立即重启" on the same port: a new process, and the open page finds it by itself.
  const [before] = agentPidsOf(agent.home);
  await d.page.click('#btn-restart');
  await d.waitText('#settings-hint', '正在重启...');
  await waitUntil(() => {
    const now = agentPidsOf(agent.home);
    return now.length === 1 && now[0] !== before;
  }, 'a new agent process', 15000);
  await waitUntil(async () => {
    try {
      return (await getJSON(`${newOrigin}/api/status`)).uptimeSeconds !== undefined;
    } catch {
      return false;
    }
  }, 'the agent to answer again', 15000);
  await d.waitText('#badge', '已连接', 10000);

  // No secret ever reached the address bar or the console.
  assert.ok(!d.page.url().includes('secret'), d.page.url());
  for (const line of d.console) assert.ok(!line.includes('secret'), line);
  d.noErrors();
});

test('test tab: create, connect, send, receive, a flood of 5000, freeze and thaw, expire', { timeout: 150000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  // A short read time-out: a frozen page is dropped soon.
  const agent = await makeAgent(t, nats.url, { wsReadTimeoutSeconds: 6 }).start();

  const d = await openDashboard(t, agent, { hash: '#test' });
  assert.equal(await d.page.locator('.tab.active').innerText(), '状态', '"#test" opens nothing special');
  await d.page.click('.tab:has-text("测试")');
  const value = (id) => d.page.locator('#' + id).inputValue();
  assert.equal(await value('t-ws-url'), `ws://127.0.0.1:${agent.port}/ws`);
  assert.equal(await value('t-backend-url'), 'http://127.0.0.1:8080');
  assert.equal(await value('t-nats-url'), 'nats://127.0.0.1:4222');
  assert.equal(await value('t-app-id'), 'kiv-nats-agent');
  assert.equal(await value('t-interval'), '5');
  assert.equal(await d.text('#t-badge'), '未连接');
  assert.equal(await d.text('#t-agent-info'), '未连接');
  assert.equal(await d.text('#t-check-line'), 'agent 自动检查：未连接');
  assert.equal(await d.text('#t-messages'), '暂无消息');
  const disabled = async (id) => d.page.locator('#' + id).isDisabled();
  for (const id of ['t-disconnect', 't-freeze', 't-close', 't-send', 't-expire', 't-check', 't-write-config']) {
    assert.equal(await disabled(id), true, id);
  }
  assert.equal(await disabled('t-connect'), false);
  const logText = () => d.text('#t-log');
  const waitLog = (re, timeoutMs = 10000) =>
    waitUntil(async () => re.test(await logText()), `${re} in the event log`, timeoutMs);

  await d.page.locator('#t-backend-url').fill(backend.base);
  await d.page.click('#t-create');
  await waitUntil(async () => (await value('t-session')) !== '', 'a session id in the field');
  const session = await value('t-session');
  await waitLog(new RegExp(`创建会话：${session}（subject=kiv\\.session\\.${session}）`));
  assert.equal(await disabled('t-send'), false);
  assert.equal(await disabled('t-expire'), false);

  await d.page.click('#t-connect');
  await d.waitText('#t-badge', '已连接');
  await waitLog(/已连接（WS \+ NATS）/);
  assert.match(await d.text('#t-agent-info'), /^\S+（linux\/amd64）/);
  assert.equal(await disabled('t-connect'), true);

  await d.page.click('#t-send');
  await d.waitText('#t-count', '1');
  const payload = await value('t-payload');
  assert.equal(await d.text('#t-messages .msg-data'), JSON.stringify([JSON.parse(payload)]));
  await waitLog(/已发送消息：/);

  // Markup in a body arrives as text.
  const markup = '<img src=x onerror="window.injected=1"><i>斜体</i>';
  await d.page.locator('#t-payload').fill(markup);
  await d.page.click('#t-send');
  await d.waitText('#t-count', '2');
  const last = d.page.locator('#t-messages .msg-data').last();
  assert.equal(await last.innerText(), markup);
  assert.equal(await last.locator('*').count(), 0);

  // A flood: every message counted, the newest 200 on screen, none pushed twice.
  const started = Date.now();
  const bodies = Array.from({ length: 5000 }, (_, i) => JSON.stringify({ seq: i + 1 }));
  await publishAll(backend, session, bodies);
  await d.waitText('#t-count', '5002', 60000);
  const elapsed = Date.now() - started;
  assert.equal(await d.page.locator('#t-messages .msg').count(), 200);
  const shown = await d.page.locator('#t-messages .msg-head').allInnerTexts();
  const shownIds = shown.map((h) => Number(h.match(/^#(\d+) · /)[1]));
  assert.equal(new Set(shownIds).size, 200, 'no row twice');
  for (let k = 1; k < shownIds.length; k++) assert.equal(shownIds[k], shownIds[k - 1] + 1, 'the newest 200, in order');
  await sleep(3000); // past the agent's ack wait: anything not acknowledged would come again
  const ids = pushedIds(d);
  assert.equal(ids.length, 5002, 'each message pushed once');
  assert.equal(new Set(ids).size, 5002);
  assert.equal(await d.text('#t-count'), '5002');
  t.diagnostic(`5000 messages published and shown in ${elapsed} ms`);

  // Frozen, the page neither processes nor acknowledges; thawed, it processes again.
  // What it ignored is the newest message, which the agent holds back from pushing
  // again for a while, so a second freeze lets the agent drop the silent page; the
  // SDK reconnects, thaws by itself and gets the message replayed.
  await d.page.locator('#t-payload').fill(JSON.stringify({ frozen: true }));
  await d.page.click('#t-freeze');
  assert.equal(await d.text('#t-freeze'), '取消卡死');
  await waitLog(/已模拟卡死：停止心跳且不处理消息，ack 超时后代理将重推/);
  await d.page.click('#t-send');
  await waitLog(/已发送消息：\{"frozen":true\}/);
  await sleep(1500);
  assert.equal(await d.text('#t-count'), '5002', 'nothing processed while frozen');
  await d.page.click('#t-freeze');
  assert.equal(await d.text('#t-freeze'), '模拟卡死');
  await waitLog(/已取消卡死，恢复处理消息/);
  const connects = async () => (await logText()).split('已连接（WS + NATS）').length - 1;
  assert.equal(await connects(), 1);
  await d.page.click('#t-freeze');
  await d.waitText('#t-count', '5003', 20000);
  assert.equal(await last.innerText(), '[{"frozen":true}]');
  assert.equal(await connects(), 2, 'the agent dropped the frozen page and it came back');
  assert.equal(await d.text('#t-freeze'), '模拟卡死');

  // Expired by the back-end: the agent says "invalid", the tab stops sending.
  await d.page.click('#t-expire');
  await waitLog(new RegExp(`已发送过期通知：${session}`));
  await waitLog(new RegExp(`会话失效：${session}`));
  assert.equal(await disabled('t-send'), true);
  assert.equal(await disabled('t-expire'), true);
  await d.waitText('#t-badge', '未连接');

  await d.shot('test');
  await d.page.setViewportSize(NARROW);
  await d.shot('test-800');
  assert.equal(await d.page.evaluate(() => window.injected), undefined);
  d.noErrors();
});

// The update area in states that a real update shows briefly or not at all (a download
// of unknown size, a failed install): the agent's update object is replaced by the
// shapes its updater gives; everything else on the page stays real. The update from
// end to end is the last test of this file.
test('status tab: the update area for each state of the updater, and what its buttons send', { timeout: 60000 }, async (t) => {
  const nats = await startNats(t);
  const agent = await makeAgent(t, nats.url).start();
  // The refused install and the failed check are answered 409 and 502 on purpose.
  const d = await openDashboard(t, agent, { allowConsole: [/status of (409|502)/] });
  await d.waitText('#badge', '已连接');

  let update = { stage: 'idle' };
  await d.page.route('**/api/status', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), update } });
  });
  await d.record(['update-hint']);
  const site = { url: 'http://127.0.0.1:8081', appId: 'kiv-nats-agent', intervalMinutes: 5, prerelease: true, autoUpdate: false };
  const available = { version: '1.0.19', url: 'http://127.0.0.1:8081/files/kiv-nats-agent-1.0.19', sha256: 'ab'.repeat(32) };
  const idle = { stage: 'idle', progress: 0, downloaded: 0, total: 0, version: '', url: '', error: '' };
  for (const c of [
    {
      update: { ...idle, config: site, check: { at: 1765880000000, result: '发现新版本 v1.0.19' }, available },
      hint: /^自动检查：http:\/\/127\.0\.0\.1:8081，每 5 分钟（接受预览版），查到只提示；上次检查 .+：发现新版本 v1\.0\.19$/,
      button: '立即更新 v1.0.19',
    },
    {
      update: { ...idle, stage: 'downloading', progress: -1, downloaded: 3355443, version: '1.0.19', config: site },
      line: '更新：下载中 3.2 MB（v1.0.19）',
    },
    { update: { ...idle, stage: 'downloading', progress: 42, downloaded: 1000, total: 2381, version: '1.0.19', config: site }, line: '更新：下载中 42%（v1.0.19）' },
    {
      update: { ...idle, stage: 'failed', version: '1.0.19', error: '更新包签名无效', config: site, available },
      line: '更新：失败（v1.0.19）：更新包签名无效',
    },
    { update: { ...idle, stage: 'restarting', version: '1.0.19', config: site, available }, line: '更新：正在重启（页面随后自动重连）（v1.0.19）' },
    { update: { ...idle, config: { ...site, url: '' }, lastUpdate: { stage: 'completed', version: '1.0.19' } }, line: '上次更新：成功 v1.0.19', hint: '自动检查：未启用（设置页填「更新站点」即启用）' },
    { update: { ...idle, config: site, lastUpdate: { stage: 'failed', version: '1.0.19', error: '无法替换程序文件' } }, line: '上次更新：失败 v1.0.19（无法替换程序文件）' },
  ]) {
    update = c.update;
    const what = JSON.stringify(c.update);
    if (c.line) await d.waitText('#update-status', c.line, 5000);
    if (c.hint) await d.waitText('#update-hint', c.hint, 5000);
    assert.equal(await d.page.locator('#update-status').isVisible(), Boolean(c.line), what);
    assert.equal(await d.page.locator('#btn-update').isVisible(), Boolean(c.button), what);
    if (c.button) assert.equal(await d.text('#btn-update'), c.button);
  }

  // How the page writes durations and sizes.
  const formatted = await d.page.evaluate(() => ({
    uptime: [90061, 86400, 3600, 59, 0, undefined].map((v) => formatUptime(v)),
    bytes: [0, undefined, 1023, 1024, 1048575, 1048576, 3355443].map((v) => formatBytes(v)),
  }));
  assert.deepEqual(formatted.uptime, ['1天 1小时 1分钟', '1天 0分钟', '1小时 0分钟', '0分钟', '0分钟', '-']);
  assert.deepEqual(formatted.bytes, ['0 B', '0 B', '1023 B', '1.0 KB', '1024.0 KB', '1.0 MB', '3.2 MB']);

  // The check answers with its result: its sentence shows at once.
  let check = null;
  await d.page.route('**/api/update/check', (route) => route.fulfill(check));
  for (const [answer, shown] of [
    [{ ok: true, result: { skipped: true } }, '未配置更新站点，未检查'],
    [{ ok: true, result: { notified: true, latestVersion: '1.0.19' } }, '发现新版本 v1.0.19'],
    [{ ok: true, result: { upToDate: true, latestVersion: '1.0.18', reason: 'up_to_date' } }, '已是最新版本'],
    [{ ok: true, result: { latestVersion: '1.0.19', reason: 'already_notified' } }, '已是最新版本（v1.0.19 已处理过）'],
    [{ ok: true, result: { upToDate: true, latestVersion: '1.0.19', reason: 'no_download' } }, '站点没有本平台的安装包'],
    [{ ok: true }, '检查完成'],
  ]) {
    check = { json: answer };
    await d.page.click('#btn-check');
    await d.saw('update-hint', shown);
  }
  check = { status: 502, json: { ok: false, code: 'check_failed', error: '更新站点返回 HTTP 500', result: { error: '更新站点返回 HTTP 500' } } };
  await d.page.click('#btn-check');
  await d.saw('update-hint', '检查失败：更新站点返回 HTTP 500');

  // "立即更新" sends the found version with force; a refusal gives the button back.
  update = { ...idle, config: site, available };
  await d.waitText('#btn-update', '立即更新 v1.0.19');
  const sent = [];
  let install = { status: 409, json: { code: 'update_busy', error: '已有更新正在进行' } };
  await d.page.route('**/api/update', (route) => {
    sent.push(route.request().postDataJSON());
    route.fulfill(install);
  });
  await d.page.click('#btn-update');
  await d.saw('update-hint', '更新失败：已有更新正在进行');
  assert.equal(await d.page.locator('#btn-update').isDisabled(), false);
  install = { json: { ok: true, stage: 'downloading', version: '1.0.19' } };
  await d.page.click('#btn-update');
  await d.saw('update-hint', '已开始下载安装，进度见下方状态行');
  const want = { url: available.url, version: '1.0.19', sha256: available.sha256, force: true };
  assert.deepEqual(sent, [want, want]);
  d.noErrors();
});

// The update site is a small stand-in here, answering the one request the tab makes
// with a release whose package cannot be fetched; the agent is real.
test('test tab: versions on the update site, the push, and the agent\'s update settings', { timeout: 60000 }, async (t) => {
  const nats = await startNats(t);
  const backend = await startBackend(t, nats.url);
  const agent = await makeAgent(t, nats.url).start();

  const asked = [];
  const site = createServer((req, res) => {
    const url = new URL(req.url, 'http://site');
    asked.push(url.pathname + url.search);
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (url.pathname !== '/api/v1/apps/kiv-nats-agent/latest' || url.searchParams.get('prerelease') !== 'true') {
      res.writeHead(404).end();
      return;
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(
      JSON.stringify({
        release: { version: '1.0.19-rc.1', title: 'rc', prerelease: true, publishedAt: '2026-12-01T00:00:00Z', notes: '' },
        download: { file: 'kiv-nats-agent', url: 'http://127.0.0.1:1/kiv-nats-agent', sha256: 'cd'.repeat(32), size: 2202009 },
      }),
    );
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  defer(t, () => new Promise((r) => site.close(r)));
  const siteUrl = `http://127.0.0.1:${site.address().port}`;

  // The site's 404 for the stable release is reported on the console by the browser.
  const d = await openDashboard(t, agent, { allowConsole: [/status of 404/] });
  await d.page.click('.tab:has-text("测试")');
  const logText = () => d.text('#t-log');
  const waitLog = (re) => waitUntil(async () => re.test(await logText()), `${re} in the event log`);

  await d.page.click('#t-primary-site');
  assert.equal(await d.page.locator('#t-update-url').inputValue(), await d.page.evaluate(() => PRIMARY_UPDATE_SITE));
  await waitLog(/已填入主站点：http:\/\/127\.0\.0\.1:\d+（点「写入 agent 配置」让 agent 用它检查，或直接「检查更新」）/);


  await d.page.locator('#t-backend-url').fill(backend.base);
  await d.page.click('#t-create');
  await waitLog(/创建会话：/);
  await d.page.click('#t-connect');
  await d.waitText('#t-badge', '已连接');
  await waitLog(/已连接（WS \+ NATS）/);
  // The agent's own settings were copied into the fields at the handshake.
  await d.waitText('#t-check-line', 'agent 自动检查：未启用（更新站点为空）');
  assert.equal(await d.page.locator('#t-update-url').inputValue(), '');

  await d.page.locator('#t-update-url').fill(siteUrl + '/');
  await d.page.click('#t-check');
  await waitLog(/站点版本：最新 v1\.0\.19-rc\.1，最新稳定 —（当前 v\d+\.\d+\.\d+）/);
  assert.deepEqual(await d.page.locator('.version-row').allTextContents(), [
    '最新版本：v1.0.19-rc.1（预发布）　2.1 MB推送',
    '最新稳定版：—（站点上没有）',
  ]);
  assert.equal(await d.page.locator('.version-row b').innerText(), 'v1.0.19-rc.1');
  assert.deepEqual(asked.sort(), [
    '/api/v1/apps/kiv-nats-agent/latest?prerelease=false&os=linux&arch=amd64',
    '/api/v1/apps/kiv-nats-agent/latest?prerelease=true&os=linux&arch=amd64',
  ]);

  // Pushed: the agent takes the request, the button comes back, and the download that
  // cannot reach the package ends in the stage "failed", which the tab reports.
  const push = d.page.locator('.version-row button:has-text("推送")');
  await push.click();
  await waitLog(/强制推送 v1\.0\.19-rc\.1（跳过版本比较，联调用）…/);
  await waitLog(/agent 已受理 v1\.0\.19-rc\.1（当前 v\S+）：进度见下方/);
  assert.equal(await push.isDisabled(), false);
  await waitLog(/更新阶段：失败：/);
  assert.match(await d.text('#t-progress-text'), /^失败：/);

  // The settings written go to the agent, which reports them back.
  await d.page.locator('#t-auto-update').setChecked(false);
  await d.page.locator('#t-interval').fill('9999');
  await d.page.click('#t-write-config');
  const siteRe = escapeRe(siteUrl);
  await waitLog(new RegExp(`已写入 agent 更新配置：${siteRe}/（应用 kiv-nats-agent，每 1440 分钟，查到只提示）`));
  await d.waitText('#t-check-line', new RegExp(`^agent 自动检查：${siteRe}/?（应用 kiv-nats-agent，每 1440 分钟，查到只提示）$`));
  d.noErrors();

  // Last: once a nats:// link was handed to the system, Chromium holds this page's later
  // requests when another page of the same browser handed one off before.
  // "拉起代理" hands the link to the system through a hidden frame, gone a second later.
  await d.page.click('#t-launch');
  await waitLog(/已触发 nats:\/\/ 协议：nats:\/\/127\.0\.0\.1:4222/);
  assert.equal(await d.page.locator('iframe').count(), 1);
  await waitUntil(async () => (await d.page.locator('iframe').count()) === 0, 'the frame to go', 3000);
});

// In front of the update site: passes every request through as it is (the Host header
// too, so the site names its files under this address) and hands out a package file
// at a pace that spreads it over about `ms`, as a slow line would; on the loopback the
// whole update would otherwise be over between two of the page's polls.
async function slowLink(t, target, ms) {
  const server = createServer((req, res) => {
    const up = httpRequest(target + req.url, { method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      const total = Number(r.headers['content-length']);
      const slow = r.statusCode === 200 && /^\/files\/[^/?]+$/.test(req.url) && !req.url.endsWith('.sig') && total > 0;
      if (!slow) {
        r.pipe(res);
        return;
      }
      const started = Date.now();
      let sent = 0;
      r.on('data', (chunk) => {
        res.write(chunk);
        sent += chunk.length;
        const wait = started + (sent / total) * ms - Date.now();
        if (wait > 0) {
          r.pause();
          setTimeout(() => r.resume(), wait);
        }
      });
      r.on('end', () => res.end());
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  defer(t, () => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}`;
}

const sha256Of = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

test('status tab: a new version is found, installed from the page, and the agent comes back as 1.0.19', { timeout: 120000 }, async (t) => {
  const nats = await startNats(t);
  // The site holds the running version at first, so the check at start finds nothing.
  const site = await startUpdateSite(t, tempDir(t, 'kiv-browser-site-'));
  await site.add(AGENT_BIN, '1.0.18');
  const siteUrl = await slowLink(t, site.base, 6000);
  // The update replaces the file the agent runs from: a copy of the 1.0.18 build.
  const bin = join(tempDir(t, 'kiv-browser-bin-'), 'kiv-nats-agent');
  copyFileSync(AGENT_BIN, bin);
  chmodSync(bin, 0o755);
  // The period is long, so only the page's check finds what is published later.
  const agent = makeAgent(t, nats.url, { updateUrl: siteUrl, updateIntervalMinutes: 1440, autoUpdate: false }, { bin });
  await agent.start();
  const first = agent.child;
  // The successor is no child of this process; its id is in the old process's log,
  // which it goes on writing to. Stopped at the end whatever happened before.
  const restartLine = /已拉起新进程，正在退出\.\.\..*pid=(\d+)/;
  let pid = 0;
  defer(t, () => {
    const m = first.stderr.match(restartLine);
    if (m && !pid) adopt(t, Number(m[1]));
  });

  // While the agent is away the polls fail, which the browser reports.
  const d = await openDashboard(t, agent, { allowConsole: [/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/] });
  await d.waitText('#badge', '已连接');
  await d.waitText('#i-version', '1.0.18');
  // The check at start found nothing newer.
  const siteRe = escapeRe(siteUrl);
  await d.waitText('#update-hint', new RegExp(`^自动检查：${siteRe}，每 1440 分钟，查到只提示；上次检查 .+：已是最新版本$`));
  assert.equal(await d.page.locator('#btn-update').isVisible(), false);

  const published = await site.add(AGENT_NEXT_BIN, '1.0.19', ['--notes', '修复若干问题']);
  await d.record(['update-hint', 'update-status']);
  await d.page.click('#btn-check');
  await d.saw('update-hint', '发现新版本 v1.0.19');
  await d.waitText('#btn-update', '立即更新 v1.0.19');
  await d.waitText('#update-hint', new RegExp(`；上次检查 .+：发现新版本 v1\\.0\\.19$`));
  const before = await getJSON(`${agent.origin}/api/status`);
  assert.deepEqual(before.update.available, {
    version: '1.0.19',
    url: `${siteUrl}/files/${published.file}`,
    sha256: published.sha256,
    notes: '修复若干问题',
    size: published.size,
  });

  await d.page.click('#btn-update');
  await d.saw('update-hint', '已开始下载安装，进度见下方状态行');
  assert.equal(await d.page.locator('#btn-update').isDisabled(), true);
  // The download's progress, as the polls see it.
  const seenStatus = () => d.page.evaluate(() => window.seen['update-status']);
  let shown = [];
  await waitUntil(
    async () => (shown = await seenStatus()).some((s) => /^更新：下载中 \d+%（v1\.0\.19）$/.test(s)),
    () => `a download percentage in the status line (saw ${JSON.stringify(shown)})`,
    15000,
  );
  await d.shot('status-updating');

  // Matched by hand: the old process may be gone before its last line is read.
  await waitUntil(
    () => restartLine.test(first.stderr),
    () => `the restart line:\n${first.stderr}`,
    30000,
  );
  pid = Number(first.stderr.match(restartLine)[1]);
  adopt(t, pid);
  await first.exited;
  assert.equal(first.exit.code, 0);

  await d.waitText('#i-version', '1.0.19', 30000);
  await d.waitText('#update-status', '上次更新：成功 v1.0.19');
  await d.waitText('#badge', '已连接');
  assert.match(await d.page.locator('#update-status').getAttribute('class'), /\bok\b/);
  assert.equal(await d.page.locator('#btn-update').isVisible(), false, 'nothing left to install');
  const after = await getJSON(`${agent.origin}/api/status`);
  assert.equal(after.version, '1.0.19');
  assert.equal(after.update.stage, 'idle');
  assert.equal(after.update.lastUpdate.stage, 'completed');
  assert.equal(after.update.lastUpdate.version, '1.0.19');
  // The file the agent was started from now holds the published build, and the new
  // process runs from it.
  assert.equal(sha256Of(bin), published.sha256);
  assert.equal(readlinkSync(`/proc/${pid}/exe`), resolve(bin));
  shown = await seenStatus();
  t.diagnostic(`status line during the update: ${JSON.stringify([...new Set(shown)])}`);

  await d.shot('status-updated');
  await d.page.setViewportSize(NARROW);
  await d.shot('status-updated-800');
  d.noErrors();
});
