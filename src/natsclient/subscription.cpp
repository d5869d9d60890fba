// Session consumers: subscribing, binding with back-off, the consumer configuration
// and its start, and stopping.
#include <algorithm>
#include <cstring>
#include <system_error>

#include <boost/asio/post.hpp>
#include <tuple>

#include "base/thread_name.h"
#include "natsclient/duration_text.h"
#include "natsclient/manager.h"

namespace kiv::natsclient {

namespace {

constexpr auto kBindBackoffStart = std::chrono::seconds(3);
constexpr auto kBindBackoffMax = std::chrono::seconds(30);
constexpr auto kRebindWait = std::chrono::seconds(3);
constexpr auto kRebindBackoff = std::chrono::seconds(6);
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// A start by time goes back this far before the subscription: the server stamps
// messages with its own clock, which may run behind ours.
constexpr auto kStartTimeSlack = std::chrono::seconds(5);
// Sessions that store at the same moment share the store's commit; eight at a time
// keep it full. Handing rows on only queues them for the pages.
constexpr int kStoreThreads = 8;
constexpr int kPushThreads = 2;
// Marks ensureConsumer's refusal of a consumer that filters another subject.
constexpr std::string_view kCodeBindRefused = "bind_refused";
// Subscribe's read of the stream's end: the page waits for it before "subscribed".
// Without an answer in time the consumer starts by the subscription's time instead,
// and after a time-out for a while without asking.
constexpr std::chrono::milliseconds kStreamReadWait(500);
constexpr auto kStreamReadPause = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kUnsubscribeFlushWait(500);

}  // namespace

Manager::Manager(Client* client, store::Store* store, std::shared_ptr<config::SharedConfig> cfg,
                 std::shared_ptr<logging::Logger> logger, std::shared_ptr<const base::Clock> clock)
    : client_(client),
      store_(store),
      cfg_(std::move(cfg)),
      logger_(logger ? std::move(logger) : logging::Discard()),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      redelivery_(internal::Redelivery::Parts{
          .store = store,
          .handoff = &handoff_,
          .clock = clock_,
          .logger = logger_,
          .subscribed = [this](const std::string& session_id) { return hasSubscription(session_id); }}),
      store_pool_(std::make_unique<internal::WorkerPool>("kiv-store", kStoreThreads)),
      push_pool_(std::make_unique<internal::WorkerPool>("kiv-push", kPushThreads)) {
  io_work_.emplace(io_.get_executor());
  io_thread_ = std::thread([this] {
    base::SetThreadName("kiv-sessions");
    io_.run();
  });
}

std::unique_ptr<Manager> Manager::NewManager(Client* client, store::Store* store,
                                             std::shared_ptr<config::SharedConfig> cfg,
                                             std::shared_ptr<logging::Logger> logger,
                                             std::shared_ptr<const base::Clock> clock) {
  return std::unique_ptr<Manager>(new Manager(client, store, std::move(cfg), std::move(logger), std::move(clock)));
}

Manager::~Manager() {
  Close();
  std::list<std::shared_ptr<sessionSub>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Every step a session still has in flight ends within a JetStream request's wait.
  for (auto& s : tasks) {
    stop(s);
    std::unique_lock lock(s->done_mu);
    s->done_cv.wait(lock, [&] { return s->done; });
  }
  tasks.clear();
  {
    std::unique_lock lock(background_mu_);
    background_cv_.wait(lock, [&] { return background_ == 0; });
  }
  io_work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

void Manager::SetOnMessage(MessageCallback f) { handoff_.SetOnMessage(std::move(f)); }
void Manager::SetOnMessages(MessagesCallback f) { handoff_.SetOnMessages(std::move(f)); }
void Manager::SetOnInvalid(InvalidCallback f) {
  std::lock_guard lock(callbacks_mu_);
  on_invalid_ = std::move(f);
}
void Manager::SetOnSubscribeFailed(SubscribeFailedCallback f) {
  std::lock_guard lock(callbacks_mu_);
  on_subscribe_failed_ = std::move(f);
}
void Manager::SetRawLog(RawCallback f) {
  std::lock_guard lock(callbacks_mu_);
  raw_ = std::move(f);
}
void Manager::SetOnlineSessions(OnlineCallback f) { redelivery_.SetOnlineSessions(std::move(f)); }

std::string Manager::Subject(std::string_view session_id) const {
  return cfg_->Read([](const config::Config& c) { return c.subjectPrefix; }) + std::string(session_id);
}

Manager::SubHandle Manager::sessionSub::currentSub() {
  std::lock_guard lock(mu);
  return sub;
}

base::Result<void> Manager::Subscribe(const std::string& session_id) {
  if (auto valid = ValidateSessionID(session_id); !valid) return valid;

  auto s = std::make_shared<sessionSub>();
  s->sessionID = session_id;
  s->timer = std::make_unique<boost::asio::steady_timer>(io_);
  s->backoff = kBindBackoffStart;
  s->durable = durableName(session_id);
  {
    // Concurrent calls for one session make one sessionSub: a later call waits for the
    // one already asking the server, then finds its sessionSub.
    std::unique_lock lock(mu_);
    subscribing_cv_.wait(lock, [&] { return closed_ || !subscribing_.contains(session_id); });
    if (closed_) return base::Fail("会话订阅已停止");
    if (auto it = subs_.find(session_id); it != subs_.end()) {
      std::lock_guard sub_lock(it->second->mu);
      if (it->second->refused) return base::Fail(*it->second->refused);
      return {};
    }
    subscribing_.insert(session_id);
  }
  // Asked without the lock, so that sessions opened together (every page of a
  // browser at start-up) wait for their answers side by side, not one after another.
  s->startSeq = StreamNextSeq(session_id);
  if (s->startSeq == 0) s->start_time = clock_->Now();
  // Calls for the session keep waiting until its task has started (or could not).
  auto done_subscribing = [&] {
    std::unique_lock lock(mu_);
    subscribing_.erase(session_id);
    subscribing_cv_.notify_all();
  };
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      done_subscribing();
      return base::Fail("会话订阅已停止");
    }
    subs_[session_id] = s;
  }

  ReapTasks();
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(s);
  }
  // Binding goes on in the background: the page hears "subscribed" without waiting
  // for the server.
  Post([this, s] { Bind(s); });
  done_subscribing();
  return {};
}

void Manager::DropSession(const std::shared_ptr<sessionSub>& s) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(s->sessionID);
  if (it != subs_.end() && it->second == s) subs_.erase(it);
}

uint64_t Manager::StreamNextSeq(const std::string& session_id) {
  std::shared_ptr<nats::Conn> conn = client_->Connection();
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!conn || !js || client_->Status() != StatusConnected) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch().count() < stream_read_paused_until_.load()) return 0;
  std::string stream = cfg_->Read([](const config::Config& c) { return c.jetstreamStream; });
  // A context of its own for the shorter wait; the connection is the client's.
  nats::JetStream quick(*conn, nats::JetStreamOptions{js->Options().api_prefix, kStreamReadWait});
  auto si = quick.GetStreamInfo(stream);
  if (si) return si->state.last_seq + 1;
  if (si.error().Is(nats::ErrTimeout())) {
    // A server that holds its answers holds every page that opens meanwhile: they
    // start by time for a while instead of each waiting again.
    stream_read_paused_until_.store((std::chrono::steady_clock::now() + kStreamReadPause).time_since_epoch().count());
    logger_->Debug("读取 Stream 位置超时，按订阅时间起始", {{"session", session_id}, {"error", si.error()}});
  }
  return 0;
}

void Manager::Unsubscribe(const std::string& session_id) {
  std::shared_ptr<sessionSub> s;
  {
    std::unique_lock lock(mu_);
    auto it = subs_.find(session_id);
    if (it == subs_.end()) return;
    s = std::move(it->second);
    subs_.erase(it);
  }
  stopAndWait(s);
  // The server hears that the session's pull inbox is gone before this returns: a
  // pull request of it still open there would take the next message, which would
  // then wait out the consumer's ack wait before a new subscription got it.
  if (auto conn = client_->Connection()) (void)conn->Flush(kUnsubscribeFlushWait);
  logger_->Info("已取消订阅（保留消费者）", {{"session", session_id}});
  publishAction(session_id, "offline");
}

std::vector<std::string> Manager::ActiveSessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(subs_.size());
  for (const auto& [id, s] : subs_) out.push_back(id);
  return out;
}

bool Manager::hasSubscription(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  return subs_.contains(session_id);
}

void Manager::Close() {
  std::unordered_map<std::string, std::shared_ptr<sessionSub>> old;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    old.swap(subs_);
  }
  subscribing_cv_.notify_all();
  for (auto& [id, s] : old) stopAndWait(s);
}

bool Manager::alive(const std::shared_ptr<sessionSub>& s) const {
  if (s->stop.stop_requested()) return false;
  std::shared_lock lock(mu_);
  auto it = subs_.find(s->sessionID);
  return it != subs_.end() && it->second == s;
}

void Manager::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void Manager::After(const std::shared_ptr<sessionSub>& s, std::chrono::milliseconds wait,
                    std::function<void()> next) {
  if (!alive(s)) return Unbound(s);
  s->timer->expires_after(wait);
  s->timer->async_wait([this, s, next = std::move(next)](const boost::system::error_code&) {
    if (!alive(s)) return Unbound(s);
    next();
  });
}

void Manager::Bind(const std::shared_ptr<sessionSub>& s) {
  if (!alive(s)) return Unbound(s);
  if (!client_->JS() || !client_->Connection()) return BindFailed(s, base::Error("NATS 未连接"));
  std::string subject = Subject(s->sessionID);
  std::string stream = cfg_->Read([](const config::Config& c) { return c.jetstreamStream; });
  ensureConsumer(s, stream, subject, [this, s, stream, subject](base::Result<void> r) {
    if (!alive(s)) return Unbound(s);
    if (!r) return BindFailed(s, r.error());
    OpenPuller(s, stream, subject);
  });
}

void Manager::BindFailed(const std::shared_ptr<sessionSub>& s, const base::Error& err) {
  logger_->Debug("订阅待重试", {{"session", s->sessionID}, {"error", err}});
  if (err.Code() == kCodeBindRefused) {
    {
      std::lock_guard lock(s->mu);
      s->refused = err;
    }
    SubscribeFailed(s->sessionID, err);
  }
  const std::chrono::seconds wait = s->backoff;
  s->backoff = std::min(s->backoff * 2, std::chrono::seconds(kBindBackoffMax));
  After(s, wait, [this, s] { Bind(s); });
}

void Manager::OpenPuller(const std::shared_ptr<sessionSub>& s, const std::string& stream, const std::string& subject) {
  std::shared_ptr<nats::JetStream> js = client_->JS();
  std::shared_ptr<nats::Conn> conn = client_->Connection();
  if (!js || !conn) return BindFailed(s, base::Error("NATS 未连接"));
  auto opened = internal::Puller::Open(std::move(conn), std::move(js), stream, s->durable);
  if (!opened) {
    if (opened.error().Is(nats::ErrConnectionClosed())) return BindFailed(s, opened.error());
    // The session's inbox cannot be subscribed: this session fails, the agent goes on,
    // and a later Subscribe starts it afresh.
    logger_->Error("启动会话任务失败", {{"session", s->sessionID}, {"error", opened.error()}});
    DropSession(s);
    s->stop.request_stop();
    SubscribeFailed(s->sessionID, opened.error());
    return Unbound(s);
  }
  SubHandle sub = std::move(*opened);
  {
    std::lock_guard lock(s->mu);
    s->sub = sub;
    s->refused.reset();
  }
  if (!alive(s)) return Unbound(s);
  logger_->Info("已订阅会话", {{"session", s->sessionID}, {"subject", subject}, {"durable", s->durable}});
  StartPipeline(s, sub);
}

void Manager::StartPipeline(const std::shared_ptr<sessionSub>& s, const SubHandle& sub) {
  internal::SessionPipeline::Parts parts;
  parts.session_id = s->sessionID;
  parts.source = sub;
  parts.insert = [this, id = s->sessionID](std::span<std::vector<store::IncomingMessage>* const> groups) {
    uint64_t bytes = 0;
    for (const auto* g : groups) {
      for (const auto& in : *g) bytes += in.data.size();
    }
    stored_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return store_->InsertBatchesMoved(id, groups, clock_->Now());
  };
  parts.mark_invalid = [this, id = s->sessionID](int64_t seq) {
    return store_->UpdateLastStreamSeq(id, seq, clock_->Now());
  };
  parts.push = [this, id = s->sessionID](const std::vector<store::Message>& rows) { push(id, rows); };
  parts.on_invalid = [this, s] { handleInvalid(s); };
  parts.raw = [this] {
    std::lock_guard lock(callbacks_mu_);
    return raw_;
  };
  // A pipeline outlives neither its session nor its binding.
  parts.alive = [this, s, sub] { return alive(s) && s->currentSub() == sub; };
  parts.stop = s->stop;
  parts.steps = io_.get_executor();
  parts.store_pool = store_pool_.get();
  parts.push_pool = push_pool_.get();
  parts.cfg = cfg_;
  parts.logger = logger_;
  parts.last_size = s->last_size;
  s->pipeline = internal::SessionPipeline::Make(std::move(parts));
  s->pipeline->Start([this, s] {
    s->last_size = s->pipeline->LastSize();
    s->pipeline.reset();
    Unbound(s);
  });
}

void Manager::Unbound(const std::shared_ptr<sessionSub>& s) {
  clearSub(*s);
  if (!alive(s)) return Finish(s);
  logger_->Warn("会话拉取中断，准备重建订阅",
                {{"session", s->sessionID}, {"backoff", internal::DurationText(kRebindWait.count())}});
  s->backoff = kRebindBackoff;
  After(s, kRebindWait, [this, s] { Bind(s); });
}

void Manager::Finish(const std::shared_ptr<sessionSub>& s) {
  clearSub(*s);
  std::lock_guard lock(s->done_mu);
  s->done = true;
  s->done_cv.notify_all();
}

nats::ConsumerConfig Manager::consumerConfig(const std::string& subject, const std::string& durable) const {
  auto [ack_wait_s, batch, inactive_h, deliver_all] = cfg_->Read([](const config::Config& c) {
    return std::tuple(c.consumerAckWaitSeconds, c.pullBatchSize, c.consumerInactiveHours, c.deliverAll);
  });
  nats::ConsumerConfig out;
  out.durable_name = durable;
  out.filter_subject = subject;
  out.ack_policy = nats::AckPolicy::kExplicit;
  out.ack_wait_ns = static_cast<int64_t>(ack_wait_s > 0 ? ack_wait_s : 20) * kNanosPerSecond;
  int64_t pull_batch = batch > 0 ? batch : 200;
  out.max_ack_pending = std::max<int64_t>(2 * pull_batch, 1000);
  out.max_deliver = -1;
  out.inactive_threshold_ns = static_cast<int64_t>(inactive_h > 0 ? inactive_h : 24) * 3600 * kNanosPerSecond;
  out.deliver_policy = deliver_all ? nats::DeliverPolicy::kAll : nats::DeliverPolicy::kNew;
  return out;
}

bool Manager::consumerNeedsUpdate(const nats::ConsumerConfig& have, const nats::ConsumerConfig& want) {
  // Only the settings the agent's configuration changes are compared: an update is
  // sent only when one of them differs, since servers of 2.9 refuse any update of a
  // consumer that starts by time, even one that changes nothing else.
  return have.ack_wait_ns != want.ack_wait_ns || have.max_ack_pending != want.max_ack_pending ||
         have.max_deliver != want.max_deliver || have.inactive_threshold_ns != want.inactive_threshold_ns;
}

namespace {

// A JetStream callback that goes on on the session thread. The continuation moves
// out of the callback, so nothing it holds is released on the connection's thread.
template <typename T, typename Post>
nats::Done<T> OnSessionThread(Post post, std::function<void(base::Result<T>)> next) {
  return [post = std::move(post), next = std::move(next)](base::Result<T> r) mutable {
    post([next = std::move(next), r = std::move(r)]() mutable { next(std::move(r)); });
  };
}

}  // namespace

void Manager::ensureConsumer(const std::shared_ptr<sessionSub>& s, std::string stream, std::string subject,
                             std::function<void(base::Result<void>)> done) {
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!js) return done(base::Fail("NATS 未连接"));
  nats::ConsumerConfig want = consumerConfig(subject, s->durable);
  auto poster = [this](std::function<void()> fn) { Post(std::move(fn)); };
  js->GetConsumerInfo(
      stream, s->durable,
      OnSessionThread<nats::ConsumerInfo>(poster, [this, s, stream, subject, want, done,
                                                   poster](base::Result<nats::ConsumerInfo> info) mutable {
        if (info) {
          const nats::ConsumerConfig& have = info->config;
          // Durable names of different sessions can meet on the server (a consumer made
          // by hand, or by another build); binding to one that filters another subject
          // would hand this session someone else's messages.
          if (subject != have.filter_subject) {
            return done(base::Fail("消费者 " + s->durable + " 的过滤主题 " + have.filter_subject + " 与会话主题 " +
                                       subject + " 不符，拒绝绑定",
                                   std::string(kCodeBindRefused)));
          }
          if (!consumerNeedsUpdate(have, want)) return done({});
          std::shared_ptr<nats::JetStream> js = client_->JS();
          if (!js) return done(base::Fail("NATS 未连接"));
          nats::ConsumerConfig updated = have;
          updated.ack_wait_ns = want.ack_wait_ns;
          updated.max_ack_pending = want.max_ack_pending;
          updated.max_deliver = want.max_deliver;
          updated.inactive_threshold_ns = want.inactive_threshold_ns;
          js->UpdateConsumer(stream, updated,
                             OnSessionThread<nats::ConsumerInfo>(
                                 poster, [this, s, want, done](base::Result<nats::ConsumerInfo> r) mutable {
                                   if (r) {
                                     logger_->Info("已更新消费者配置",
                                                   {{"session", s->sessionID},
                                                    {"ackWait", internal::DurationText(want.ack_wait_ns / kNanosPerSecond)},
                                                    {"maxAckPending", want.max_ack_pending}});
                                   } else {
                                     logger_->Warn("更新消费者配置失败", {{"session", s->sessionID}, {"error", r.error()}});
                                   }
                                   done({});
                                 }));
          return;
        }
        if (!nats::IsConsumerNotFound(info.error())) {
          logger_->Debug("读取消费者信息失败，将尝试创建", {{"session", s->sessionID}, {"error", info.error()}});
        }
        // The stored position is SQLite: read on the store pool, not here.
        store_pool_->Post([this, s, stream, want, done]() mutable {
          auto last = store_->LastStreamSeq(s->sessionID);
          const int64_t seq = last ? *last : 0;
          Post([this, s, stream, want, done, seq]() mutable {
            if (!alive(s)) return Unbound(s);
            CreateConsumer(s, std::move(stream), std::move(want), seq, std::move(done));
          });
        });
      }));
}

void Manager::CreateConsumer(const std::shared_ptr<sessionSub>& s, std::string stream, nats::ConsumerConfig want,
                             int64_t last, std::function<void(base::Result<void>)> done) {
  uint64_t start = 0;
  const bool stored = last > 0;
  if (stored) {
    start = static_cast<uint64_t>(last) + 1;
  } else if (s->startSeq > 0 && want.deliver_policy != nats::DeliverPolicy::kAll) {
    // With deliverAll the session's first consumer takes its whole history in the
    // stream instead, whatever the stream held when the page subscribed.
    start = s->startSeq;
  }
  auto create = [this, s, stream, stored, done](nats::ConsumerConfig cc, uint64_t start) mutable {
    if (start > 0) {
      cc.deliver_policy = nats::DeliverPolicy::kByStartSequence;
      cc.opt_start_seq = start;
    } else if (cc.deliver_policy == nats::DeliverPolicy::kNew && !stored && s->startSeq == 0 &&
               s->start_time != base::TimePoint{}) {
      // The page was told it is subscribed before the stream could be read: new
      // messages begin at that moment, not when the connection came.
      cc.deliver_policy = nats::DeliverPolicy::kByStartTime;
      cc.opt_start_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                (s->start_time - kStartTimeSlack).time_since_epoch())
                                .count();
    }
    std::shared_ptr<nats::JetStream> js = client_->JS();
    if (!js) return done(base::Fail("NATS 未连接"));
    js->AddConsumer(stream, cc,
                    OnSessionThread<nats::ConsumerInfo>([this](std::function<void()> fn) { Post(std::move(fn)); },
                                                        [done](base::Result<nats::ConsumerInfo> r) mutable {
                                                          if (!r) return done(base::Fail(base::Wrap("创建消费者失败：", r.error())));
                                                          done({});
                                                        }));
  };
  if (start == 0) return create(std::move(want), 0);
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!js) return done(base::Fail("NATS 未连接"));
  js->GetStreamInfo(
      stream, OnSessionThread<nats::StreamInfo>(
                  [this](std::function<void()> fn) { Post(std::move(fn)); },
                  [this, s, want, start, create](base::Result<nats::StreamInfo> si) mutable {
                    if (si) {
                      uint64_t stream_last = si->state.last_seq;
                      // A start right after the stream's end is where new messages begin anyway, and
                      // keeping it (rather than switching to deliver-new) still delivers a message
                      // that lands between this read and the creation. Only a stream that ends
                      // before that point was rebuilt.
                      if (stream_last + 1 < start) {
                        logger_->Warn("起始序号超出 Stream 末尾（Stream 可能被重建），改为只投递新消息",
                                      {{"session", s->sessionID}, {"startSeq", start}, {"streamLastSeq", stream_last}});
                        start = 0;
                        want.deliver_policy = nats::DeliverPolicy::kNew;
                      }
                    }
                    create(std::move(want), start);
                  }));
}

void Manager::SubscribeFailed(const std::string& session_id, const base::Error& error) {
  SubscribeFailedCallback cb;
  {
    std::lock_guard lock(callbacks_mu_);
    cb = on_subscribe_failed_;
  }
  if (cb) cb(session_id, error);
}

void Manager::clearSub(sessionSub& s) {
  SubHandle sub;
  {
    std::lock_guard lock(s.mu);
    sub.swap(s.sub);
  }
  // Interrupting ends a fetch in progress (its completion moves the session on); the
  // consumer stays on the server.
  if (sub) sub->Interrupt();
}

void Manager::stop(const std::shared_ptr<sessionSub>& s) {
  s->stop.request_stop();
  clearSub(*s);
  // The timers belong to the session thread.
  Post([s] {
    s->timer->cancel();
    if (s->pipeline) s->pipeline->Cancel();
  });
}

void Manager::stopAndWait(const std::shared_ptr<sessionSub>& s) {
  stop(s);
  std::unique_lock lock(s->done_mu);
  if (!s->done_cv.wait_for(lock, kStopWait, [&] { return s->done; })) {
    logger_->Warn("等待投递协程退出超时", {{"session", s->sessionID}});
  }
}

void Manager::ReapTasks() {
  std::lock_guard lock(tasks_mu_);
  tasks_.remove_if([](const std::shared_ptr<sessionSub>& s) {
    std::lock_guard done_lock(s->done_mu);
    return s->done;
  });
}

void Manager::push(const std::string& session_id, const std::vector<store::Message>& records) {
  handoff_.Deliver(session_id, records, internal::Handoff::Single::kOnMessage);
}

void Manager::handleInvalid(const std::shared_ptr<sessionSub>& s) {
  logger_->Info("收到会话失效通知", {{"session", s->sessionID}});
  {
    std::unique_lock lock(mu_);
    auto it = subs_.find(s->sessionID);
    if (it != subs_.end() && it->second == s) subs_.erase(it);
  }
  stop(s);
  // The consumer is deleted without holding this worker: the pages hear "offline" and
  // "invalid" when the server answered (or the request timed out).
  auto report = [this, id = s->sessionID](std::optional<base::Error> err) {
    if (err) logger_->Warn("删除消费者失败", {{"session", id}, {"error", *err}});
    publishAction(id, "offline");
    InvalidCallback cb;
    {
      std::lock_guard lock(callbacks_mu_);
      cb = on_invalid_;
    }
    if (cb) cb(id);
  };
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!js) return report(std::nullopt);
  {
    std::lock_guard lock(background_mu_);
    ++background_;
  }
  std::string stream = cfg_->Read([](const config::Config& c) { return c.jetstreamStream; });
  js->DeleteConsumer(stream, s->durable, [this, report](base::Result<void> r) {
    std::optional<base::Error> err;
    if (!r) err = r.error();
    push_pool_->Post([this, report, err] {
      report(err);
      std::lock_guard lock(background_mu_);
      --background_;
      background_cv_.notify_all();
    });
  });
}

}  // namespace kiv::natsclient
