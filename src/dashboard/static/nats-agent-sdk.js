/**
 * KIV 本地消息代理 浏览器 SDK
 *
 * 页面为每个会话创建一个 KIVAgentClient：客户端连接本机代理的 WebSocket（握手即订阅该会话），
 * 用心跳保持连接，断线后自动重连，把消息交给页面，批量应答，报告重复消息与缺失的消息 id，
 * 并转发代理的更新信息与更新命令。
 *
 * 投递语义为“至少一次”：WebSocket 断开不会结束订阅（代理继续保存消息，重连后重放），
 * 只有 close() 才结束订阅；重复消息按消息 id 去除。
 *
 * 用法：
 *   <script src="http://127.0.0.1:8865/nats-agent-sdk.js"></script>
 *   var client = new KIVAgentClient({
 *     wsUrl: 'ws://127.0.0.1:8865/ws',
 *     sessionId: 'abc',
 *     onMessage: function (msg) { console.log(msg.messageId, msg.data); }
 *   });
 *   client.connect();
 *
 * 在 CommonJS 环境中本文件导出 KIVAgentClient 构造函数；否则挂到全局（self 或顶层 this）。
 */
(function (root, factory) {
  'use strict';
  var KIVAgentClient = factory();
  if (typeof module === 'object' && module !== null && module.exports) {
    module.exports = KIVAgentClient;
  } else if (typeof self !== 'undefined') {
    self.KIVAgentClient = KIVAgentClient;
  } else {
    root.KIVAgentClient = KIVAgentClient;
  }
})(this, function () {
  'use strict';

  // 首次重连延迟；每次连接成功后重连延迟也回到此值
  var DEFAULT_RECONNECT_INTERVAL = 1000;
  // 重连延迟上限
  var DEFAULT_MAX_RECONNECT_INTERVAL = 30000;
  // 代理告知自己的心跳周期之前使用的心跳周期
  var DEFAULT_HEARTBEAT_INTERVAL = 25000;
  // 收集应答的时间窗口
  var ACK_FLUSH_INTERVAL = 50;
  // 排队的应答达到此数量时立即发送
  var ACK_FLUSH_MAX = 200;
  // 检查周期非法时使用的值（分钟）
  var DEFAULT_UPDATE_INTERVAL_MINUTES = 5;
  var MIN_UPDATE_INTERVAL_MINUTES = 1;
  var MAX_UPDATE_INTERVAL_MINUTES = 1440;
  // 等待代理答复更新命令的时间
  var UPDATE_REPLY_TIMEOUT = 6000;

  // WebSocket.OPEN；不依赖全局常量，便于在没有 WebSocket 全局对象的环境里加载
  var WS_OPEN = 1;

  function noop() {}

  function sdkError(code, message) {
    var err = new Error(message);
    err.code = code;
    return err;
  }

  function isObject(v) {
    return v !== null && typeof v === 'object';
  }

  function errorMessage(e) {
    return e && e.message !== undefined ? e.message : String(e);
  }

  // 检查周期：非有限数或不大于 0 取默认值，再限制在 1–1440
  function clampUpdateIntervalMinutes(v) {
    if (typeof v !== 'number' || !isFinite(v) || v <= 0) return DEFAULT_UPDATE_INTERVAL_MINUTES;
    if (v < MIN_UPDATE_INTERVAL_MINUTES) return MIN_UPDATE_INTERVAL_MINUTES;
    if (v > MAX_UPDATE_INTERVAL_MINUTES) return MAX_UPDATE_INTERVAL_MINUTES;
    return v;
  }

  function trimmedText(v) {
    return v === null || v === undefined ? '' : String(v).trim();
  }

  // 由构造选项得出连接后要写入代理的更新设置；未给出的设置保持代理自己的值
  function buildUpdateConfigWanted(o) {
    var wanted = {};
    if (o.updateUrl !== undefined) wanted.url = trimmedText(o.updateUrl);
    if (o.updateAppId !== undefined && o.updateAppId !== null && o.updateAppId !== '') {
      var appId = trimmedText(o.updateAppId);
      if (appId !== '') wanted.appId = appId;
    }
    if (o.updateIntervalMinutes !== undefined) wanted.intervalMinutes = clampUpdateIntervalMinutes(o.updateIntervalMinutes);
    if (typeof o.updatePrerelease === 'boolean') wanted.prerelease = o.updatePrerelease;
    if (typeof o.updateAutoUpdate === 'boolean') wanted.autoUpdate = o.updateAutoUpdate;
    return wanted;
  }

  // 带 timeToLive（-1 表示永不过期）与 timestamp 的业务消息，到期即丢弃
  function isExpired(item, now) {
    return (
      isObject(item) &&
      typeof item.timeToLive === 'number' &&
      item.timeToLive >= 0 &&
      typeof item.timestamp === 'number' &&
      now >= item.timestamp + item.timeToLive
    );
  }

  // 心跳 worker 的脚本：收到周期后按该周期发出 "tick"
  var HEARTBEAT_WORKER_SOURCE =
    'var t = null;' +
    'onmessage = function (e) {' +
    '  if (t !== null) clearInterval(t);' +
    '  t = setInterval(function () { postMessage("tick"); }, e.data);' +
    '};';

  function KIVAgentClient(options) {
    var o = options || {};
    this.wsUrl = o.wsUrl;
    this.sessionId = o.sessionId;
    this.heartbeatInterval = o.heartbeatInterval || DEFAULT_HEARTBEAT_INTERVAL;
    this.natsUrl = o.natsUrl || null;
    this.log = typeof o.logger === 'function' ? o.logger : noop;

    this.onMessage = o.onMessage || null;
    this.onInvalid = o.onInvalid || null;
    this.onError = o.onError || null;
    this.onConnected = o.onConnected || null;
    this.onDisconnected = o.onDisconnected || null;
    this.onAgentInfo = o.onAgentInfo || null;
    this.onUpdateStatus = o.onUpdateStatus || null;
    this.onUpdateAvailable = o.onUpdateAvailable || null;
    this.onUpdateConfig = o.onUpdateConfig || null;

    this._updateConfigWanted = buildUpdateConfigWanted(o);
    this._updateConfig = null;
    this._availableUpdate = null;
    // 本客户端应答过的最大消息 id：重复与缺失检测的基准
    this._lastMessageId = 0;
    this._autoAck = o.autoAck !== false;
    this._frozen = false;
    this._reconnectInterval = o.reconnectInterval || DEFAULT_RECONNECT_INTERVAL;
    this._maxReconnectInterval = o.maxReconnectInterval || DEFAULT_MAX_RECONNECT_INTERVAL;
    this._ws = null;
    this._closed = true;
    this._manualClose = false;
    this._everConnected = false;
    this._launched = false;
    this._reconnectTimer = null;
    this._heartbeatTimer = null;
    this._heartbeatWorker = null;
    this._ackTimer = null;
    this._ackQueue = [];
    this._wsConnected = false;
    this._natsConnected = false;
    this._connected = false;
    this._agentInfo = null;
    this._updateStatus = null;
    this._reqSeq = 0;
    this._pendingUpdates = new Map();
  }

  var proto = KIVAgentClient.prototype;

  // ---- 公开方法 ----

  /** 建立连接（自动重连始终开启）；已有的连接先关闭。 */
  proto.connect = function () {
    this._closed = false;
    this._manualClose = false;
    this._cancelReconnect();
    this._open();
  };

  /** 应答一条消息。 */
  proto.ack = function (messageId) {
    if (typeof messageId === 'number' && messageId > this._lastMessageId) this._lastMessageId = messageId;
    this._queueAck(messageId, false);
  };

  proto.isAutoAck = function () {
    return this._autoAck;
  };

  /** 设置自动应答，直到下一个 "subscribed" 帧。 */
  proto.setAutoAck = function (enabled) {
    this._autoAck = !!enabled;
  };

  /** 测试用“冻结”：忽略所有收到的帧，停止心跳；解冻后恢复心跳。 */
  proto.setFrozen = function (enabled) {
    this._frozen = !!enabled;
    if (this._frozen) {
      this._stopHeartbeat();
    } else if (this._isOpen()) {
      this._startHeartbeat();
    }
  };

  proto.isFrozen = function () {
    return this._frozen;
  };

  proto.getAgentInfo = function () {
    return this._agentInfo;
  };

  proto.getUpdateStatus = function () {
    return this._updateStatus;
  };

  proto.getUpdateConfig = function () {
    return this._updateConfig;
  };

  proto.getAvailableUpdate = function () {
    return this._availableUpdate;
  };

  /** 请求代理安装指定版本；force 始终为 true。 */
  proto.notifyUpdate = function (info) {
    var self = this;
    var req = info || {};
    if (!req.version || !req.url) {
      return Promise.reject(sdkError('invalid_params', 'notifyUpdate 需要 version 与 url'));
    }
    if (!this._isOpen()) {
      return Promise.reject(sdkError('not_connected', '连接未就绪，无法通知 agent 更新'));
    }
    var requestId = 'u' + ++this._reqSeq;
    var frame = { type: 'update', requestId: requestId, version: req.version, url: req.url, force: true };
    if (req.sha256) frame.sha256 = req.sha256;
    if (req.os) frame.os = req.os;
    if (req.arch) frame.arch = req.arch;
    return new Promise(function (resolve, reject) {
      self._addPending(requestId, resolve, reject, 'agent 未确认更新请求（对端可能为旧版本）');
      self._send(frame);
    });
  };

  /** 同 notifyUpdate。 */
  proto.update = function (opts) {
    return this.notifyUpdate(opts);
  };

  /** 把更新设置写入代理；这些设置在每次重新连上后会再次写入。 */
  proto.setUpdateConfig = function (cfg) {
    var self = this;
    var c = cfg || {};
    var params = {};
    if (c.url !== undefined) params.url = trimmedText(c.url);
    if (c.appId !== undefined) params.appId = trimmedText(c.appId);
    if (c.intervalMinutes !== undefined) {
      params.intervalMinutes = clampUpdateIntervalMinutes(Math.round(Number(c.intervalMinutes)));
    }
    if (c.prerelease !== undefined) params.prerelease = !!c.prerelease;
    if (c.autoUpdate !== undefined) params.autoUpdate = !!c.autoUpdate;
    for (var k in params) this._updateConfigWanted[k] = params[k];

    if (!this._isOpen()) return Promise.reject(sdkError('not_connected', '尚未连接 agent'));
    var requestId = 'c' + ++this._reqSeq;
    return new Promise(function (resolve, reject) {
      self._addPending(requestId, resolve, reject, 'agent 未确认配置写入（对端可能为旧版本）');
      self._send({ type: 'setUpdateConfig', requestId: requestId, config: params });
    });
  };

  /** 注销：结束订阅，不再重连。 */
  proto.close = function () {
    this._flushAcks();
    this._send({ type: 'unsubscribe' });
    this._manualClose = true;
    this._closed = true;
    this._cleanup('连接已关闭');
    var self = this;
    var ws = this._ws;
    if (ws) {
      // 稍后再关闭套接字，让 unsubscribe 帧先发出
      setTimeout(function () {
        if (self._ws === ws) self._destroy();
      }, 100);
    }
  };

  /** 测试用：关闭套接字，客户端随后自动重连。 */
  proto.disconnect = function () {
    if (!this._ws) return;
    try {
      this._ws.close();
    } catch (e) {
      // 关闭失败时 close 事件同样会到来
    }
  };

  /** 测试用：停止心跳，直到下次连接成功、收到 "subscribed" 帧或解冻；代理会因收不到数据断开连接。 */
  proto.pauseHeartbeat = function () {
    this._stopHeartbeat();
  };

  // ---- 连接 ----

  proto._isOpen = function () {
    return this._ws !== null && this._ws.readyState === WS_OPEN;
  };

  proto._open = function () {
    if (this._closed) return;
    this._destroy();
    var self = this;
    var ws;
    try {
      ws = new WebSocket(this.wsUrl + '?sessionId=' + encodeURIComponent(this.sessionId));
    } catch (e) {
      this._scheduleReconnect();
      return;
    }
    this._ws = ws;
    ws.onopen = function () {
      self._onOpen();
    };
    ws.onclose = function () {
      self._onClose(ws);
    };
    // 错误之后总会有 close 事件，由 onclose 处理
    ws.onerror = noop;
    ws.onmessage = function (ev) {
      self._onMessage(ev.data);
    };
  };

  // 丢弃当前套接字：先摘掉事件处理，保证任何时候只有一个套接字在起作用
  proto._destroy = function () {
    var ws = this._ws;
    if (!ws) return;
    ws.onopen = null;
    ws.onclose = null;
    ws.onerror = null;
    ws.onmessage = null;
    this._ws = null;
    try {
      ws.close();
    } catch (e) {
      // 忽略
    }
    // 被丢弃的套接字不会再触发 close 事件，连接状态须在此处跟着改变，
    // 否则 close() 后再 connect() 时不会再收到 onConnected
    this._wsConnected = false;
    this._natsConnected = false;
    this._stopHeartbeat();
    this._updateConnectedState();
  };

  proto._onOpen = function () {
    this._everConnected = true;
    this._wsConnected = true;
    this._frozen = false;
    this.log('connected (session=' + this.sessionId + ')');
    this._reconnectInterval = DEFAULT_RECONNECT_INTERVAL;
    this._startHeartbeat();
    this._flushAcks();
    this._updateConnectedState();
  };

  proto._onClose = function (ws) {
    if (this._ws === ws) this._ws = null;
    this._wsConnected = false;
    this._natsConnected = false;
    this._stopHeartbeat();
    this._rejectPending('not_connected', '连接已断开');
    this._updateConnectedState();
    // 第一次就连不上：代理可能没有运行，用 nats:// 链接启动它（只尝试一次）
    if (!this._everConnected && !this._launched && this.natsUrl) {
      this._launched = true;
      this._launchAgent();
    }
    this._scheduleReconnect();
  };

  proto._scheduleReconnect = function () {
    if (this._closed || this._manualClose || this._reconnectTimer !== null) return;
    var self = this;
    var delay = this._reconnectInterval;
    this.log('reconnecting in ' + delay + 'ms');
    this._reconnectTimer = setTimeout(function () {
      self._reconnectTimer = null;
      self._open();
    }, delay);
    this._reconnectInterval = Math.min(delay * 2, this._maxReconnectInterval);
  };

  proto._cancelReconnect = function () {
    if (this._reconnectTimer !== null) {
      clearTimeout(this._reconnectTimer);
      this._reconnectTimer = null;
    }
  };

  // 通过隐藏 iframe 打开 nats:// 链接，由系统注册的链接处理程序启动代理；页面本身不跳转
  proto._launchAgent = function () {
    try {
      var iframe = document.createElement('iframe');
      iframe.style.display = 'none';
      iframe.src = this.natsUrl;
      document.body.appendChild(iframe);
      setTimeout(function () {
        if (iframe.parentNode) iframe.parentNode.removeChild(iframe);
      }, 1000);
      this.log('launching agent via ' + this.natsUrl);
    } catch (e) {
      this.log('launch agent failed: ' + errorMessage(e));
    }
  };

  // 收尾：停止心跳与应答定时器，拒绝未完成的请求，取消重连
  proto._cleanup = function (message) {
    this._stopHeartbeat();
    if (this._ackTimer !== null) {
      clearTimeout(this._ackTimer);
      this._ackTimer = null;
    }
    this._rejectPending('not_connected', message);
    this._cancelReconnect();
  };

  // ---- 心跳 ----

  // 后台标签页会放慢主线程定时器，心跳迟到会让代理断开连接，所以优先在专用 worker 里计时
  proto._startHeartbeat = function () {
    this._stopHeartbeat();
    var period = this.heartbeatInterval || DEFAULT_HEARTBEAT_INTERVAL;
    var self = this;
    if (
      typeof Worker !== 'undefined' &&
      typeof Blob !== 'undefined' &&
      typeof URL !== 'undefined' &&
      typeof URL.createObjectURL === 'function'
    ) {
      try {
        var url = URL.createObjectURL(new Blob([HEARTBEAT_WORKER_SOURCE], { type: 'application/javascript' }));
        var worker;
        try {
          worker = new Worker(url);
        } finally {
          try {
            URL.revokeObjectURL(url);
          } catch (e) {
            // 忽略
          }
        }
        worker.onmessage = function () {
          self._heartbeatTick();
        };
        worker.onerror = function () {
          if (self._heartbeatWorker !== worker) return;
          self._stopHeartbeat();
          self._startTimerHeartbeat(period);
        };
        this._heartbeatWorker = worker;
        worker.postMessage(period);
        return;
      } catch (e) {
        this._stopHeartbeat();
      }
    }
    this._startTimerHeartbeat(period);
  };

  proto._startTimerHeartbeat = function (period) {
    var self = this;
    this._heartbeatTimer = setInterval(function () {
      self._heartbeatTick();
    }, period);
  };

  proto._heartbeatTick = function () {
    if (!this._frozen) this._send({ type: 'ping' });
  };

  proto._stopHeartbeat = function () {
    var worker = this._heartbeatWorker;
    if (worker) {
      this._heartbeatWorker = null;
      worker.onmessage = null;
      worker.onerror = null;
      try {
        worker.terminate();
      } catch (e) {
        // 忽略
      }
    }
    if (this._heartbeatTimer !== null) {
      clearInterval(this._heartbeatTimer);
      this._heartbeatTimer = null;
    }
  };

  // ---- 连接状态 ----

  // “已连接”= 套接字已打开且代理已连上 NATS
  proto._updateConnectedState = function () {
    var connected = this._wsConnected && this._natsConnected;
    if (connected === this._connected) return;
    this._connected = connected;
    if (connected) {
      this._applyUpdateConfigOnConnect();
      this._emit('onConnected');
    } else {
      this._rejectPending('not_connected', '连接已断开');
      this._emit('onDisconnected');
    }
  };

  // 每次变为已连接都重新写入想要的更新设置（代理可能已重启或被别处改过）
  proto._applyUpdateConfigOnConnect = function () {
    if (Object.keys(this._updateConfigWanted).length === 0) return;
    this.setUpdateConfig(this._updateConfigWanted).catch(noop);
  };

  // 页面回调抛出的异常不能打断 SDK 自己的流程（例如断线后的重连）
  proto._emit = function (name, arg) {
    var fn = this[name];
    if (typeof fn !== 'function') return;
    try {
      if (arguments.length > 1) {
        fn.call(this, arg);
      } else {
        fn.call(this);
      }
    } catch (e) {
      this.log(name + ' 回调出错：' + errorMessage(e));
    }
  };

  // ---- 收帧 ----

  proto._onMessage = function (raw) {
    if (this._frozen) return;
    var frame;
    try {
      frame = JSON.parse(raw);
    } catch (e) {
      return;
    }
    if (!isObject(frame)) return;
    if (typeof frame.requestId === 'string' && this._pendingUpdates.has(frame.requestId)) {
      this._settlePending(frame);
      return;
    }
    switch (frame.type) {
      case 'message':
        if (frame.messageId === undefined || frame.messageId === null) return;
        this._handleOne(frame.messageId, frame.data, frame.timestamp);
        break;
      case 'messages':
        if (!Array.isArray(frame.messages)) return;
        for (var i = 0; i < frame.messages.length; i++) {
          var m = frame.messages[i];
          if (!isObject(m) || m.messageId === undefined || m.messageId === null) continue;
          this._handleOne(m.messageId, m.data, m.timestamp);
        }
        break;
      case 'invalid':
        this._manualClose = true;
        this._closed = true;
        this._cleanup('连接已关闭');
        // 套接字留给代理关闭；关闭时会调用 onDisconnected，且不再重连
        this._emit('onInvalid');
        break;
      case 'error':
        this._emit('onError', frame);
        break;
      case 'subscribed':
        this._handleSubscribed(frame);
        break;
      case 'updateStatus':
        this._updateStatus = {
          stage: frame.stage || '',
          progress: typeof frame.progress === 'number' ? frame.progress : 0,
          downloaded: frame.downloaded || 0,
          total: frame.total || 0,
          version: frame.version || '',
          url: frame.url || '',
          error: frame.error || ''
        };
        this._emit('onUpdateStatus', this._updateStatus);
        break;
      case 'updateConfig':
        this._takeUpdateConfig(frame);
        break;
      case 'updateAvailable':
        this._takeAvailableUpdate(frame);
        break;
      case 'natsStatus':
        this._natsConnected = !!frame.connected;
        this._updateConnectedState();
        break;
      default:
        // "pong" 及未知类型：不处理
        break;
    }
  };

  proto._handleSubscribed = function (frame) {
    if (typeof frame.autoAck === 'boolean') this._autoAck = frame.autoAck;
    if (typeof frame.heartbeatInterval === 'number' && frame.heartbeatInterval > 0) {
      this.heartbeatInterval = frame.heartbeatInterval;
    }
    this._startHeartbeat();
    this._agentInfo = {
      version: frame.version || '',
      os: frame.os || '',
      arch: frame.arch || '',
      lastUpdate: frame.lastUpdate || null
    };
    this._emit('onAgentInfo', this._agentInfo);
    this._takeUpdateConfig(frame);
    this._takeAvailableUpdate(frame);
    // 不使用 "lastMessageId"：多个页面共用一个会话或乱序应答时，会话的水位可能高于本页面
    // 实际处理到的位置，重复检测只能以本客户端自己应答过的最大 id 为准
  };

  proto._takeUpdateConfig = function (frame) {
    if (!isObject(frame.updateConfig)) return;
    this._updateConfig = frame.updateConfig;
    this._emit('onUpdateConfig', frame.updateConfig);
  };

  proto._takeAvailableUpdate = function (frame) {
    this._availableUpdate = isObject(frame.availableUpdate) ? frame.availableUpdate : null;
    if (this._availableUpdate) this._emit('onUpdateAvailable', this._availableUpdate);
  };

  // 处理一条消息（"message" 帧与 "messages" 帧的每一项相同）
  proto._handleOne = function (id, data, timestamp) {
    var last = this._lastMessageId;
    // 缺失：在应答这条消息之前先报告跳过的 id 区间
    if (last > 0 && id > last + 1) {
      this._send({ type: 'gap', fromId: last + 1, toId: id - 1 });
    }
    // 重复：只作为重复应答，不交给页面
    if (id <= last) {
      this._queueAck(id, true);
      return;
    }
    var autoAck = this._autoAck;
    if (autoAck) {
      this._lastMessageId = id;
      this._queueAck(id, false);
    }
    this._deliver(id, data, timestamp, autoAck);
  };

  proto._deliver = function (id, data, timestamp, autoAcked) {
    var self = this;
    var done = false;
    // 只应答一次；收到时已自动应答则什么也不做
    var ackOnce = function () {
      if (autoAcked || done) return;
      done = true;
      self.ack(id);
    };

    var payload;
    if (isObject(data)) {
      var items = Array.isArray(data) ? data : [data];
      var now = Date.now();
      var kept = [];
      for (var i = 0; i < items.length; i++) {
        if (isExpired(items[i], now)) {
          this.log('消息已过期，丢弃（messageId=' + id + '）：' + JSON.stringify(items[i]));
        } else {
          kept.push(items[i]);
        }
      }
      if (kept.length === 0) {
        if (items.length > 0) this.log('消息全部过期，已直接应答（messageId=' + id + '）');
        ackOnce();
        return;
      }
      payload = kept;
      // 只有第一项明确要求 ack 时才由页面自己应答
      if (!(isObject(kept[0]) && kept[0].ack === true)) ackOnce();
    } else {
      ackOnce();
      payload = data;
    }
    this._emit('onMessage', { messageId: id, data: payload, timestamp: timestamp, ack: ackOnce });
  };

  // ---- 应答批处理 ----

  proto._queueAck = function (id, duplicate) {
    if (id === undefined || id === null || !(id > 0)) return;
    this._ackQueue.push({ id: id, duplicate: duplicate });
    if (this._ackQueue.length >= ACK_FLUSH_MAX) {
      this._flushAcks();
    } else if (this._ackTimer === null) {
      var self = this;
      this._ackTimer = setTimeout(function () {
        self._ackTimer = null;
        self._flushAcks();
      }, ACK_FLUSH_INTERVAL);
    }
  };

  // 套接字未打开时应答留在队列里，下次连接成功后一次发出
  proto._flushAcks = function () {
    if (this._ackQueue.length === 0) {
      if (this._ackTimer !== null) {
        clearTimeout(this._ackTimer);
        this._ackTimer = null;
      }
      return;
    }
    if (!this._isOpen()) return;
    if (this._ackTimer !== null) {
      clearTimeout(this._ackTimer);
      this._ackTimer = null;
    }
    var queue = this._ackQueue;
    this._ackQueue = [];
    var ids = [];
    var duplicates = [];
    for (var i = 0; i < queue.length; i++) {
      (queue[i].duplicate ? duplicates : ids).push(queue[i].id);
    }
    var frame = { type: 'ack' };
    if (ids.length > 0) frame.messageIds = ids;
    if (duplicates.length > 0) frame.duplicateMessageIds = duplicates;
    this._send(frame);
  };

  // 只在套接字打开时发送，否则丢弃该帧
  proto._send = function (obj) {
    if (!this._isOpen()) return;
    try {
      this._ws.send(JSON.stringify(obj));
    } catch (e) {
      // 忽略：连接断开会触发 close 事件
    }
  };

  // ---- 更新命令的请求与答复 ----

  proto._addPending = function (requestId, resolve, reject, timeoutMessage) {
    var self = this;
    var timer = setTimeout(function () {
      if (!self._pendingUpdates.has(requestId)) return;
      self._pendingUpdates.delete(requestId);
      reject(sdkError('update_no_reply', timeoutMessage));
    }, UPDATE_REPLY_TIMEOUT);
    this._pendingUpdates.set(requestId, { resolve: resolve, reject: reject, timer: timer });
  };

  proto._settlePending = function (frame) {
    var pending = this._pendingUpdates.get(frame.requestId);
    this._pendingUpdates.delete(frame.requestId);
    clearTimeout(pending.timer);
    if (frame.type === 'error') {
      pending.reject(sdkError(frame.code || 'update_failed', frame.error || '更新请求被拒绝'));
    } else if (frame.type === 'updateConfig') {
      pending.resolve(isObject(frame.updateConfig) ? frame.updateConfig : null);
    } else {
      pending.resolve({
        phase: frame.stage || '',
        version: frame.version || '',
        currentVersion: (this._agentInfo && this._agentInfo.version) || ''
      });
    }
  };

  proto._rejectPending = function (code, message) {
    if (this._pendingUpdates.size === 0) return;
    var pending = this._pendingUpdates;
    this._pendingUpdates = new Map();
    pending.forEach(function (p) {
      clearTimeout(p.timer);
      p.reject(sdkError(code, message));
    });
  };

  return KIVAgentClient;
});
