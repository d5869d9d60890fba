// The agent's dashboard: health and counters, stored messages per subscription, the
// update state, and every setting. It talks only to the agent's own /api/ on this
// origin. Data that came from outside (session ids, message bodies, error texts) is
// always put into the page as text, never as markup.
'use strict';

const PAGE_SIZE = 50;
// The update site that the demonstration set-up runs on this machine.
const PRIMARY_UPDATE_SITE = 'http://127.0.0.1:8081';
const STATUS_INTERVAL_MS = 2000;
const SUBS_INTERVAL_MS = 3000;

const UPDATE_STAGE_TEXT = {
  downloading: '下载中',
  verifying: '校验中',
  installing: '安装中',
  restarting: '正在重启（页面随后自动重连）',
  failed: '失败',
};

let updateInfo = null;
let statusNow = null;
let currentSession = null;
let currentTotal = 0;
let currentPage = 1;
let subsTimer = null;

const $ = (id) => document.getElementById(id);

// An element with optional class and text; text goes in as text only.
function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function show(e, on) {
  e.classList.toggle('hidden', !on);
}

// Fetches JSON from the agent. Resolves with the parsed body even for an error status,
// since the API's errors carry `code` and `error`; rejects when there is no answer or
// the answer is not JSON.
async function api(path, init) {
  const res = await fetch(path, init);
  return res.json();
}

function apiSend(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  return api(path, init);
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function formatUptime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '-';
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  let out = '';
  if (days) out += days + '天 ';
  if (hours) out += hours + '小时 ';
  return out + minutes + '分钟';
}

function formatBytes(n) {
  if (!n) return '0 B';
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

function localTime(ms) {
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

// ---- tabs -------------------------------------------------------------------

function openTab(name) {
  const panel = $('panel-' + name);
  if (!panel) return;
  for (const b of document.querySelectorAll('.tab')) b.classList.toggle('active', b.dataset.tab === name);
  for (const p of document.querySelectorAll('.panel')) show(p, p === panel);
  clearInterval(subsTimer);
  subsTimer = null;
  if (name === 'subs') {
    loadSubscriptions();
    subsTimer = setInterval(loadSubscriptions, SUBS_INTERVAL_MS);
  } else if (name === 'settings') {
    loadConfig();
  }
}

function openFromHash() {
  if (location.hash === '#settings') openTab('settings');
  else if (location.hash === '#subs') openTab('subs');
}

// ---- status -----------------------------------------------------------------

function setLight(state, text) {
  $('light').className = 'light ' + state;
  const badge = $('badge');
  badge.className = 'badge ' + state;
  badge.textContent = text;
}

async function loadStatus() {
  let st;
  let stats;
  try {
    [st, stats] = await Promise.all([api('/api/status'), api('/api/stats')]);
  } catch {
    setLight('bad', '无法连接');
    return;
  }
  statusNow = st;
  if (st.connected) setLight('ok', '已连接');
  else setLight('bad', '未连接');

  const nats = $('c-nats');
  nats.textContent = st.connected ? '已连接' : '未连接';
  nats.className = 'card-value ' + (st.connected ? 'ok' : 'bad');
  const overall = (stats && stats.overall) || {};
  $('c-active').textContent = num(stats.activeSubscriptions);
  $('c-online').textContent = num(stats.onlineSessions);
  $('c-disconnects').textContent = num(st.disconnects);
  $('c-ws-disconnects').textContent = num(st.wsDisconnects);
  $('c-total').textContent = num(overall.totalMessages);
  $('c-delivered').textContent = num(overall.delivered);
  $('c-pending').textContent = num(overall.pending);
  $('c-duplicates').textContent = num(overall.duplicates);
  $('c-lost').textContent = num(overall.lostMessages);

  $('i-version').textContent = st.version || '-';
  $('i-uptime').textContent = formatUptime(st.uptimeSeconds);
  $('i-nats-url').textContent = st.natsUrl || '-';
  $('i-stream').textContent = st.stream || '-';
  $('i-prefix').textContent = st.subjectPrefix || '-';
  renderUpdateState(st.update || {});
}

// ---- update -----------------------------------------------------------------

function renderUpdateState(u) {
  const cfg = u.config || {};
  let hint;
  if (!cfg.url) {
    hint = '自动检查：未启用（设置页填「更新站点」即启用）';
  } else {
    hint = '自动检查：' + cfg.url + '，每 ' + cfg.intervalMinutes + ' 分钟';
    if (cfg.prerelease) hint += '（接受预览版）';
    hint += cfg.autoUpdate ? '，查到即自动升级' : '，查到只提示';
  }
  const check = u.check || {};
  if (check.result) {
    hint += '；上次检查';
    if (check.at) hint += ' ' + localTime(check.at);
    hint += '：' + check.result;
  }
  $('update-hint').textContent = hint;

  const btn = $('btn-update');
  updateInfo = u.available
    ? { version: u.available.version || '', url: u.available.url || '', sha256: u.available.sha256 || '' }
    : null;
  if (updateInfo) {
    btn.textContent = '立即更新 v' + updateInfo.version;
    btn.disabled = false;
    show(btn, true);
  } else {
    show(btn, false);
  }

  const line = $('update-status');
  if (u.stage && u.stage !== 'idle') {
    let text = '更新：' + (UPDATE_STAGE_TEXT[u.stage] || u.stage);
    if (u.stage === 'downloading') {
      text += typeof u.progress === 'number' && u.progress >= 0 ? ' ' + u.progress + '%' : ' ' + formatBytes(u.downloaded);
    }
    if (u.version) text += '（v' + u.version + '）';
    if (u.error) text += '：' + u.error;
    line.textContent = text;
    line.className = 'info-line update-status' + (u.stage === 'failed' ? ' bad' : '');
    if (u.stage === 'restarting' || u.stage === 'failed') show(btn, false);
    return;
  }
  if (u.lastUpdate) {
    const last = u.lastUpdate;
    const ok = last.stage === 'completed';
    let text = '上次更新：' + (ok ? '成功' : '失败');
    if (last.version) text += ' v' + last.version;
    if (last.error) text += '（' + last.error + '）';
    line.textContent = text;
    line.className = 'info-line update-status ' + (ok ? 'ok' : 'bad');
  }
}

// The sentence the agent itself writes for a check's outcome, from the check answer's
// `result`, so the user sees it at once rather than at the next poll.
function checkSentence(answer) {
  if (answer.state && typeof answer.state.result === 'string' && answer.state.result) return answer.state.result;
  const r = answer.result;
  if (typeof r === 'string') return r;
  if (!r || typeof r !== 'object') return '';
  if (r.skipped) return '未配置更新站点，未检查';
  if (r.error) return '检查失败：' + r.error;
  if (r.notified) return '发现新版本 v' + (r.latestVersion || '');
  if (r.reason === 'already_notified') return '已是最新版本（v' + (r.latestVersion || '') + ' 已处理过）';
  if (r.reason === 'no_download') return '站点没有本平台的安装包';
  return '已是最新版本';
}

async function checkUpdate() {
  const hint = $('update-hint');
  hint.textContent = '正在检查更新…';
  try {
    const answer = await apiSend('POST', '/api/update/check');
    if (answer.error) hint.textContent = '检查失败：' + answer.error;
    else hint.textContent = checkSentence(answer) || '检查完成';
  } catch (e) {
    hint.textContent = '检查请求失败：' + e.message;
  }
}

async function installUpdate() {
  if (!updateInfo) return;
  const btn = $('btn-update');
  const hint = $('update-hint');
  btn.disabled = true;
  hint.textContent = '正在通知 agent 下载安装…';
  try {
    const answer = await apiSend('POST', '/api/update', {
      url: updateInfo.url,
      version: updateInfo.version,
      sha256: updateInfo.sha256 || '',
      force: true,
    });
    if (answer.error) {
      hint.textContent = '更新失败：' + answer.error;
      btn.disabled = false;
    } else {
      hint.textContent = '已开始下载安装，进度见下方状态行';
    }
  } catch (e) {
    hint.textContent = '更新请求失败：' + e.message;
    btn.disabled = false;
  }
}

// ---- subscriptions ----------------------------------------------------------

function tag(text, kind) {
  return el('span', 'tag' + (kind ? ' ' + kind : ''), text);
}

async function loadSubscriptions() {
  const list = $('subs-list');
  let items;
  try {
    items = await api('/api/subscriptions');
    if (!Array.isArray(items)) throw new Error('not a list');
  } catch {
    list.replaceChildren(el('div', 'empty bad', '加载失败'));
    return;
  }
  if (!items.length) {
    list.replaceChildren(el('div', 'empty', '暂无订阅'));
    return;
  }
  const entries = items.map((item) => {
    // The reload keeps the shown session marked, so the list agrees with the history.
    const entry = el('div', 'sub-item' + (item.sessionId === currentSession ? ' selected' : ''));
    entry.appendChild(el('div', 'sub-id mono', item.sessionId));
    const tags = el('div', 'sub-tags');
    tags.append(
      tag(item.active ? '活跃' : '停用', item.active ? 'ok' : ''),
      tag(item.online ? '在线' : '离线', item.online ? 'ok' : ''),
      tag(num(item.delivered) + '/' + num(item.total) + ' 送达'),
    );
    entry.appendChild(tags);
    entry.addEventListener('click', () => {
      for (const e of list.querySelectorAll('.sub-item')) e.classList.remove('selected');
      entry.classList.add('selected');
      currentSession = item.sessionId;
      currentTotal = num(item.total);
      loadMessages(currentSession, 1);
    });
    return entry;
  });
  list.replaceChildren(...entries);
}

async function loadMessages(session, page) {
  const detail = $('subs-detail');
  currentPage = page;
  detail.replaceChildren(el('div', 'empty', '加载中...'));
  let msgs;
  try {
    const path =
      '/api/subscriptions/' + encodeURIComponent(session) + '/messages?limit=' + PAGE_SIZE + '&offset=' + (page - 1) * PAGE_SIZE;
    msgs = await api(path);
    if (!Array.isArray(msgs)) throw new Error('not a list');
  } catch {
    detail.replaceChildren(el('div', 'empty bad', '加载失败'));
    return;
  }
  // A newer selection or page replaced this one while it loaded.
  if (session !== currentSession || page !== currentPage) return;

  const pages = Math.max(1, Math.ceil(currentTotal / PAGE_SIZE));
  const head = el('h3', 'detail-title mono', session);
  const pager = el('div', 'pager');
  const prev = el('button', 'btn small', '上一页');
  prev.type = 'button';
  prev.disabled = page <= 1;
  prev.addEventListener('click', () => loadMessages(session, page - 1));
  const next = el('button', 'btn small', '下一页');
  next.type = 'button';
  next.disabled = page >= pages;
  next.addEventListener('click', () => loadMessages(session, page + 1));
  pager.append(prev, el('span', 'pager-text', '第 ' + page + ' / ' + pages + ' 页 · 共 ' + currentTotal + ' 条'), next);

  if (!msgs.length) {
    detail.replaceChildren(head, pager, el('div', 'empty', '暂无历史消息'));
    return;
  }
  const table = el('table', 'history');
  const hr = el('tr');
  for (const h of ['ID', '时间', '状态', '内容']) hr.appendChild(el('th', '', h));
  table.appendChild(el('thead')).appendChild(hr);
  const body = table.appendChild(el('tbody'));
  for (const m of msgs) {
    const tr = el('tr');
    tr.appendChild(el('td', 'mono', m.id));
    tr.appendChild(el('td', 'nowrap', localTime(m.createdAt)));
    const st = el('td');
    st.appendChild(m.status === 'delivered' ? tag('已送达', 'ok') : tag('待送达', 'warn'));
    tr.appendChild(st);
    let content = typeof m.data === 'string' ? m.data : JSON.stringify(m.data);
    if (content === undefined) content = '';
    if (content.length > 200) content = content.slice(0, 200) + '…';
    const td = el('td', 'content mono');
    td.appendChild(el('div', '', content)).title = content;
    tr.appendChild(td);
    body.appendChild(tr);
  }
  detail.replaceChildren(head, pager, table);
}

// ---- settings ---------------------------------------------------------------

const form = () => $('settings-form');

function updateBatchField() {
  const f = form();
  f.elements.maxBatchBytes.disabled = !f.elements.autoAck.checked;
}

function settingsHint(text) {
  $('settings-hint').textContent = text;
}

async function loadConfig() {
  let cfg;
  try {
    cfg = await api('/api/config');
    if (!cfg || typeof cfg !== 'object' || cfg.error) throw new Error('no config');
  } catch {
    settingsHint('加载配置失败');
    return;
  }
  const f = form();
  for (const key of Object.keys(cfg)) {
    const field = f.elements.namedItem(key);
    if (!field || !field.name) continue;
    if (field.type === 'checkbox') field.checked = Boolean(cfg[key]);
    else field.value = cfg[key] === undefined || cfg[key] === null ? '' : cfg[key];
  }
  updateBatchField();
}

function formValues() {
  const out = {};
  for (const field of form().elements) {
    if (!field.name) continue;
    if (field.type === 'checkbox') out[field.name] = field.checked;
    else if (field.type === 'number') out[field.name] = field.value === '' ? null : parseInt(field.value, 10);
    else if (field.name === 'updateUrl' || field.name === 'updateAppId') out[field.name] = field.value.trim();
    else out[field.name] = field.value;
  }
  return out;
}

async function saveConfig(ev) {
  ev.preventDefault();
  try {
    const answer = await apiSend('PUT', '/api/config', formValues());
    if (answer.error) settingsHint('保存失败：' + answer.error);
    else if (answer.restart) settingsHint('已保存，即将重启以生效...');
    else settingsHint('已保存并生效');
  } catch (e) {
    settingsHint('保存失败：' + e.message);
  }
}

async function restartAgent() {
  try {
    await fetch('/api/restart', { method: 'POST' });
  } catch {
    // The agent may go away before it answers; the hint is the same.
  }
  settingsHint('正在重启...');
}

// ---- start ------------------------------------------------------------------

function init() {
  for (const b of document.querySelectorAll('.tab')) b.addEventListener('click', () => openTab(b.dataset.tab));
  $('btn-check').addEventListener('click', checkUpdate);
  $('btn-update').addEventListener('click', installUpdate);
  form().addEventListener('submit', saveConfig);
  form().elements.autoAck.addEventListener('change', updateBatchField);
  $('btn-restart').addEventListener('click', restartAgent);
  $('btn-primary-site').addEventListener('click', () => {
    $('f-update-url').value = PRIMARY_UPDATE_SITE;
    settingsHint('已填入主站点，点「保存设置」生效');
  });
  $('f-update-url').placeholder = PRIMARY_UPDATE_SITE;
  updateBatchField();
  window.addEventListener('hashchange', openFromHash);
  openFromHash();
  loadStatus();
  setInterval(loadStatus, STATUS_INTERVAL_MS);
}

init();
