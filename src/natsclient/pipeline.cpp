// The fetch, persist and push pipeline of one bound session: pull, group, store in
// one transaction, acknowledge only what is stored, hand the new rows on, and retire
// the session on an invalid marker.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <stop_token>

#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <iterator>
#include <span>
#include <tuple>

#include "base/json.h"
#include "natsclient/handles.h"
#include "natsclient/manager.h"

namespace kiv::natsclient {

namespace {

// With a window of 0 the messages already waiting on the server join the batch of
// the one that woke the pull, through a no-wait pull that the server answers at
// once; this only bounds the wait for that answer.
constexpr std::chrono::milliseconds kAvailableWait(100);
constexpr auto kPullRetryWait = std::chrono::seconds(1);
// A pull asks for about this many bytes at most, judged by the size of the messages
// before, so that what is fetched and waits to be stored stays bounded in memory
// whatever the messages' size (a batch of 200 messages of 256 KiB, four of them
// queued, was 200 MB). Messages of up to 20 KiB keep the configured batch.
constexpr size_t kPullBytes = size_t{4} << 20;

int PullBatchFor(int configured, size_t average_size) {
  if (average_size == 0) return configured;
  return static_cast<int>(std::clamp<size_t>(kPullBytes / average_size, 1, static_cast<size_t>(configured)));
}

// No message within the wait: the request expired (408) or, for a no-wait request,
// nothing was there (404).
bool IsPullTimeout(const base::Error& f) { return f.Is(nats::ErrTimeout()) || f.Is(nats::ErrNoMessages()); }

// The binding is gone and only a new one helps.
bool NeedsRebind(const base::Error& f) {
  return f.Is(nats::ErrConnectionClosed()) || f.Is(nats::ErrPullInterrupted()) || f.Is(nats::ErrNoResponders()) ||
         f.Is(nats::ErrConsumerDeleted()) || nats::IsConsumerNotFound(f);
}

bool IsInvalidMarker(const nats::Msg& m) {
  // Header names match exactly, with case.
  for (const auto& h : m.headers) {
    if (h.name == kEventHeader) return h.value == kEventInvalid;
  }
  return false;
}

// Groups that wait for the thread that stores while it commits. A session that
// fetches faster than it stores then commits up to four groups at a time (its
// consumer has at most five unacknowledged at the default settings); measured
// against two, delivery went up by about an eighth, memory under load did not.
constexpr size_t kStoreQueue = 4;

}  // namespace

namespace internal {

// One step of a session's pipeline: items are handled in order, while the step
// before goes on with the next. Storing runs beside the next pull, and handing
// stored rows to the pages beside the next commit. Up to `depth` items wait; a run
// takes all that wait at once, so a step that falls behind handles them together (a
// session's groups then share one commit). The runs go to a pool shared by every
// session, one run of a stage at a time, so the threads do not grow with the sessions.
// Nothing here blocks: a full queue refuses the item and calls back when it has room.
template <typename T>
class Stage : public std::enable_shared_from_this<Stage<T>> {
 public:
  using Handle = std::function<void(std::vector<T>&)>;
  Stage(WorkerPool& pool, size_t depth, Handle handle)
      : pool_(pool), handle_(std::move(handle)), depth_(std::max<size_t>(depth, 1)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Queues `item`, or, while `depth` items wait, leaves it and calls `onRoom` once
  // there is room (on a thread of the pool).
  bool PutOrWait(T& item, std::function<void()> onRoom) {
    std::unique_lock lock(mu_);
    if (queued_.size() >= depth_) {
      room_ = std::move(onRoom);
      return false;
    }
    queued_.push_back(std::move(item));
    scheduleLocked();
    return true;
  }
  // Queues `item` whatever waits (the step before is bounded already).
  void Put(T item) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(item));
    scheduleLocked();
  }
  // Calls `fn` once everything put before is handled: at once here, or on a thread of
  // the pool.
  void WhenIdle(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (queued_.empty() && !scheduled_) {
      lock.unlock();
      fn();
      return;
    }
    idle_.push_back(std::move(fn));
  }

 private:
  void scheduleLocked() {
    if (scheduled_) return;
    scheduled_ = true;
    pool_.Post([self = this->shared_from_this()] { self->run(); });
  }
  // One batch per run: a busy session goes to the back of the pool's queue between
  // its batches instead of holding a thread while others wait.
  void run() {
    std::unique_lock lock(mu_);
    std::vector<T> items;
    items.swap(queued_);
    std::function<void()> room = std::move(room_);
    room_ = nullptr;
    lock.unlock();
    if (room) room();
    handle_(items);
    items.clear();
    lock.lock();
    if (!queued_.empty()) {
      pool_.Post([self = this->shared_from_this()] { self->run(); });
      return;
    }
    scheduled_ = false;
    std::vector<std::function<void()>> idle;
    idle.swap(idle_);
    lock.unlock();
    for (auto& fn : idle) fn();
  }

  WorkerPool& pool_;
  Handle handle_;
  const size_t depth_;
  std::mutex mu_;
  std::vector<T> queued_;
  bool scheduled_ = false;  // a run is queued on the pool or running
  std::function<void()> room_;
  std::vector<std::function<void()>> idle_;
};

}  // namespace internal

struct Manager::pipelineStages {
  std::shared_ptr<internal::Stage<std::vector<MsgPtr>>> writer;
  std::shared_ptr<internal::Stage<flushed>> pusher;
};

void Manager::startStages(const std::shared_ptr<sessionSub>& s, const SubHandle& sub) {
  std::stop_token token = s->stop.get_token();
  auto stages = std::make_shared<pipelineStages>();
  // Rows stored before the session stopped still go to its pages, and their
  // messages to JetStream as acknowledged: they are stored already. Acknowledging
  // here, beside the next commit, keeps the thread that stores on storing. The
  // invalid marker's session ends here, after the rows before it went out.
  stages->pusher = std::make_shared<internal::Stage<flushed>>(*pushPool_, 1, [this, s, sub](std::vector<flushed>& all) {
    for (flushed& f : all) {
      for (const auto& h : f.toAck) sub->Ack(h);
      for (const auto& rows : f.stored) push(s->sessionID, rows);
      if (f.invalid) {
        handleInvalid(s);
        return;
      }
    }
  });
  // A group fetched before the session stopped is not stored after it (the pull
  // ended it, so its messages come again from JetStream). Groups are prepared here,
  // so that the session thread never reads a payload.
  stages->writer = std::make_shared<internal::Stage<std::vector<MsgPtr>>>(
      *storePool_, kStoreQueue, [this, token, s, sub, pusher = stages->pusher](std::vector<std::vector<MsgPtr>>& raw) {
        if (token.stop_requested()) return;
        std::vector<preparedGroup> all;
        all.reserve(raw.size());
        for (auto& msgs : raw) all.push_back(prepare(s, *sub, std::move(msgs)));
        // The groups share a commit up to the first one that ends with the session's
        // invalid marker; the session stops there. A window of 0 stores each message in
        // a transaction of its own.
        const bool share = cfg_->Read([](const config::Config& c) { return c.dbFlushIntervalMs > 0; });
        std::span<preparedGroup> rest(all);
        while (!rest.empty()) {
          if (token.stop_requested()) return;
          size_t n = 0;
          while (n < rest.size()) {
            if (rest[n++].marker.has_value() || !share) break;
          }
          flushed f = flush(s, *sub, rest.first(n));
          rest = rest.subspan(n);
          const bool invalid = f.invalid;
          if (invalid) {
            // Nothing after the marker is stored; the pages hear of it once the rows
            // before it reached them.
            s->stop.request_stop();
          }
          if (!f.stored.empty() || !f.toAck.empty() || invalid) pusher->Put(std::move(f));
          if (invalid) return;
        }
      });
  s->stages = std::move(stages);
}

void Manager::whenStagesIdle(const std::shared_ptr<sessionSub>& s, std::function<void()> next) {
  std::shared_ptr<pipelineStages> stages = s->stages;
  if (!stages) return next();
  // The writer hands to the pusher before it ends a run: once it is idle, the pusher
  // has everything.
  stages->writer->WhenIdle([this, stages, next = std::move(next)]() mutable {
    stages->pusher->WhenIdle([this, next = std::move(next)]() mutable { post(std::move(next)); });
  });
}

void Manager::fetch(const std::shared_ptr<sessionSub>& s, int batch, std::chrono::milliseconds wait, bool noWait,
                    std::function<void(pullResult)> next) {
  SubHandle sub = s->currentSub();
  if (!sub) {
    pullResult r;
    r.failure = nats::ErrPullInterrupted();
    return next(std::move(r));
  }
  // The completion comes on the connection's thread (or here): its step runs on the
  // session thread, and nothing it holds is released on the connection's thread.
  sub->Fetch(batch, wait, noWait, [this, next = std::move(next)](pullResult r) mutable {
    post([next = std::move(next), r = std::move(r)]() mutable { next(std::move(r)); });
  });
}

void Manager::pullNext(const std::shared_ptr<sessionSub>& s) {
  if (!alive(s) || !s->currentSub()) return unbound(s);
  auto [configured, max_wait] = cfg_->Read([](const config::Config& c) {
    return std::pair(c.pullBatchSize > 0 ? c.pullBatchSize : 200, c.pullMaxWaitSeconds > 0 ? c.pullMaxWaitSeconds : 10);
  });
  int batch = PullBatchFor(configured, s->lastSize);
  // A long poll for the first message only: it returns the moment one is there,
  // where a pull for a whole batch would wait for the batch or the full wait. After
  // a full batch more are likely waiting: one pull for a whole batch within the
  // flush window saves a request per batch, and an empty answer leads back here.
  if (s->backlog) {
    s->backlog = false;
    const auto window = cfg_->Read([](const config::Config& c) { return std::max(c.dbFlushIntervalMs, 0); });
    fetch(s, batch, window > 0 ? std::chrono::milliseconds(window) : kAvailableWait, window <= 0,
          [this, s](pullResult r) { onFirst(s, true, std::move(r)); });
    return;
  }
  fetch(s, 1, std::chrono::seconds(max_wait), false, [this, s](pullResult r) { onFirst(s, false, std::move(r)); });
}

void Manager::onFirst(const std::shared_ptr<sessionSub>& s, bool backlogPull, pullResult first) {
  if (!alive(s)) return unbound(s);
  if (first.msgs.empty()) {
    if (backlogPull && (!first.failure || IsPullTimeout(*first.failure))) return pullNext(s);
    base::Error f = first.failure.value_or(nats::ErrTimeout());
    return afterFetchError(s, f, [this, s] { pullNext(s); });
  }
  // What came first tells the size of what follows.
  size_t first_bytes = 0;
  for (const auto& m : first.msgs) first_bytes += m.data.size();
  s->lastSize = first_bytes / first.msgs.size();
  const int configured = cfg_->Read([](const config::Config& c) { return c.pullBatchSize > 0 ? c.pullBatchSize : 200; });
  auto& b = s->batch;
  b = {};
  b.size = std::max(PullBatchFor(configured, s->lastSize), static_cast<int>(first.msgs.size()));
  b.received = static_cast<int>(first.msgs.size());
  for (auto& m : first.msgs) b.pending.push_back(std::move(m));
  gather(s);
}

void Manager::take(sessionSub& s, pullResult r) {
  auto& b = s.batch;
  b.received += static_cast<int>(r.msgs.size());
  for (auto& m : r.msgs) b.pending.push_back(std::move(m));
  if (r.failure && !IsPullTimeout(*r.failure)) {
    b.error = r.failure;
    b.open = false;
  }
}

void Manager::gather(const std::shared_ptr<sessionSub>& s) {
  auto [flush_max, window_ms] = cfg_->Read([](const config::Config& c) {
    return std::pair(c.dbFlushMax > 0 ? c.dbFlushMax : 200, std::max(c.dbFlushIntervalMs, 0));
  });
  const std::chrono::milliseconds window(window_ms);
  auto& b = s->batch;
  while (true) {
    if (!b.grouping && !b.ready) {
      if (b.pending.empty()) {
        if (window.count() > 0 || !b.open || b.received >= b.size || !alive(s)) return batchDone(s);
        // Window 0: what is already waiting joins this batch, each still stored alone.
        b.open = false;
        return fetch(s, b.size - b.received, kAvailableWait, true, [this, s](pullResult r) {
          take(*s, std::move(r));
          if (s->batch.pending.empty()) return batchDone(s);
          gather(s);
        });
      }
      b.group.clear();
      b.group.push_back(std::move(b.pending.front()));
      b.pending.pop_front();
      if (window.count() > 0) {
        b.grouping = true;
        b.groupEnded = false;
        b.groupCap = std::min(flush_max, b.size);
        b.groupDeadline = std::chrono::steady_clock::now() + window;
      } else {
        b.ready = true;
      }
    }
    if (b.grouping) {
      while (static_cast<int>(b.group.size()) < b.groupCap && !b.pending.empty()) {
        b.group.push_back(std::move(b.pending.front()));
        b.pending.pop_front();
      }
      if (static_cast<int>(b.group.size()) < b.groupCap && !b.groupEnded && b.open && alive(s)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(b.groupDeadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() > 0) {
          return fetch(s, b.groupCap - static_cast<int>(b.group.size()), left, false, [this, s](pullResult r) {
            const bool timed_out = r.failure && IsPullTimeout(*r.failure);
            take(*s, std::move(r));
            if (timed_out && s->batch.pending.empty()) s->batch.groupEnded = true;
            gather(s);
          });
        }
      }
      b.grouping = false;
      b.ready = true;
    }
    if (!alive(s)) return unbound(s);
    // Handed over, the group is stored while the next pull goes out; a full queue
    // pauses the pulls until the writer takes what waits.
    size_t bytes = 0;
    for (const auto& m : b.group) bytes += m.data.size();
    const size_t count = b.group.size();
    if (!s->stages->writer->PutOrWait(b.group, [this, s] { post([this, s] { gather(s); }); })) return;
    b.ready = false;
    b.group = {};
    if (count > 0) s->lastSize = bytes / count;
    // With a window, one group ends the batch (once what was pulled is stored); the
    // next long poll starts the next one.
    if (window.count() > 0 && b.pending.empty()) return batchDone(s);
  }
}

void Manager::batchDone(const std::shared_ptr<sessionSub>& s) {
  if (!alive(s)) return unbound(s);
  auto& b = s->batch;
  s->backlog = b.received >= b.size;
  std::optional<base::Error> err = std::move(b.error);
  b = {};
  if (err) return afterFetchError(s, *err, [this, s] { pullNext(s); });
  pullNext(s);
}

void Manager::afterFetchError(const std::shared_ptr<sessionSub>& s, const base::Error& err,
                              std::function<void()> next) {
  if (!alive(s)) return unbound(s);
  if (IsPullTimeout(err)) return next();
  if (NeedsRebind(err)) {
    logger_->Warn("拉取已中断，将重建订阅", {{"session", s->sessionID}, {"error", err.Text()}});
    return unbound(s);
  }
  logger_->Warn("拉取消息失败，稍后重试", {{"session", s->sessionID}, {"error", err.Text()}});
  after(s, kPullRetryWait, std::move(next));
}

Manager::preparedGroup Manager::prepare(const std::shared_ptr<sessionSub>& s, const internal::Puller& sub,
                                        std::vector<MsgPtr> msgs) {
  preparedGroup out;
  RawCallback raw;
  {
    std::lock_guard lock(callbacksMu_);
    raw = raw_;
  }
  out.incoming.reserve(msgs.size());
  out.acks.reserve(msgs.size());
  for (auto& m : msgs) {
    if (IsInvalidMarker(m)) {
      out.marker = std::move(m);
      break;
    }
    auto meta = nats::ParseMetadata(m.reply);
    if (!meta) {
      logger_->Warn("获取消息元数据失败", {{"session", s->sessionID}, {"error", meta.error().Text()}});
      sub.Ack(m);
      continue;
    }
    if (raw) raw(m.data);
    store::IncomingMessage in;
    in.subject = std::move(m.subject);
    in.stream_seq = static_cast<int64_t>(meta->stream_seq);
    in.is_json = base::json::Valid(m.data, base::json::kMaxPayloadDepth);
    in.data = std::move(m.data);
    out.incoming.push_back(std::move(in));
    out.acks.push_back(internal::AckHandle{std::move(m.reply), meta->num_delivered});
  }
  return out;
}

Manager::flushed Manager::flush(const std::shared_ptr<sessionSub>& s, const internal::Puller& sub,
                                std::span<preparedGroup> groups) {
  flushed out;
  std::vector<std::vector<store::IncomingMessage>*> batches;
  for (preparedGroup& g : groups) batches.push_back(&g.incoming);
  // The texts move into the stored rows: the groups' are not read again.
  uint64_t bytes = 0;
  for (const preparedGroup& g : groups) {
    for (const auto& in : g.incoming) bytes += in.data.size();
  }
  storedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  auto results = store_->InsertBatchesMoved(s->sessionID, batches, clock_->Now());
  for (size_t i = 0; i < groups.size() && i < results.size(); ++i) {
    preparedGroup& group = groups[i];
    if (group.acks.empty()) continue;
    auto& r = results[i];
    if (!r) {
      logger_->Error("消息入库失败，整批 Nak 等待重投",
                     {{"session", s->sessionID}, {"count", group.acks.size()}, {"error", r.error()}});
      for (const auto& h : group.acks) nakWithBackoff(sub, h);
      continue;
    }
    // Stored and already-stored alike: both are safe on disk now.
    out.toAck.insert(out.toAck.end(), std::make_move_iterator(group.acks.begin()),
                     std::make_move_iterator(group.acks.end()));
    if (r->duplicates > 0) {
      logger_->Debug("去重跳过已入库消息", {{"session", s->sessionID}, {"duplicates", r->duplicates}});
    }
    logger_->Debug("消息已入库并 ack", {{"session", s->sessionID},
                                         {"count", r->messages.size()},
                                         {"duplicates", r->duplicates}});
    // prepare() set each JSON flag from its own check of the text.
    for (auto& m : r->messages) m.json_checked = true;
    if (!r->messages.empty()) out.stored.push_back(std::move(r->messages));
  }

  if (groups.empty()) return out;
  preparedGroup& group = groups.back();
  if (group.marker.has_value()) {
    const nats::Msg& marker = *group.marker;
    if (auto meta = nats::ParseMetadata(marker.reply); meta) {
      auto r = store_->UpdateLastStreamSeq(s->sessionID, static_cast<int64_t>(meta->stream_seq), clock_->Now());
      if (!r) logger_->Warn("记录失效标记序号失败", {{"session", s->sessionID}, {"error", r.error()}});
    }
    sub.Ack(marker);
    out.invalid = true;
  }
  return out;
}

std::chrono::seconds Manager::nakDelay(uint64_t numDelivered) {
  int64_t delay_s = 1;
  if (numDelivered > 1) delay_s = int64_t{1} << std::min<uint64_t>(numDelivered - 1, 5);
  return std::chrono::seconds(std::min<int64_t>(delay_s, 30));
}

void Manager::nakWithBackoff(const internal::Puller& sub, const internal::AckHandle& msg) {
  sub.NakWithDelay(msg, nakDelay(msg.delivered));
}

void Manager::push(const std::string& session_id, const std::vector<store::Message>& records) {
  if (records.empty()) return;
  MessageCallback one;
  MessagesCallback many;
  {
    std::lock_guard lock(callbacksMu_);
    one = onMessage_;
    many = onMessages_;
  }
  if (records.size() == 1) {
    if (one) one(session_id, records.front());
    return;
  }
  if (many) {
    many(session_id, records);
  } else if (one) {
    for (const auto& r : records) one(session_id, r);
  }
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
      std::lock_guard lock(callbacksMu_);
      cb = onInvalid_;
    }
    if (cb) cb(id);
  };
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!js) return report(std::nullopt);
  {
    std::lock_guard lock(backgroundMu_);
    ++background_;
  }
  std::string stream = cfg_->Read([](const config::Config& c) { return c.jetstreamStream; });
  js->DeleteConsumer(stream, s->durable, [this, report](base::Result<void> r) {
    std::optional<base::Error> err;
    if (!r) err = r.error();
    pushPool_->Post([this, report, err] {
      report(err);
      std::lock_guard lock(backgroundMu_);
      --background_;
      backgroundCv_.notify_all();
    });
  });
}

}  // namespace kiv::natsclient
