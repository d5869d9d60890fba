#include "natsclient/client.h"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <tuple>

#include "base/sleep.h"
#include "base/strings.h"

namespace kiv::natsclient {

std::string_view String(Status s) { return s == StatusConnected ? "connected" : "disconnected"; }

namespace {

constexpr std::string_view kClientName = "kiv-nats-agent";
constexpr int64_t kReconnectWaitMs = 2000;
constexpr auto kConnectRetry = std::chrono::seconds(3);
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
  std::shared_ptr<Link> l;
  {
    std::unique_lock lock(mu_);
    l.swap(link_);
  }
}

base::Result<void> Client::CheckJetStream(nats::JetStream& js) {
  if (auto r = js.GetAccountInfo(); !r) return base::Fail(base::Wrap(std::string(kNoJetStream), r.error()));
  return {};
}

base::Result<void> Client::Connect() {
  std::lock_guard connecting(connect_mu_);
  {
    std::shared_lock lock(mu_);
    if (link_ != nullptr) return {};
  }
  auto [url, user, password, token] = cfg_->Read([](const config::Config& c) {
    return std::tuple(c.natsUrl, c.natsUser, c.natsPassword, c.natsToken);
  });

  std::vector<std::string> servers = SplitServers(url);
  if (servers.empty()) return base::Fail(base::Wrap("连接 NATS 失败：", base::Error("natsUrl 为空")));

  if (!checker_.joinable()) {
    try {
      checker_ = std::jthread([this](std::stop_token token) { checkLoop(token); });
    } catch (const std::system_error& e) {
      return base::Fail(base::Wrap("连接 NATS 失败：", base::Error(e.what())));
    }
  }

  const uint64_t attempt = ++attempts_;
  nats::Options opts;
  for (const auto& srv : servers) {
    if (!opts.servers.empty()) opts.servers.push_back(',');
    opts.servers += srv;
  }
  opts.name = std::string(kClientName);
  // The token wins when both kinds of credentials are set.
  if (!token.empty()) {
    opts.token = token;
  } else if (!user.empty()) {
    opts.user = user;
    opts.password = password;
  }
  opts.max_reconnect = -1;  // forever
  opts.reconnect_wait = std::chrono::milliseconds(kReconnectWaitMs);
  opts.disconnected = [this, attempt] { onDisconnected(attempt); };
  opts.reconnected = [this, attempt] { OnReconnected(attempt); };
  opts.closed = [this, attempt] { OnClosed(attempt); };
  opts.async_error = [this, attempt](const base::Error& err) { OnAsyncError(attempt, err); };

  // The connection's error already says "连接 NATS 失败：".
  auto conn = nats::Conn::Connect(std::move(opts));
  if (!conn) return base::Fail(conn.error());
  auto l = std::make_shared<Link>(std::move(*conn));

  // A server without JetStream is closed again; the callbacks of that attempt find
  // that it is not the client's connection.
  if (auto r = CheckJetStream(l->js); !r) {
    l->conn->Close();
    return r;
  }

  {
    std::unique_lock lock(mu_);
    link_ = l;
    attempt_ = attempt;
    last_error_.clear();
  }
  // Close may have run while the attempt was under way: the connection is kept but
  // closed at once.
  if (closing_.load()) {
    Close();
    return base::Fail(base::Wrap("连接 NATS 失败：", base::Error("客户端已关闭")));
  }
  {
    // Lost again while JetStream was asked: the reconnection reports it.
    std::lock_guard lock(check_mu_);
    if (l->conn->Status() == nats::State::kConnected) setStatus(StatusConnected);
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
    std::shared_ptr<Link> l;
    {
      std::shared_lock link_lock(mu_);
      l = link_;
    }
    if (l) r = CheckJetStream(l->js);
    l.reset();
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

std::shared_ptr<nats::JetStream> Client::JS() const {
  std::shared_lock lock(mu_);
  if (!link_) return nullptr;
  return std::shared_ptr<nats::JetStream>(link_, &link_->js);
}

std::shared_ptr<nats::Conn> Client::Connection() const {
  std::shared_lock lock(mu_);
  return link_ ? link_->conn : nullptr;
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

bool Client::Current(uint64_t attempt) const {
  std::shared_lock lock(mu_);
  return attempt != 0 && attempt == attempt_;
}

void Client::Close() {
  closing_.store(true);
  checker_.request_stop();
  // Joined here, not only at destruction: a restart ends the process right after the
  // services close and must not leave the finished checker behind.
  if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) checker_.join();
  std::shared_ptr<Link> l;
  {
    std::shared_lock lock(mu_);
    l = link_;
  }
  // Returns once the connection's closed callback has run.
  if (l) l->conn->Close();
}

void Client::onDisconnected(uint64_t attempt) {
  if (!Current(attempt)) return;
  {
    std::lock_guard lock(check_mu_);
    ++link_gen_;
    want_check_ = false;
    setStatus(StatusDisconnected);
  }
  check_cv_.notify_all();
  if (!closing_.load() && store_ != nullptr) {
    (void)store_->IncrementCounter(store::kCounterNatsDisconnects);
  }
  std::string err;
  {
    std::unique_lock lock(mu_);
    err.swap(last_error_);
  }
  logger_->Warn("NATS 连接断开", {{"error", err}});
}

void Client::OnReconnected(uint64_t attempt) {
  if (!Current(attempt)) return;
  {
    std::lock_guard lock(check_mu_);
    ++link_gen_;
    want_check_ = true;
  }
  check_cv_.notify_all();
}

void Client::OnClosed(uint64_t attempt) {
  if (Current(attempt)) {
    std::lock_guard lock(check_mu_);
    ++link_gen_;
    want_check_ = false;
    setStatus(StatusDisconnected);
  }
  check_cv_.notify_all();
}

void Client::OnAsyncError(uint64_t attempt, const base::Error& err) {
  if (Current(attempt)) {
    std::unique_lock lock(mu_);
    last_error_ = err.Text();
  }
  logger_->Debug("NATS 异步错误", {{"error", err.Text()}});
}

}  // namespace kiv::natsclient
