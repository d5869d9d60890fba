// The dashboard's test tab: drives the whole message path from this page, exactly as a
// business page would: a session from the demonstration back-end, the SDK connected
// to the agent, messages published and the session expired by the back-end. It also
// writes the agent's update settings and pushes versions found on the update site.
'use strict';

(function () {
  const MAX_ROWS = 200;
  const MAX_PENDING = 1000;
  const SITE_TIMEOUT_MS = 10000;
  const DEFAULT_APP_ID = 'kiv-nats-agent';
  const DEFAULT_NATS_URL = 'nats://127.0.0.1:4222';
  const DEFAULT_BACKEND_URL = 'http://127.0.0.1:8080';
  const STAGE_TEXT = {
    downloading: '下载中',
    verifying: '校验中',
    installing: '安装中',
    restarting: '正在重启（页面随后自动重连）',
    failed: '失败',
  };

  let client = null;
  let currentSession = '';
  let received = 0;
  let lastStage = null;
  let pending = [];
  let renderQueued = false;
  let placeholderShown = true;

  const $ = (id) => document.getElementById(id);
  const field = (id) => $(id).value.trim();

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function sizeText(n) {
    if (!n) return '0 B';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function timeText(ms) {
    return new Date(ms).toLocaleTimeString('zh-CN', { hour12: false });
  }

  // ---- event log ------------------------------------------------------------

  function log(text, kind) {
    const box = $('t-log');
    const line = el('div', 'log-line' + (kind ? ' ' + kind : ''), timeText(Date.now()) + '  ' + text);
    box.appendChild(line);
    box.scrollTop = box.scrollHeight;
  }
  const ok = (text) => log(text, 'ok');
  const fail = (text) => log(text, 'err');

  // ---- back-end -------------------------------------------------------------

  function backendBase() {
    return field('t-backend-url').replace(/\/+$/, '');
  }

  async function backend(path, body) {
    const init = { method: 'POST' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'text/plain' };
      init.body = body;
    }
    const res = await fetch(backendBase() + path, init);
    let answer = null;
    try {
      answer = await res.json();
    } catch {
      answer = null;
    }
    if (!res.ok) throw new Error('HTTP ' + res.status + (answer && answer.error ? ' ' + answer.error : ''));
    return answer;
  }

  // ---- buttons and badge ----------------------------------------------------

  const CLIENT_BUTTONS = ['t-disconnect', 't-close', 't-freeze', 't-check', 't-write-config'];

  function setEnabled(ids, on) {
    for (const id of ids) $(id).disabled = !on;
  }

  function setBadge(connected) {
    const b = $('t-badge');
    b.textContent = connected ? '已连接' : '未连接';
    b.className = 'badge ' + (connected ? 'ok' : 'off');
  }

  function dropClient() {
    if (!client) return;
    const c = client;
    c.close();
    client = null;
    setBadge(false);
    renderAgentInfo();
  }

  // ---- message list ---------------------------------------------------------

  function onMessage(msg) {
    received++;
    pending.push(msg);
    if (pending.length > MAX_PENDING) pending.splice(0, pending.length - MAX_PENDING);
    // Acknowledge now, not at render time: a flood must not delay acknowledgements
    // until the agent pushes the messages again.
    msg.ack();
    if (!renderQueued) {
      renderQueued = true;
      requestAnimationFrame(render);
    }
  }

  function render() {
    renderQueued = false;
    const list = $('t-messages');
    if (placeholderShown) {
      list.replaceChildren();
      placeholderShown = false;
    }
    const batch = pending.length > MAX_ROWS ? pending.slice(pending.length - MAX_ROWS) : pending;
    pending = [];
    const frag = document.createDocumentFragment();
    for (const m of batch) {
      const row = el('div', 'msg');
      row.appendChild(el('div', 'msg-head', '#' + m.messageId + ' · ' + timeText(m.timestamp || Date.now())));
      const data = typeof m.data === 'string' ? m.data : JSON.stringify(m.data);
      row.appendChild(el('div', 'msg-data mono', data));
      frag.appendChild(row);
    }
    list.appendChild(frag);
    while (list.childElementCount > MAX_ROWS) list.firstElementChild.remove();
    $('t-count').textContent = received;
    list.scrollTop = list.scrollHeight;
  }

  // ---- agent information and update settings --------------------------------

  function renderAgentInfo() {
    const target = $('t-agent-info');
    const info = client && client.getAgentInfo();
    if (!info) {
      target.textContent = '未连接';
      return;
    }
    let text = info.version + '（' + info.os + '/' + info.arch + '）';
    const last = info.lastUpdate;
    if (last) {
      text += '　上次更新：' + (last.stage === 'completed' ? '成功' : '失败');
      if (last.version) text += ' v' + last.version;
      if (last.error) text += '（' + last.error + '）';
    }
    target.textContent = text;
  }

  function renderCheckLine() {
    const line = $('t-check-line');
    const cfg = client && client.getUpdateConfig();
    if (!cfg) {
      line.textContent = 'agent 自动检查：未连接';
    } else if (cfg.url) {
      line.textContent =
        'agent 自动检查：' +
        cfg.url +
        '（应用 ' +
        cfg.appId +
        '，每 ' +
        cfg.intervalMinutes +
        ' 分钟' +
        (cfg.prerelease ? '，接受预览版' : '') +
        '，' +
        (cfg.autoUpdate ? '查到即自动升级' : '查到只提示') +
        '）';
    } else {
      line.textContent = 'agent 自动检查：未启用（更新站点为空）';
    }
  }

  function onUpdateConfig(cfg) {
    $('t-update-url').value = cfg.url || '';
    $('t-app-id').value = cfg.appId || '';
    $('t-interval').value = cfg.intervalMinutes || 5;
    $('t-prerelease').checked = Boolean(cfg.prerelease);
    $('t-auto-update').checked = Boolean(cfg.autoUpdate);
    renderCheckLine();
  }

  function onUpdateStatus(st) {
    const bar = $('t-progress-bar');
    const pct = typeof st.progress === 'number' && st.progress > 0 ? Math.min(st.progress, 100) : 0;
    bar.style.width = pct + '%';
    bar.className = 'progress-bar' + (st.stage === 'failed' ? ' bad' : st.stage === 'restarting' ? ' ok' : '');
    let text = STAGE_TEXT[st.stage] || st.stage;
    if (st.stage === 'downloading') text += ' ' + (st.progress >= 0 ? st.progress + '%' : sizeText(st.downloaded));
    if (st.error) text += '：' + st.error;
    $('t-progress-text').textContent = text;
    if (st.url) $('t-source').textContent = '来源：' + st.url;
    if (st.stage !== lastStage) {
      lastStage = st.stage;
      log('更新阶段：' + text, st.stage === 'failed' ? 'err' : 'ok');
    }
  }

  async function writeAgentConfig() {
    if (!client) return fail('请先连接 agent');
    let period = parseInt($('t-interval').value, 10);
    if (!Number.isFinite(period) || period < 1) period = 5;
    if (period > 1440) period = 1440;
    const url = field('t-update-url');
    const appId = field('t-app-id') || DEFAULT_APP_ID;
    const autoUpdate = $('t-auto-update').checked;
    try {
      await client.setUpdateConfig({
        url,
        appId,
        intervalMinutes: period,
        prerelease: $('t-prerelease').checked,
        autoUpdate,
      });
      ok(
        '已写入 agent 更新配置：' +
          (url
            ? url + '（应用 ' + appId + '，每 ' + period + ' 分钟，' + (autoUpdate ? '查到即自动升级' : '查到只提示') + '）'
            : '未启用自动检查'),
      );
    } catch (e) {
      fail('写入 agent 更新配置失败：' + e.message + (e.code ? '（' + e.code + '）' : ''));
    }
  }

  // ---- update site ----------------------------------------------------------

  // The newest version on the site for this query, flattened; null when it has none.
  async function latest(prerelease, info) {
    const base = field('t-update-url').replace(/\/+$/, '');
    if (!base) throw new Error('未填更新站点');
    const appId = field('t-app-id') || DEFAULT_APP_ID;
    const query = new URLSearchParams({ prerelease: prerelease ? 'true' : 'false' });
    if (info && info.os) query.set('os', info.os);
    if (info && info.arch) query.set('arch', info.arch);
    const url = base + '/api/v1/apps/' + encodeURIComponent(appId) + '/latest?' + query;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), SITE_TIMEOUT_MS);
    let res;
    let body;
    try {
      res = await fetch(url, { signal: abort.signal });
      if (res.status === 404) return null;
      if (!res.ok) throw new Error('HTTP ' + res.status);
      body = await res.json();
    } catch (e) {
      if (abort.signal.aborted) throw new Error('请求超时');
      throw e;
    } finally {
      clearTimeout(timer);
    }
    const r = (body && body.release) || {};
    const d = (body && body.download) || {};
    return {
      version: r.version || '',
      title: r.title || '',
      prerelease: Boolean(r.prerelease),
      publishedAt: r.publishedAt || '',
      notes: r.notes || '',
      mandatory: Boolean(r.mandatory),
      file: d.file || '',
      url: d.url || '',
      sha256: d.sha256 || '',
      size: d.size || 0,
    };
  }

  function versionRow(label, rel, current) {
    const row = el('div', 'version-row');
    if (!rel || !rel.version) {
      row.textContent = label + '：—（站点上没有）';
      return row;
    }
    row.append(label + '：');
    row.appendChild(el('b', '', 'v' + rel.version));
    if (rel.prerelease) row.append('（预发布）');
    if (rel.version === current) row.append('（与当前相同）');
    if (rel.size) row.append('　' + (rel.size / 1048576).toFixed(1) + ' MB');
    const push = el('button', 'btn small push', '推送');
    push.type = 'button';
    if (!rel.url) {
      push.disabled = true;
      push.title = '站点上该版本没有本平台的产物';
    }
    push.addEventListener('click', () => pushUpdate(rel, push));
    row.appendChild(push);
    return row;
  }

  async function checkSite() {
    if (!client) return fail('请先连接 agent');
    const list = $('t-versions');
    list.replaceChildren();
    log('查询更新站点版本列表…');
    const info = client.getAgentInfo() || {};
    try {
      const [newest, stable] = await Promise.all([latest(true, info), latest(false, info)]);
      list.append(versionRow('最新版本', newest, info.version), versionRow('最新稳定版', stable, info.version));
      const v = (r) => (r && r.version ? 'v' + r.version : '—');
      ok('站点版本：最新 ' + v(newest) + '，最新稳定 ' + v(stable) + '（当前 v' + (info.version || '') + '）');
    } catch (e) {
      fail('查询版本列表失败：' + e.message);
    }
  }

  async function pushUpdate(rel, button) {
    if (!client) return fail('请先连接 agent');
    button.disabled = true;
    lastStage = null;
    log('强制推送 v' + rel.version + '（跳过版本比较，联调用）…');
    try {
      const accepted = await client.notifyUpdate({ version: rel.version, url: rel.url, sha256: rel.sha256 });
      ok('agent 已受理 v' + rel.version + '（当前 v' + (accepted && accepted.currentVersion) + '）：进度见下方');
    } catch (e) {
      fail('推送失败：' + e.message + (e.code ? '（' + e.code + '）' : ''));
    }
    button.disabled = false;
  }

  // ---- session and connection -----------------------------------------------

  async function createSession() {
    let answer;
    try {
      answer = await backend('/session');
    } catch (e) {
      return fail('创建会话失败：' + e.message);
    }
    if (!answer || !answer.sessionId) return fail('创建会话失败：' + JSON.stringify(answer));
    $('t-session').value = answer.sessionId;
    currentSession = answer.sessionId;
    dropClient();
    setEnabled(['t-connect'], true);
    setEnabled(['t-disconnect', 't-close'], false);
    setEnabled(['t-send', 't-expire'], true);
    ok('创建会话：' + answer.sessionId + '（subject=' + answer.subject + '）');
  }

  function connect() {
    const session = field('t-session');
    if (!session) return fail('请先创建会话或填写 Session ID');
    if (!client || client.sessionId !== session) {
      dropClient();
      const c = new KIVAgentClient({
        wsUrl: field('t-ws-url'),
        natsUrl: field('t-nats-url') || undefined,
        sessionId: session,
        logger: (line) => log(line),
        onMessage,
        onConnected: () => {
          if (c !== client) return;
          setBadge(true);
          setEnabled(['t-connect'], false);
          setEnabled(CLIENT_BUTTONS, true);
          $('t-freeze').textContent = '模拟卡死';
          renderAgentInfo();
          renderCheckLine();
          ok('已连接（WS + NATS）');
        },
        onDisconnected: () => {
          if (c !== client) return;
          setBadge(false);
          setEnabled(['t-connect'], true);
          setEnabled(CLIENT_BUTTONS, false);
          log('已断开');
        },
        onError: (frame) => fail('错误：' + (frame && frame.error ? frame.error : JSON.stringify(frame))),
        onInvalid: () => {
          fail('会话失效：' + session);
          setEnabled(['t-send', 't-expire'], false);
        },
        onAgentInfo: (info) => {
          renderAgentInfo();
          ok('Agent 信息：' + info.version + ' / ' + info.os + '-' + info.arch);
        },
        onUpdateStatus,
        onUpdateAvailable: (u) =>
          ok('agent 发现新版本 v' + u.version + '（当前未开自动更新）——点下方「推送」立即更新'),
        onUpdateConfig,
      });
      client = c;
    }
    currentSession = session;
    client.connect();
    ok('正在连接并订阅：' + session);
  }

  function sessionForBackend() {
    return currentSession || field('t-session');
  }

  async function sendMessage() {
    const session = sessionForBackend();
    if (!session) return fail('请先创建会话');
    const payload = $('t-payload').value;
    try {
      await backend('/session/' + encodeURIComponent(session) + '/message', payload);
      ok('已发送消息：' + payload);
    } catch (e) {
      fail('发送消息失败：' + e.message);
    }
  }

  async function expireSession() {
    const session = sessionForBackend();
    if (!session) return fail('请先创建会话');
    try {
      await backend('/session/' + encodeURIComponent(session) + '/expire');
      ok('已发送过期通知：' + session);
    } catch (e) {
      fail('会话过期请求失败：' + e.message);
    }
  }

  function toggleFreeze() {
    if (!client) return fail('请先连接 agent');
    const freeze = !client.isFrozen();
    client.setFrozen(freeze);
    $('t-freeze').textContent = freeze ? '取消卡死' : '模拟卡死';
    log(freeze ? '已模拟卡死：停止心跳且不处理消息，ack 超时后代理将重推' : '已取消卡死，恢复处理消息');
  }

  function launchAgent() {
    const link = field('t-nats-url');
    try {
      const frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = link;
      document.body.appendChild(frame);
      setTimeout(() => frame.remove(), 1000);
      ok('已触发 nats:// 协议：' + link);
    } catch (e) {
      fail('触发 nats:// 协议失败：' + e.message);
    }
  }

  // ---- start ----------------------------------------------------------------

  function init() {
    const served = location.protocol === 'http:' || location.protocol === 'https:';
    $('t-ws-url').value = served ? 'ws://' + location.host + '/ws' : 'ws://127.0.0.1:8865/ws';
    $('t-backend-url').value = DEFAULT_BACKEND_URL;
    $('t-nats-url').value = DEFAULT_NATS_URL;

    $('t-launch').addEventListener('click', launchAgent);
    $('t-create').addEventListener('click', createSession);
    $('t-connect').addEventListener('click', connect);
    $('t-disconnect').addEventListener('click', () => {
      if (!client) return fail('请先连接 agent');
      client.disconnect();
      log('模拟断开，SDK 将自动重连');
    });
    $('t-close').addEventListener('click', () => {
      if (!client) return fail('请先连接 agent');
      dropClient();
      log('已取消订阅（登出）');
    });
    $('t-freeze').addEventListener('click', toggleFreeze);
    $('t-send').addEventListener('click', sendMessage);
    $('t-expire').addEventListener('click', expireSession);
    $('t-check').addEventListener('click', checkSite);
    $('t-write-config').addEventListener('click', writeAgentConfig);
    $('t-primary-site').addEventListener('click', () => {
      $('t-update-url').value = PRIMARY_UPDATE_SITE;
      log('已填入主站点：' + PRIMARY_UPDATE_SITE + '（点「写入 agent 配置」让 agent 用它检查，或直接「检查更新」）');
    });
  }

  init();
})();
