// The hub's connection machinery: the upgrade on /ws, the handshake, replay, the
// switch to streaming, the reader and writer of each connection, and its close.
#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "base/thread_name.h"
#include "buildinfo/buildinfo.h"
#include "platform/resources.h"
#include "sessionid/sessionid.h"
#include "wsproxy/conn.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto kPingPeriod = 30s;
// Applies to a single frame or ping, not to the whole queue; ArmWriteDeadline starts it anew for
// each.
constexpr auto kWriteDeadline = 10s;
constexpr auto kDrainPoll = 20ms;
constexpr size_t kWsBufferBytes = 4096;
// A read buffer that grew past this for a large frame is freed after it.
constexpr size_t kKeptReadBufferBytes = 64 << 10;
// A connection that queued or read this much hands memory back to the system when
// it ends.
constexpr size_t kLargeConnectionBytes = 1 << 20;
// What a stored row costs beyond its text in a replay page (ids, session, frame).
constexpr size_t kMessageOverhead = 256;
// Large connections that end within this delay share one release.
constexpr auto kReleaseDelay = 1s;

// The pools' threads take their names from the first of the hub's tasks they run;
// Asio starts them before anything here could name them.
std::function<void()> Named(const char* name, std::function<void()> fn) {
  return [name, fn = std::move(fn)] {
    // One flag per thread, shared by all tasks wrapped here, so the name is set only once on each
    // thread.
    thread_local bool named = false;
    if (!named) {
      base::SetThreadName(name);
      named = true;
    }
    fn();
  };
}

}  // namespace

// ---------------------------------------------------------------------------------
// Free helpers

base::Result<void> SessionManager::CheckSessionID(std::string_view session) {
  return sessionid::ValidateSessionID(session);
}

// Never fails: "" and "abc" give 0, "+5" gives 5, "-5" gives 0, and a number beyond 64 bits gives
// the largest int64_t.
int64_t ParseSinceID(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  std::string_view digits = text;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without this check from_chars would stop at the first other character and read "12x" as 12.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  if (negative) return 0;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return 0;
  return value;
}

// The first occurrence of each parameter wins. The flags record that it was seen, so an empty
// first sessionId is not replaced by a later one.
std::optional<WSTarget> ParseWSTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url || url->path() != "/ws") return std::nullopt;
  WSTarget out;
  bool have_session = false, have_since = false;
  // The option decodes a plus sign as a space, so a literal plus in a value must arrive
  // percent-encoded.
  for (auto p : url->params(boost::urls::encoding_opts(true))) {
    if (!have_session && p.key == "sessionId") {
      out.session = p.value;
      have_session = true;
    } else if (!have_since && p.key == "sinceId") {
      out.since = p.value;
      have_since = true;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Hub

std::shared_ptr<Hub> NewHub(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<MessageStore> store,
                            std::shared_ptr<SessionManager> manager, std::shared_ptr<logging::Logger> logger,
                            std::shared_ptr<const base::Clock> clock) {
  // The hub has to be owned by a shared_ptr, since its handler and queued tasks call
  // shared_from_this. A missing logger or clock is replaced in the constructor, so the other
  // methods need not test for them.
  return std::shared_ptr<Hub>(
      new Hub(std::move(cfg), std::move(store), std::move(manager), std::move(logger), std::move(clock)));
}

Hub::Hub(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<MessageStore> store,
         std::shared_ptr<SessionManager> manager, std::shared_ptr<logging::Logger> logger,
         std::shared_ptr<const base::Clock> clock)
    : cfg_(std::move(cfg)),
      store_(std::move(store)),
      manager_(std::move(manager)),
      logger_(logger ? std::move(logger) : logging::Discard()),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

// stop() drops tasks that have not started, whereas Close lets them run. The joins make sure that
// no pool thread still uses the members when they are destroyed.
Hub::~Hub() {
  nats_workers_.stop();
  nats_workers_.join();
  workers_.stop();
  workers_.join();
}

httpserver::Handler Hub::Handler() {
  // The handler holds a reference and so keeps the hub alive as long as it exists itself.
  return [self = shared_from_this()](std::shared_ptr<httpserver::Exchange> ex) { self->serveWS(ex); };
}

// A session has an entry only while its set is not empty, because removal erases an emptied set;
// the keys therefore are the online sessions.
std::vector<std::string> Hub::OnlineSessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(session_conns_.size());
  for (const auto& [session, set] : session_conns_) out.push_back(session);
  return out;
}

void Hub::SetNatsConnected(bool connected) {
  // Stored before the broadcast, as natsStatusMsg reads this flag to build the frame.
  nats_connected_.store(connected);
  broadcast(natsStatusMsg());
}

void Hub::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    // OnAccepted tests closed_ and inserts under the same lock, so a new connection is either in
    // this copy or sees the flag and closes itself.
    std::unique_lock lock(mu_);
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  // Done on the copy without mu_, because close() calls RemoveConn, which takes that lock.
  for (const auto& c : conns) c->close(CloseKind::kShutdown);
  {
    // RunBlocking, RunNats and ReportAlive test the flag and post while holding this lock, so no
    // task of theirs can slip in after it is set.
    std::lock_guard lock(workers_mu_);
    workers_closed_ = true;
    // The join below need not wait for it.
    release_timer_.cancel();
  }
  // Work already queued finishes (it finds its connections closed); nothing new is
  // accepted, so the joins end.
  nats_workers_.join();
  workers_.join();
  // Cleared only after the joins, when no handshake task is left that could register a session
  // again.
  std::unique_lock lock(mu_);
  conns_.clear();
  session_conns_.clear();
}

// Returns false once the hub is closing; the task is then destroyed without having run.
bool Hub::RunBlocking(std::function<void()> fn) {
  std::lock_guard lock(workers_mu_);
  if (workers_closed_) return false;
  asio::post(workers_, Named("kiv-hub-store", std::move(fn)));
  return true;
}

// A pool of its own, so a call that waits for the NATS server does not occupy a store worker.
void Hub::RunNats(std::function<void()> fn) {
  std::lock_guard lock(workers_mu_);
  if (workers_closed_) return;
  asio::post(nats_workers_, Named("kiv-hub-nats", std::move(fn)));
}

// Merges repeated reports: while a session's task is waiting in the pool, its name sits in
// alive_pending_, the insert fails and the call returns.
void Hub::ReportAlive(const std::string& session) {
  std::lock_guard lock(workers_mu_);
  if (workers_closed_ || !alive_pending_.insert(session).second) return;
  asio::post(nats_workers_, Named("kiv-hub-nats", [self = shared_from_this(), session] {
               {
                 // The name is taken out before the report is made, so a call that arrives during
                 // the report queues a new one instead of being lost. The lock ends with this
                 // block and is not held while the manager works.
                 std::lock_guard l(self->workers_mu_);
                 self->alive_pending_.erase(session);
               }
               self->manager_->ReportAlive(session);
             }));
}

// Read again for every wait, so a changed setting takes effect with the next read.
// HeartbeatIntervalMillis uses the same fallback of 30 and tells pages a third of this time; the
// two have to agree.
std::chrono::seconds Hub::readTimeout() const {
  int32_t s = cfg_->Read([](const config::Config& c) { return c.wsReadTimeoutSeconds; });
  return std::chrono::seconds(s > 0 ? s : 30);
}

void Hub::serveWS(const std::shared_ptr<httpserver::Exchange>& ex) {
  const httpserver::Request& req = ex->CurrentRequest();
  // A refused upgrade ends the connection: the client wanted a WebSocket, not more
  // requests on it.
  auto refuse = [&](httpserver::Response res) {
    res.keep_alive(false);
    ex->Respond(std::move(res));
  };
  const uint16_t port = static_cast<uint16_t>(cfg_->Read([](const config::Config& c) { return c.port; }));
  // The Host header is checked before anything in the target is used.
  if (!httpserver::HostAllowed(req[http::field::host], port)) {
    refuse(httpserver::ForbiddenHostResponse(req));
    return;
  }
  auto params = ParseWSTarget(req.target());
  if (!params) {
    refuse(httpserver::MakeResponse(req, http::status::not_found, "404 page not found\n"));
    return;
  }
  std::string session = std::move(params->session);
  if (session.empty()) {
    refuse(httpserver::MakeResponse(req, http::status::bad_request, "缺少 sessionId 参数\n"));
    return;
  }
  if (auto r = manager_->CheckSessionID(session); !r) {
    refuse(httpserver::MakeResponse(req, http::status::bad_request, r.error().Text() + "\n"));
    return;
  }
  {
    // An early answer only: the hub may close right after this lock is released, which is why
    // OnAccepted tests again.
    std::shared_lock lock(mu_);
    if (closed_) {
      refuse(httpserver::MakeResponse(req, http::status::service_unavailable, "服务正在关闭"));
      return;
    }
  }
  const int64_t since_id = ParseSinceID(params->since);
  // Copied into a string, since the connection keeps it beyond the request.
  std::string origin(req[http::field::origin]);

  httpserver::ConnectionToken token;
  // Takes the socket out of the HTTP exchange. Every check that answers with a status must stand
  // above this line, because `refuse` responds through the exchange.
  beast::tcp_stream stream = ex->TakeStream(nullptr, &token);
  std::shared_ptr<Conn> conn;
  try {
    // The connection sees the hub only as its host, and keeps it alive.
    std::shared_ptr<ConnHost> host(shared_from_this(), this);
    conn = std::make_shared<Conn>(std::move(host), std::move(stream), std::move(token), session, std::move(origin));
  } catch (const std::exception& e) {
    // An exception from the I/O library here ended the process once (timers that
    // needed a descriptor); now only this page ends, and it reconnects later.
    logger_->Warn("创建 WS 连接失败", {{"session", session}, {"error", e.what()}});
    return;
  }
  // Capturing ex keeps the exchange, and with it the request being answered, until the upgrade has
  // finished.
  conn->Accept(req, [self = shared_from_this(), conn, ex, since_id](bool ok) {
    // A failed upgrade has been answered by the WebSocket library.
    if (ok) self->OnAccepted(conn, since_id);
  });
}

void Hub::OnAccepted(const std::shared_ptr<Conn>& conn, int64_t since_id) {
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      // close() takes mu_ again through RemoveConn, so the lock must be released first.
      lock.unlock();
      conn->close(CloseKind::kShutdown);
      return;
    }
    conns_.insert(conn);
  }
  logger_->Debug("收到 WS 连接，握手即订阅", {{"session", conn->sessionID()}, {"sinceId", since_id}});
  // Arms the pings before the handshake, which may take a while on the NATS server.
  conn->StartWriter();
  // The handshake subscribes the session, which talks to the NATS server.
  RunNats([self = shared_from_this(), conn, since_id] {
    // Without a start id the handshake has failed and nothing is replayed. The replay moves to the
    // store workers, since it waits for the store rather than for NATS.
    if (auto start = self->onConnOpen(conn, since_id)) {
      self->RunBlocking([conn, start = *start] { conn->replay(start); });
    }
    // Started after the handshake, so the page's frames are handled only once the session has been
    // set up. After a failed handshake it starts too, which lets the connection notice that the
    // page has gone before the delayed close.
    conn->StartReader();
  });
}

std::optional<int64_t> Hub::onConnOpen(const std::shared_ptr<Conn>& conn, int64_t since_id) {
  const std::string& session = conn->sessionID();
  // Registration comes before the subscription and the replay, so live frames that arrive
  // meanwhile are kept in the connection's handshake buffer. Nothing is done for a connection that
  // has already closed.
  if (!addSessionConn(session, conn)) return std::nullopt;

  if (auto r = manager_->Subscribe(session); !r) {
    removeSessionConn(session, conn);
    logger_->Warn("订阅失败", {{"session", session}, {"error", r.error()}});
    conn->sendMsg(SubscribeFailedMsg(session, r.error()));
    // The delay gives the writer time to send the error frame; an immediate close would clear the
    // queue.
    conn->CloseAfter(150ms, CloseKind::kAbnormal);
    return std::nullopt;
  }
  logger_->Debug("已确保会话订阅", {{"session", session}});

  // What the session's pages acknowledged just before goes in first.
  SettleMarks(session);
  // Stays 0 if the read below fails, so the replay then starts at the id the page asked for.
  int64_t watermark = 0;
  if (auto wm = store_->GetDeliveredID(session); wm) {
    watermark = *wm;
  } else {
    logger_->Warn("读取重放水位失败", {{"session", session}, {"error", wm.error()}});
  }
  // The later position wins: a page at 40 with a watermark of 55 starts after 55, a page at 70
  // starts after 70.
  const int64_t start_id = std::max(since_id, watermark);

  // These go through sendMsg, past the handshake buffer, and the replay is queued only after this
  // method returns. The page therefore sees "subscribed" before any message.
  conn->sendMsg(SubscribedMsg(session, start_id));
  conn->sendMsg(natsStatusMsg());
  ReportAlive(session);
  logger_->Info("订阅完成，开始补发历史", {{"session", session}, {"watermark", start_id}});
  return start_id;
}

void Hub::OnSubscribeFailed(const std::string& session, const base::Error& error) {
  // Taking the connections out of the map makes a second report for the same session a no-op. It
  // also means that their later close finds no entry, so it does not report the session offline.
  std::vector<std::shared_ptr<Conn>> conns = TakeSessionConns(session);
  if (conns.empty()) return;
  logger_->Warn("订阅失败", {{"session", session}, {"error", error}});
  // Encoded once and shared by all of the session's connections.
  FramePtr frame = SubscribeFailedMsg(session, error);
  for (const auto& c : conns) {
    c->sendMsg(frame);
    c->CloseAfter(150ms, CloseKind::kAbnormal);
  }
}

FramePtr Hub::SubscribeFailedMsg(const std::string& session, const base::Error& error) {
  ServerMessage m;
  m.type = "error";
  m.session_id = session;
  m.code = kCodeSubscribeFailed;
  m.error = error.Text();
  return MakeFrame(std::move(m));
}

FramePtr Hub::SubscribedMsg(const std::string& session, int64_t start_id) const {
  // One Read call takes all three, so they come from the same state of the configuration.
  auto [read_timeout, auto_ack, update] = cfg_->Read([](const config::Config& c) {
    return std::tuple(c.wsReadTimeoutSeconds, c.autoAck, UpdateConfigFrom(c));
  });
  ServerMessage m;
  m.type = "subscribed";
  m.session_id = session;
  m.last_message_id = start_id;
  m.heartbeat_interval = HeartbeatIntervalMillis(read_timeout);
  m.auto_ack = auto_ack;
  m.version = buildinfo::Version;
  m.os = buildinfo::OS;
  m.arch = buildinfo::Arch;
  m.update_config = std::move(update);
  // Without an updater, neither the last update nor an available one appears in the frame.
  if (auto u = updaterRef()) {
    if (auto last = u->LastUpdate()) m.last_update = updater::ToJSON(*last);
    if (auto avail = u->PendingAvailable()) m.available_update = availableToPayload(*avail);
  }
  return MakeFrame(std::move(m));
}

FramePtr Hub::natsStatusMsg() const {
  ServerMessage m;
  m.type = "natsStatus";
  m.connected = nats_connected_.load();
  return MakeFrame(std::move(m));
}

bool Hub::addSessionConn(const std::string& session, const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(mu_);
  // close() marks the connection done before it takes this lock, so a connection
  // that closed meanwhile is never added back.
  if (conn->Closed()) return false;
  session_conns_[session].insert(conn);
  return true;
}

// Removes only the session entry. The connection stays in conns_, so Close still reaches it.
void Hub::removeSessionConn(const std::string& session, const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(mu_);
  auto it = session_conns_.find(session);
  if (it == session_conns_.end()) return;
  it->second.erase(conn);
  if (it->second.empty()) session_conns_.erase(it);
}

// True only when this call removed the session's last connection: with two open, the first close
// gets false and the second true. A connection whose session entry is already gone gets false as
// well.
bool Hub::RemoveConn(const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(mu_);
  conns_.erase(conn);
  auto it = session_conns_.find(conn->sessionID());
  if (it == session_conns_.end() || it->second.erase(conn) == 0) return false;
  if (!it->second.empty()) return false;
  session_conns_.erase(it);
  return true;
}

std::vector<std::shared_ptr<Conn>> Hub::TakeSessionConns(const std::string& session) {
  std::unique_lock lock(mu_);
  auto it = session_conns_.find(session);
  if (it == session_conns_.end()) return {};
  std::vector<std::shared_ptr<Conn>> out(it->second.begin(), it->second.end());
  session_conns_.erase(it);
  return out;
}

// Returns a copy so that callers can send without holding mu_; a full queue makes the connection
// close, which needs that lock exclusively.
std::vector<std::shared_ptr<Conn>> Hub::sessionSnapshot(const std::string& session) const {
  std::shared_lock lock(mu_);
  auto it = session_conns_.find(session);
  if (it == session_conns_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void Hub::ReportOffline(const std::string& session) {
  // Passed to the NATS pool because close() can run on an I/O thread, which must not wait for the
  // manager.
  RunNats([self = shared_from_this(), session] { self->manager_->ReportOffline(session); });
}

base::Result<std::vector<store::Message>> Hub::ListSince(const std::string& session, int64_t after_id, int limit) {
  return store_->ListSince(session, after_id, limit);
}

void Hub::incWSDisconnects() {
  // Captures just the store, not the hub. A failed increment is ignored, as the close does not
  // depend on it.
  RunBlocking([store = store_] { (void)store->IncrementCounter(store::kCounterWsDisconnects); });
}

int Hub::ReplayPageRows() const {
  // The fixed overhead keeps the divisor above zero even before an average is known.
  const size_t per_row = message_bytes_.load(std::memory_order_relaxed) + kMessageOverhead;
  // At least one row, so a replay advances however large the messages are, and at most
  // kReplayPageSize.
  return static_cast<int>(std::clamp<size_t>(kReplayPageBytes / per_row, 1, kReplayPageSize));
}

void Hub::NoteMessageBytes(size_t average) {
  // Updates may race and one of them be lost; an estimate is all it needs to be.
  const size_t old = message_bytes_.load(std::memory_order_relaxed);
  // A moving average in which the newest page counts a quarter: 1000 followed by 2000 gives 1250.
  // The first sample is taken as it is.
  message_bytes_.store(old == 0 ? average : (old * 3 + average) / 4, std::memory_order_relaxed);
}

void Hub::ReleaseMemorySoon() {
  // The flag stays set while a release is pending, so further calls add nothing.
  if (release_pending_.exchange(true)) return;
  // Close cancels the timer under this lock after setting workers_closed_, so the timer cannot be
  // armed after that cancel.
  std::lock_guard lock(workers_mu_);
  if (workers_closed_) return;
  release_timer_.expires_after(kReleaseDelay);
  release_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) platform::ReleaseFreeMemory();
    self->release_pending_ = false;
  });
}

// ---------------------------------------------------------------------------------
// Conn

Conn::Conn(std::shared_ptr<ConnHost> hub, beast::tcp_stream stream, httpserver::ConnectionToken token,
           std::string session_id, std::string origin)
    : hub_(std::move(hub)),
      ws_(std::move(stream)),
      token_(std::move(token)),
      session_id_(std::move(session_id)),
      origin_(std::move(origin)),
      ping_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()),
      read_timer_(ws_.get_executor()),
      close_timer_(ws_.get_executor()),
      drain_timer_(hub_->WorkerExecutor()) {}

Conn::~Conn() {
  // The buffers are members and are freed only after this body, so the release has to come later;
  // the hub's timer provides the delay.
  if (large_) hub_->ReleaseMemorySoon();
}

void Conn::Accept(const httpserver::Request& req, std::function<void(bool)> on_done) {
  // Deadlines are the connection's own: read time-out, write deadline, pings.
  beast::get_lowest_layer(ws_).expires_never();
  // A larger message makes the read fail, and OnRead then closes the connection.
  ws_.read_message_max(Hub::kReadLimit);
  ws_.write_buffer_bytes(kWsBufferBytes);
  // Each message goes out as a single WebSocket frame instead of being split by the library.
  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.async_accept(req, [self = shared_from_this(), on_done = std::move(on_done)](beast::error_code ec) {
    // A failed upgrade leaves no reader or writer that would close the socket, so it is closed
    // here; on_done is told in both cases.
    if (ec) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    }
    on_done(!ec);
  });
}

size_t Conn::Queued() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

// Entry for live frames. Until beginStreaming they wait in buffer_, because the replay must reach
// the page first; afterwards they go straight to the send queue. Both the number of frames and
// their bytes are bounded.
void Conn::enqueue(const FramePtr& frame) {
  if (done_) return;
  {
    std::unique_lock lock(mu_);
    if (!streaming_) {
      const size_t bytes = frame && frame->bytes ? frame->bytes->size() : 0;
      if (buffer_.size() < Hub::kHandshakeBufferSize && buffer_bytes_ + bytes <= Hub::kHandshakeBufferBytes) {
        buffer_.push_back(frame);
        buffer_bytes_ += bytes;
        if (buffer_bytes_ >= kLargeConnectionBytes) large_ = true;
        return;
      }
      // Released before close(), which calls into the hub and takes its lock.
      lock.unlock();
      hub_->logger()->Warn("握手期缓冲已满，断开连接触发重连补发", {{"session", session_id_}});
      close(CloseKind::kAbnormal);
      return;
    }
  }
  sendMsg(frame);
}

// Can be called from any thread: it only touches the queue under its lock and leaves the writing
// to the connection's executor.
void Conn::sendMsg(const FramePtr& frame) {
  if (!frame || !frame->bytes || done_) return;
  bool kick = false;
  size_t depth = 0, depth_bytes = 0;
  const size_t bytes = frame->bytes->size();
  {
    std::lock_guard lock(queue_mu_);
    // A frame larger than the whole bound still goes to an empty queue.
    if (queue_.size() >= Hub::kSendQueueSize ||
        (!queue_.empty() && queue_bytes_ + bytes > Hub::kSendQueueBytes)) {
      // A depth above zero doubles as the sign that the frame was refused; logging and closing
      // then happen outside the lock.
      depth = queue_.size();
      depth_bytes = queue_bytes_;
    } else {
      queue_.push_back(frame->bytes);
      queue_bytes_ += bytes;
      if (queue_bytes_ >= kLargeConnectionBytes) large_ = true;
      // Only the first frame after the queue ran dry posts a WriteNext. Later ones are picked up
      // by the chain from OnWritten, so a burst of 100 frames needs one post.
      kick = !kick_pending_;
      kick_pending_ = true;
    }
  }
  if (depth > 0) {
    if (done_) return;
    hub_->logger()->Warn("发送队列已满，断开连接触发重连补发",
                        {{"session", session_id_}, {"queue", depth}, {"bytes", depth_bytes}});
    close(CloseKind::kAbnormal);
    return;
  }
  if (kick) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
}

void Conn::close(CloseKind kind) {
  // The first caller wins, and its kind decides what is counted and reported; later calls do
  // nothing.
  if (close_once_.exchange(true)) return;
  if (kind == CloseKind::kAbnormal) hub_->incWSDisconnects();
  // Must be set before RemoveConn below: addSessionConn tests it under the hub's lock and could
  // otherwise register a closed connection.
  done_ = true;
  // Posted, because close() runs on various threads while the socket and its timers belong to the
  // executor. It also means that a caller holding mu_ does not lock it twice, as ShutdownSocket
  // takes it.
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ShutdownSocket(); });
  const bool last = hub_->RemoveConn(shared_from_this());
  if (kind == CloseKind::kShutdown) return;
  // The session goes offline only with its last connection, and only if that one was lost rather
  // than closed normally.
  if (kind == CloseKind::kAbnormal && last) {
    hub_->ReportOffline(session_id_);
  }
  hub_->logger()->Info("WS 连接已关闭", {{"session", session_id_}, {"正常关闭", kind == CloseKind::kNormal}});
}

void Conn::CloseAfter(std::chrono::milliseconds delay, CloseKind kind) {
  // The timer is set on the connection's executor. If the connection closes earlier,
  // ShutdownSocket cancels it, and a handler that still runs finds close() already done.
  asio::post(ws_.get_executor(), [self = shared_from_this(), delay, kind] {
    self->close_timer_.expires_after(delay);
    self->close_timer_.async_wait([self, kind](beast::error_code ec) {
      if (!ec) self->close(kind);
    });
  });
}

// Writer -----------------------------------------------------------------------

void Conn::StartWriter() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ArmPing(); });
}

void Conn::ArmPing() {
  if (writer_ended_) return;
  ping_timer_.expires_after(kPingPeriod);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->writer_ended_) return;
    // Only marks the ping as due, since WriteNext allows one operation at a time; a ping that
    // falls into a running write goes out when that write ends.
    self->ping_due_ = true;
    self->WriteNext();
    self->ArmPing();
  });
}

// Starts the next write unless one is running. It runs on the executor, so writing_ and ping_due_
// need no lock. A due ping goes ahead of queued frames, so a long queue cannot hold it back.
void Conn::WriteNext() {
  if (writing_ || writer_ended_) return;
  if (ping_due_) {
    ping_due_ = false;
    writing_ = true;
    ArmWriteDeadline();
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) { self->OnWritten(ec); });
    return;
  }
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.empty()) {
      // Cleared under the same lock as the test for an empty queue. Outside it, a frame added in
      // between would see the flag still set and wait without a WriteNext.
      kick_pending_ = false;
      return;
    }
    bytes = std::move(queue_.front());
    queue_.pop_front();
    // The bytes leave the count when the write starts, so the frame being written counts neither
    // towards the queue's bound nor in Drained.
    queue_bytes_ -= bytes->size();
  }
  writing_ = true;
  ArmWriteDeadline();
  // The handler holds `bytes` because the buffer only points at the text, which must live until
  // the write has finished.
  ws_.async_write(asio::buffer(*bytes), [self = shared_from_this(), bytes](beast::error_code ec, size_t) {
    self->OnWritten(ec);
  });
}

void Conn::ArmWriteDeadline() {
  // Cancelling cannot recall a handler that is already queued. If write 5 ends just then,
  // OnWritten raises the number to 6 and the late handler does nothing.
  const uint64_t gen = ++write_gen_;
  write_timer_.expires_after(kWriteDeadline);
  write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->write_gen_ || !self->writing_) return;
    // The page does not take our bytes; the reader notices the closed socket.
    self->EndWriter();
  });
}

void Conn::OnWritten(beast::error_code ec) {
  writing_ = false;
  ++write_gen_;
  write_timer_.cancel();
  if (ec) {
    EndWriter();
    return;
  }
  // Continues the chain until WriteNext finds the queue empty.
  WriteNext();
}

// Ends all writing and closes the socket, from a failed write, a missed deadline or
// ShutdownSocket. It does not call close() itself: a pending read fails on the closed socket, and
// OnRead does the rest.
void Conn::EndWriter() {
  if (writer_ended_) return;
  writer_ended_ = true;
  ping_timer_.cancel();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void Conn::ShutdownSocket() {
  read_timer_.cancel();
  close_timer_.cancel();
  auto& sock = beast::get_lowest_layer(ws_).socket();
  if (!writer_ended_ && !writing_ && sock.is_open()) {
    // A close frame (status 1000, no reason) when nothing else is being written; the
    // socket closes right after without waiting for the page's answer.
    static constexpr unsigned char kCloseFrame[] = {0x88, 0x02, 0x03, 0xE8};
    beast::error_code ignored;
    // Non-blocking, so a full send buffer cannot stall the I/O thread; the close frame is then
    // simply not sent.
    sock.non_blocking(true, ignored);
    sock.write_some(asio::buffer(kCloseFrame), ignored);
  }
  EndWriter();
  {
    // Frames not yet written are dropped here, so their shared bytes are not held until the
    // connection object dies.
    std::lock_guard lock(queue_mu_);
    queue_.clear();
    queue_bytes_ = 0;
  }
  std::lock_guard lock(mu_);
  buffer_.clear();
  buffer_bytes_ = 0;
  if (read_buffer_.capacity() > kKeptReadBufferBytes) read_buffer_ = beast::flat_buffer();
}

// Reader -----------------------------------------------------------------------

void Conn::StartReader() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
}

void Conn::ReadNext() {
  if (done_) return;
  // Numbers the reads as write_gen_ does the writes, so a late time-out from an earlier read
  // cannot close the connection.
  const uint64_t gen = ++read_gen_;
  // Covers the wait for one whole message. The library handles pongs inside the read without
  // completing it, so the answers to our pings do not extend this time; the page has to send
  // messages of its own.
  read_timer_.expires_after(hub_->readTimeout());
  read_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->read_gen_) return;
    self->close(CloseKind::kAbnormal);
  });
  ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void Conn::OnRead(beast::error_code ec) {
  ++read_gen_;
  read_timer_.cancel();
  if (ec) {
    // A read error counts as abnormal, including a close frame from the page, which the library
    // reports as an error. If this side closed first, the call has no effect.
    close(CloseKind::kAbnormal);
    return;
  }
  std::string payload = beast::buffers_to_string(read_buffer_.data());
  read_buffer_.consume(read_buffer_.size());
  // A buffer grown for one large frame would stay that large for the connection's
  // life.
  if (read_buffer_.capacity() > kKeptReadBufferBytes) {
    if (read_buffer_.capacity() >= kLargeConnectionBytes) large_ = true;
    read_buffer_ = beast::flat_buffer();
  }
  // Frames are handled one at a time, off the io threads (a gap or a replay waits for
  // the store; acknowledgements are only queued for it); the next read starts when
  // this one is done.
  hub_->RunBlocking([self = shared_from_this(), payload = std::move(payload)] {
    // No read time-out runs during this call, so slow handling does not count against the page. A
    // refused task means that the hub is closing, and then no further read starts.
    self->hub_->HandleFrame(self, payload);
    asio::post(self->ws_.get_executor(), [self] { self->ReadNext(); });
  });
}

// Replay -----------------------------------------------------------------------

void Conn::replay(int64_t after_id) {
  // Sends one page of history and arranges for the next. With pages of 200 rows and 450 stored, it
  // sends 200, 200 and 50, and the short page ends the replay; with exactly 400, a third, empty
  // page ends it.
  if (done_) return;
  const int rows = hub_->ReplayPageRows();
  auto page = hub_->ListSince(session_id_, after_id, rows);
  if (!page) {
    hub_->logger()->Warn("补发历史失败，断开连接待重连重放", {{"session", session_id_}, {"error", page.error()}});
    close(CloseKind::kAbnormal);
    return;
  }
  if (page->empty()) {
    // Nothing is left after after_id, so it also is the last id the page has been sent.
    beginStreaming(after_id);
    return;
  }
  size_t page_bytes = 0;
  for (const auto& m : *page) page_bytes += m.data.size();
  // Lets the next page's row count follow the size of the messages actually seen.
  hub_->NoteMessageBytes(page_bytes / page->size());
  for (const auto& f : hub_->batchFrames(session_id_, *page)) sendMsg(f);
  const int64_t last_id = page->back().id;
  const size_t page_rows = page->size();
  // The texts are in the encoded frames by now, so the page's memory is given back early. The last
  // id and the row count had to be taken before this.
  page->clear();
  page->shrink_to_fit();
  hub_->logger()->Debug("推送消息到页面", {{"session", session_id_},
                                          {"count", page_rows},
                                          {"lastMessageId", last_id},
                                          {"source", "replay"}});
  // Fewer rows than asked for means that the store had no more at that moment; live messages since
  // the handshake began are in the buffer.
  if (page_rows < static_cast<size_t>(rows)) {
    beginStreaming(last_id);
    return;
  }
  // The next page goes out at once while the page keeps up (a timer tick per page
  // capped a replay at a page per tick); queued again, so that other store work of
  // the workers gets its turn.
  if (Drained()) {
    hub_->RunBlocking([self = shared_from_this(), last_id] { self->replay(last_id); });
    return;
  }
  waitDrain(last_id);
}

bool Conn::Drained() const {
  std::lock_guard lock(queue_mu_);
  return queue_.size() <= Hub::kDrainThreshold && queue_bytes_ <= Hub::kDrainBytes;
}

// Checks every 20 ms whether the page has caught up. The timer runs on the hub's worker executor,
// so replay, which waits for the store, can be called directly without blocking an I/O thread.
void Conn::waitDrain(int64_t after_id) {
  drain_timer_.expires_after(kDrainPoll);
  drain_timer_.async_wait([self = shared_from_this(), after_id](beast::error_code ec) {
    if (ec || self->done_) return;
    if (!self->Drained()) {
      self->waitDrain(after_id);
      return;
    }
    self->replay(after_id);
  });
}

void Conn::beginStreaming(int64_t last_id) {
  // Held through the whole loop, so a live frame in enqueue waits and lands behind the buffered
  // ones instead of overtaking them.
  std::lock_guard lock(mu_);
  std::vector<FramePtr> buffered = std::move(buffer_);
  buffer_.clear();
  buffer_bytes_ = 0;
  streaming_ = true;
  // Drops what the replay has already sent. With last_id 120, a buffered message 118 is skipped, a
  // batch of 119 to 122 shrinks to 121 and 122, and a frame of another type goes out unchanged.
  for (const auto& f : buffered) {
    const ServerMessage& m = f->msg;
    if (m.type == "message") {
      if (m.message_id <= last_id) continue;
    } else if (m.type == "messages") {
      std::vector<MessagePayload> kept;
      for (const auto& p : m.messages) {
        if (p.message_id > last_id) kept.push_back(p);
      }
      if (kept.empty()) continue;
      // A batch with nothing to drop falls through to the send below and reuses the shared bytes
      // without being encoded again.
      if (kept.size() != m.messages.size()) {
        // The frame is shared with other connections; build a trimmed copy.
        ServerMessage trimmed;
        trimmed.type = "messages";
        trimmed.session_id = m.session_id;
        trimmed.messages = std::move(kept);
        sendMsg(MakeFrame(std::move(trimmed)));
        continue;
      }
    }
    sendMsg(f);
  }
}

}  // namespace kiv::wsproxy
