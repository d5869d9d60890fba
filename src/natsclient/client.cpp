#include "natsclient/client.h"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <tuple>

#include "base/sleep.h"
#include "base/strings.h"
#include "natsclient/handles.h"

namespace kiv::natsclient {

using internal::Failure;
using internal::LastFailure;

std::string_view String(Status s) { return s == StatusConnected ? "connected" : "disconnected"; }

namespace {

constexpr std::string_view kClientName = "kiv-nats-agent";
constexpr int64_t kReconnectWaitMs = 2000;
constexpr auto kConnectRetry = std::chrono::seconds(3);
// How long the destructor waits for the library to report the connection closed.
constexpr auto kClosedWait = std::chrono::seconds(5);
// JetStream's own default for its requests.
constexpr int64_t kJetStreamWaitMs = 5000;
constexpr std::string_view kNoJetStream = "获取 JetStream 失败（请确认服务器已开启 JetStream）：";

}  // namespace

std::vector<std::string> SplitServers(std::string_view url) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = url.find(',');
    std::string_view part = base::Trim(url.substr(0, comma), base::kBlanks);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    url.remove_prefix(comma + 1);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  bool first = true;
  for (const std::string& server : SplitServers(url)) {
    if (!first) out.push_back(',');
    first = false;
    size_t start = server.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = server.find_first_of("/?#", start);
    std::string_view authority = std::string_view(server).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      out += server;
    } else {
      out += server.substr(0, start);
      out += "***";
      out += server.substr(start + at);
    }
  }
  return out;
}

Client::Client(std::shared_ptr<config::SharedConfig> cfg, store::Store* store, std::shared_ptr<logging::Logger> logger)
    : cfg_(std::move(cfg)), store_(store), logger_(logger ? std::move(logger) : logging::Discard()) {}

std::unique_ptr<Client> Client::New(std::shared_ptr<config::SharedConfig> cfg, store::Store* store,
                                    std::shared_ptr<logging::Logger> logger) {
  return std::unique_ptr<Client>(new Client(std::move(cfg), store, std::move(logger)));
}

Client::~Client() {
  Close();
  if (checker_.joinable()) checker_.join();
  natsConnection* nc = nullptr;
  {
    std::unique_lock lock(mu_);
    nc = nc_;
    nc_ = nullptr;
    js_.reset();
  }
  {
    std::unique_lock lock(closed_mu_);
    closed_cv_.wait_for(lock, kClosedWait, [this] { return open_conns_ == 0; });
  }
  if (nc != nullptr) natsConnection_Destroy(nc);
}

base::Result<void> Client::checkJetStream(jsCtx* js) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kJetStreamWaitMs;
  jsAccountInfo* raw = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetAccountInfo(&raw, js, &o, &code);
  internal::AccountInfoPtr info(raw);
  if (s != NATS_OK) return base::Fail(base::Wrap(std::string(kNoJetStream), LastFailure(s, code).ToError()));
  return {};
}

base::Result<void> Client::Connect() {
  std::lock_guard connecting(connect_mu_);
  {
    std::shared_lock lock(mu_);
    if (nc_ != nullptr) return {};
  }
  auto [url, user, password, token] = cfg_->Read([](const config::Config& c) {
    return std::tuple(c.natsUrl, c.natsUser, c.natsPassword, c.natsToken);
  });

  auto fail = [](natsStatus s) { return base::Fail(base::Wrap("连接 NATS 失败：", LastFailure(s).ToError())); };

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  if (s != NATS_OK) return fail(s);
  internal::OptionsPtr opts(raw_opts);

  std::string name(kClientName);
  s = natsOptions_SetName(opts.get(), name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.get(), &Client::onDisconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), &Client::onReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &Client::onClosed, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts.get(), &Client::onAsyncError, this);
  if (s == NATS_OK) {
    // The token wins when both kinds of credentials are set.
    if (!token.empty()) {
      s = natsOptions_SetToken(opts.get(), token.c_str());
    } else if (!user.empty()) {
      s = natsOptions_SetUserInfo(opts.get(), user.c_str(), password.c_str());
    }
  }
  if (s == NATS_OK) {
    std::vector<std::string> servers = SplitServers(url);
    if (servers.empty()) return base::Fail(base::Wrap("连接 NATS 失败：", base::Error("natsUrl 为空")));
    std::vector<const char*> ptrs;
    for (const auto& srv : servers) ptrs.push_back(srv.c_str());
    s = natsOptions_SetServers(opts.get(), ptrs.data(), static_cast<int>(ptrs.size()));
  }
  if (s != NATS_OK) return fail(s);

  if (!checker_.joinable()) {
    try {
      checker_ = std::jthread([this](std::stop_token token) { checkLoop(token); });
    } catch (const std::system_error& e) {
      return base::Fail(base::Wrap("连接 NATS 失败：", base::Error(e.what())));
    }
  }

  natsConnection* raw_nc = nullptr;
  s = natsConnection_Connect(&raw_nc, opts.get());
  if (s != NATS_OK) return fail(s);
  internal::ConnPtr nc(raw_nc);
  {
    std::lock_guard lock(closed_mu_);
    ++open_conns_;
  }

  // A server without JetStream is closed again; the library's callbacks for that
  // attempt find that it is not the client's connection.
  jsCtx* raw_js = nullptr;
  s = natsConnection_JetStream(&raw_js, nc.get(), nullptr);
  if (s != NATS_OK) {
    Failure f = LastFailure(s);
    natsConnection_Close(nc.get());
    return base::Fail(base::Wrap(std::string(kNoJetStream), f.ToError()));
  }
  std::shared_ptr<jsCtx> js = internal::ShareJS(raw_js);
  if (auto r = checkJetStream(js.get()); !r) {
    natsConnection_Close(nc.get());
    return r;
  }

  {
    std::unique_lock lock(mu_);
    nc_ = nc.release();
    js_ = std::move(js);
  }
  // Close may have run while the attempt was under way: the connection is kept
  // (the destructor waits for its last callback) but closed at once.
  if (closing_.load()) {
    Close();
    return base::Fail(base::Wrap("连接 NATS 失败：", base::Error("客户端已关闭")));
  }
  {
    // Lost again while JetStream was asked: the reconnection reports it.
    std::lock_guard lock(check_mu_);
    if (natsConnection_Status(Connection()) == NATS_CONN_STATUS_CONNECTED) setStatus(StatusConnected);
  }
  logger_->Info("NATS 连接成功", {{"url", RedactURL(url)}});
  return {};
}

void Client::checkLoop(std::stop_token token) {
  std::unique_lock lock(check_mu_);
  while (true) {
    check_cv_.wait(lock, token, [this] { return want_check_; });
    if (token.stop_requested()) return;
    const uint64_t gen = link_gen_;
    lock.unlock();
    base::Result<void> r = base::Fail("NATS 未连接");
    if (std::shared_ptr<jsCtx> js = JS()) r = checkJetStream(js.get());
    lock.lock();
    // The link changed meanwhile: a reconnection asks again, a disconnection waits.
    if (gen != link_gen_) continue;
    if (r) {
      want_check_ = false;
      setStatus(StatusConnected);
      logger_->Info("NATS 已重连");
      continue;
    }
    logger_->Warn("NATS 已重连，但 JetStream 不可用，3 秒后重试", {{"error", r.error()}});
    check_cv_.wait_for(lock, token, kConnectRetry, [&] { return gen != link_gen_; });
  }
}

void Client::Run(std::stop_token token) {
  while (!token.stop_requested()) {
    auto r = Connect();
    if (r) {
      // Connected: the library reconnects by itself from here on.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, token, [] { return false; });
      return;
    }
    logger_->Warn("NATS 连接失败，3 秒后重试", {{"error", r.error()}});
    base::SleepFor(token, kConnectRetry);
  }
}

std::shared_ptr<jsCtx> Client::JS() const {
  std::shared_lock lock(mu_);
  return js_;
}

Status Client::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Client::OnStatusChange(StatusListener f) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(f));
}

void Client::setStatus(natsclient::Status s) {
  std::vector<StatusListener> copy;
  {
    std::unique_lock lock(mu_);
    if (s == status_) return;
    status_ = s;
    copy = listeners_;
  }
  for (const auto& f : copy) {
    if (f) f(s);
  }
}

natsConnection* Client::Connection() const {
  std::shared_lock lock(mu_);
  return nc_;
}

bool Client::current(natsConnection* nc) const {
  std::shared_lock lock(mu_);
  return nc != nullptr && nc == nc_;
}

void Client::Close() {
  closing_.store(true);
  checker_.request_stop();
  // Joined here, not only at destruction: a restart ends the process right after the
  // services close and must not leave the finished checker behind.
  if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) checker_.join();
  natsConnection* nc = nullptr;
  {
    std::shared_lock lock(mu_);
    nc = nc_;
  }
  if (nc != nullptr) natsConnection_Close(nc);
}

void Client::onDisconnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<Client*>(closure);
  if (!self->current(nc)) return;
  {
    std::lock_guard lock(self->check_mu_);
    ++self->link_gen_;
    self->want_check_ = false;
    self->setStatus(StatusDisconnected);
  }
  self->check_cv_.notify_all();
  if (!self->closing_.load() && self->store_ != nullptr) {
    (void)self->store_->IncrementCounter(store::kCounterNatsDisconnects);
  }
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  std::string err = (s != NATS_OK && text != nullptr) ? std::string(text) : std::string();
  self->logger_->Warn("NATS 连接断开", {{"error", err}});
}

void Client::onReconnected(natsConnection* nc, void* closure) {
  auto* self = static_cast<Client*>(closure);
  if (!self->current(nc)) return;
  {
    std::lock_guard lock(self->check_mu_);
    ++self->link_gen_;
    self->want_check_ = true;
  }
  self->check_cv_.notify_all();
}

void Client::onClosed(natsConnection* nc, void* closure) {
  auto* self = static_cast<Client*>(closure);
  if (self->current(nc)) {
    std::lock_guard lock(self->check_mu_);
    ++self->link_gen_;
    self->want_check_ = false;
    self->setStatus(StatusDisconnected);
  }
  self->check_cv_.notify_all();
  // Last touch of this object from the library's thread for this connection: notify
  // under the lock so the destructor cannot run ahead of it.
  std::lock_guard lock(self->closed_mu_);
  --self->open_conns_;
  self->closed_cv_.notify_all();
}

void Client::onAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  auto* self = static_cast<Client*>(closure);
  self->logger_->Debug("NATS 异步错误", {{"error", std::string(natsStatus_GetText(err))}});
}

}  // namespace kiv::natsclient
