/**
 * KIV 本地消息代理 浏览器 SDK 的类型声明（与 nats-agent-sdk.js 描述同一套公开接口，修改时须同步）。
 *
 * 用法：
 * 1. 作为模块导入（需开启 allowSyntheticDefaultImports 或 esModuleInterop），导入路径不带 ".js" 扩展名：
 *      import KIVAgentClient from './nats-agent-sdk';
 *      const client = new KIVAgentClient({ wsUrl: 'ws://127.0.0.1:8865/ws', sessionId: 'abc' });
 * 2. 以 <script src="http://127.0.0.1:8865/nats-agent-sdk.js"> 引入时使用全局的 KIVAgentClient，
 *    类型经命名空间导出获得：
 *      /// <reference path="./nats-agent-sdk.d.ts" />
 *      const client = new KIVAgentClient({ ... });
 *      const opts: KIVAgentClient.Options = { ... };
 */

export = KIVAgentClient;
export as namespace KIVAgentClient;

/**
 * 一个会话的客户端：连接本机代理、心跳、自动重连、批量应答、缺失与重复检测、更新命令。
 * 投递语义为“至少一次”，重复消息按消息 id 去除；只有 close() 结束订阅。
 */
declare class KIVAgentClient {
  constructor(options: KIVAgentClient.Options);

  /** 代理的 WebSocket 地址，connect() 之前可修改。 */
  wsUrl: string;
  /** 要订阅的会话 id，connect() 之前可修改。 */
  sessionId: string;
  /** 心跳周期（毫秒）；收到代理的 "subscribed" 帧后改用代理给出的值。 */
  heartbeatInterval: number;
  /** 首次连接失败时用来启动代理的 nats:// 链接。 */
  natsUrl: string | null;
  /** 接收日志行的函数。 */
  log: (line: string) => void;

  /** 收到交给页面的消息。 */
  onMessage: ((msg: KIVAgentClient.IncomingMessage) => void) | null;
  /** 代理报告会话已失效；客户端就此停止，不再重连。 */
  onInvalid: (() => void) | null;
  /** 代理发来的、不属于任何待答请求的 "error" 帧。 */
  onError: ((frame: KIVAgentClient.ServerErrorFrame) => void) | null;
  /** 套接字已打开且代理已连上 NATS。 */
  onConnected: (() => void) | null;
  /** 上述两者之一不再成立。 */
  onDisconnected: (() => void) | null;
  /** 每个 "subscribed" 帧带来的代理信息。 */
  onAgentInfo: ((info: KIVAgentClient.AgentInfo) => void) | null;
  /** 安装进度（不属于任何待答请求的 "updateStatus" 帧）。 */
  onUpdateStatus: ((status: KIVAgentClient.UpdateStatus) => void) | null;
  /** 代理发现了新版本但没有安装。 */
  onUpdateAvailable: ((update: KIVAgentClient.AvailableUpdate) => void) | null;
  /** 代理当前的更新设置（握手时及每次修改后）。 */
  onUpdateConfig: ((config: KIVAgentClient.UpdateConfig) => void) | null;

  /** 建立连接（自动重连始终开启）；已有的连接先关闭。 */
  connect(): void;
  /** 应答一条消息：本客户端已应答的最大 id 随之提高，并把 id 放入应答队列。 */
  ack(messageId: number): void;
  /** 是否在收到消息时自动应答。 */
  isAutoAck(): boolean;
  /** 设置自动应答，直到下一个 "subscribed" 帧（代理的设置优先）。 */
  setAutoAck(enabled: boolean): void;
  /** 测试用“冻结”：忽略所有收到的帧（不回调、不应答）并停止心跳；解冻后恢复心跳。 */
  setFrozen(enabled: boolean): void;
  isFrozen(): boolean;
  /** 代理信息，尚未收到时为 null。 */
  getAgentInfo(): KIVAgentClient.AgentInfo | null;
  /** 最近一次安装进度，没有时为 null。 */
  getUpdateStatus(): KIVAgentClient.UpdateStatus | null;
  /**
   * 请求代理安装指定版本（force 始终为 true）。
   * 失败时 Promise 以 SDKError 拒绝：invalid_params、not_connected、update_no_reply（6 秒无答复）或代理给出的错误码。
   */
  notifyUpdate(info: KIVAgentClient.UpdateRequest): Promise<KIVAgentClient.UpdateAccepted>;
  /** 同 notifyUpdate。 */
  update(opts: KIVAgentClient.UpdateRequest): Promise<KIVAgentClient.UpdateAccepted>;
  /**
   * 把更新设置写入代理；这些设置在每次重新连上后会再次写入。
   * 成功时得到代理生效的设置；失败时以 SDKError 拒绝（not_connected、update_no_reply 或代理给出的错误码）。
   */
  setUpdateConfig(cfg: KIVAgentClient.UpdateConfigInput): Promise<KIVAgentClient.UpdateConfig | null>;
  /** 代理的更新设置，尚未收到时为 null。 */
  getUpdateConfig(): KIVAgentClient.UpdateConfig | null;
  /** 代理发现但未安装的版本，没有时为 null。 */
  getAvailableUpdate(): KIVAgentClient.AvailableUpdate | null;
  /** 注销：结束订阅，不再重连。 */
  close(): void;
  /** 测试用：关闭套接字，客户端随后自动重连。 */
  disconnect(): void;
  /** 测试用：停止心跳，直到下次连接成功、收到 "subscribed" 帧或解冻。 */
  pauseHeartbeat(): void;
}

declare namespace KIVAgentClient {
  /** 构造选项；wsUrl 与 sessionId 必填。 */
  interface Options {
    /** 代理的 WebSocket 地址，如 "ws://127.0.0.1:8865/ws"。 */
    wsUrl: string;
    /** 要订阅的会话 id。 */
    sessionId: string;
    onMessage?: (msg: IncomingMessage) => void;
    onInvalid?: () => void;
    onError?: (frame: ServerErrorFrame) => void;
    onConnected?: () => void;
    onDisconnected?: () => void;
    onAgentInfo?: (info: AgentInfo) => void;
    onUpdateStatus?: (status: UpdateStatus) => void;
    onUpdateAvailable?: (update: AvailableUpdate) => void;
    onUpdateConfig?: (config: UpdateConfig) => void;
    /** 代理给出自己的周期之前使用的心跳周期（毫秒），默认 25000。 */
    heartbeatInterval?: number;
    /** 首次连接失败时通过已注册的链接处理程序启动代理的 nats:// 链接。 */
    natsUrl?: string;
    /** 接收日志行的函数。 */
    logger?: (line: string) => void;
    /** 收到即应答，默认 true；代理的 "subscribed" 帧会覆盖它。 */
    autoAck?: boolean;
    /** 首次重连延迟（毫秒），默认 1000。 */
    reconnectInterval?: number;
    /** 重连延迟上限（毫秒），默认 30000。 */
    maxReconnectInterval?: number;
    /** 连上后写入代理的更新站点地址；给出空串则写入空地址。 */
    updateUrl?: string | null;
    /** 代理在更新站点上的应用 id；不给出时保持代理自己的设置。 */
    updateAppId?: string;
    /** 检查周期（分钟），限制在 1–1440，非法值按 5。 */
    updateIntervalMinutes?: number;
    /** 是否接受预览版；仅为布尔值时写入。 */
    updatePrerelease?: boolean;
    /** 代理是否自行安装发现的新版本；仅为布尔值时写入。 */
    updateAutoUpdate?: boolean;
  }

  /** 交给页面的一条消息。 */
  interface IncomingMessage {
    messageId: number;
    /** 业务消息列表（对象也整理成一项的列表，已去掉过期项），或原样的字符串等其他值。 */
    data: BusinessMessage[] | string | number | boolean | null;
    /** 代理保存消息的时间（Unix 毫秒）。 */
    timestamp?: number;
    /** 应答这条消息；只在关闭自动应答且第一项 ack 为 true 时需要由页面调用，重复调用无效。 */
    ack: () => void;
  }

  /** data 中一项的常见形式；其他键原样保留。 */
  interface BusinessMessage {
    /** 为 true 且关闭自动应答时，由页面调用 msg.ack() 应答。 */
    ack?: boolean;
    appCode?: string;
    content?: unknown;
    tags?: unknown;
    /** 有效期（毫秒），-1 表示永不过期；与 timestamp 一起决定是否过期。 */
    timeToLive?: number;
    /** 业务时间（Unix 毫秒）。 */
    timestamp?: number;
    topic?: string;
    [key: string]: unknown;
  }

  /** 代理信息。 */
  interface AgentInfo {
    version: string;
    os: string;
    arch: string;
    lastUpdate: LastUpdateResult | null;
  }

  /** 上一次安装的结果。 */
  interface LastUpdateResult {
    stage: 'completed' | 'failed';
    version?: string;
    actualVersion?: string;
    error?: string;
    /** Unix 毫秒。 */
    at?: number;
  }

  /** 安装进度。 */
  interface UpdateStatus {
    stage: string;
    /** 百分比；-1 表示总大小未知。 */
    progress: number;
    downloaded: number;
    total: number;
    version: string;
    url: string;
    error: string;
  }

  /** 代理生效的更新设置。 */
  interface UpdateConfig {
    url: string;
    appId: string;
    intervalMinutes: number;
    prerelease: boolean;
    autoUpdate: boolean;
  }

  /** 要写入的更新设置，只写给出的键。 */
  interface UpdateConfigInput {
    url?: string | null;
    appId?: string | null;
    intervalMinutes?: number;
    prerelease?: boolean;
    autoUpdate?: boolean;
  }

  /** 安装请求。 */
  interface UpdateRequest {
    version: string;
    url: string;
    sha256?: string;
    os?: string;
    arch?: string;
  }

  /** 代理接受安装请求后的答复。 */
  interface UpdateAccepted {
    phase: string;
    version: string;
    currentVersion: string;
  }

  /** 代理发现但未安装的版本。 */
  interface AvailableUpdate {
    version: string;
    url: string;
    sha256?: string;
    notes?: string;
    size?: number;
  }

  /** SDK 拒绝 Promise 时的错误：invalid_params、not_connected、update_no_reply、update_failed 或代理给出的错误码。 */
  interface SDKError extends Error {
    code: string;
  }

  /** 代理的 "error" 帧。 */
  interface ServerErrorFrame {
    type: 'error';
    error?: string;
    code?: string;
    requestId?: string;
  }
}
