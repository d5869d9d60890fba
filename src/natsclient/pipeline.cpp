// The fetch, persist and push pipeline of one bound session: pull, group, store in
// one transaction, acknowledge only what is stored, hand the new rows on, and retire
// the session on an invalid marker.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <deque>
#include <iterator>
#include <span>
#include <tuple>

#include "base/json.h"
#include "base/sleep.h"
#include "base/strings.h"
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
         nats::IsConsumerNotFound(f) || base::ContainsFold(f.Text(), "consumer deleted") ||
         base::ContainsFold(f.Text(), "consumer not found");
}

bool IsInvalidMarker(const nats::Msg& m) {
  // Header names match exactly, with case.
  for (const auto& h : m.headers) {
    if (h.name == kEventHeader) return h.value == kEventInvalid;
  }
  return false;
}

// One step of a session's pipeline: items are handled in order, while the step
// before goes on with the next. Storing runs beside the next pull, and handing
// stored rows to the pages beside the next commit. Up to `depth` items wait; a run
// takes all that wait at once, so a step that falls behind handles them together (a
// session's groups then share one commit). The runs go to a pool shared by every
// session, one run of a stage at a time, so the threads do not grow with the sessions.
template <typename T>
class Stage {
 public:
  using Handle = std::function<void(std::vector<T>&)>;
  Stage(internal::WorkerPool& pool, size_t depth, Handle handle)
      : pool_(pool), handle_(std::move(handle)), depth_(std::max<size_t>(depth, 1)) {}
  // Handles what is still queued, then ends.
  ~Stage() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !scheduled_; });
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Returns once everything put before is handled.
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_.empty() && !scheduled_; });
  }

  // Waits while `depth` items are already queued.
  void Put(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_.size() < depth_; });
    queued_.push_back(std::move(item));
    if (!scheduled_) {
      scheduled_ = true;
      pool_.Post([this] { run(); });
    }
  }

 private:
  // One batch per run: a busy session goes to the back of the pool's queue between
  // its batches instead of holding a thread while others wait.
  void run() {
    std::unique_lock lock(mu_);
    std::vector<T> items;
    items.swap(queued_);
    cv_.notify_all();
    lock.unlock();
    handle_(items);
    items.clear();
    lock.lock();
    if (!queued_.empty()) {
      pool_.Post([this] { run(); });
      return;
    }
    scheduled_ = false;
    cv_.notify_all();
  }

  internal::WorkerPool& pool_;
  Handle handle_;
  const size_t depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> queued_;
  bool scheduled_ = false;  // a run is queued on the pool or running
};

// Groups that wait for the thread that stores while it commits. A session that
// fetches faster than it stores then commits up to four groups at a time (its
// consumer has at most five unacknowledged at the default settings); measured
// against two, delivery went up by about an eighth, memory under load did not.
constexpr size_t kStoreQueue = 4;

}  // namespace

void Manager::fetchLoop(std::stop_token token, const std::shared_ptr<sessionSub>& s) {
  SubHandle sub = s->currentSub();
  if (!sub) return;
  // Rows stored before the session stopped still go to its pages, and their
  // messages to JetStream as acknowledged: they are stored already. Acknowledging
  // here, beside the next commit, keeps the thread that stores on storing.
  Stage<flushed> pusher(*pushPool_, 1, [this, s, sub](std::vector<flushed>& all) {
    for (flushed& f : all) {
      for (const auto& h : f.toAck) sub->Ack(h);
      for (const auto& rows : f.stored) push(s->sessionID, rows);
    }
  });
  // A group fetched before the session stopped is not stored after it (the pull
  // ended it, so its messages come again from JetStream).
  Stage<preparedGroup> writer(*storePool_, kStoreQueue, [this, token, s, sub, &pusher](std::vector<preparedGroup>& all) {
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
      if (!f.stored.empty() || !f.toAck.empty()) pusher.Put(std::move(f));
      if (invalid) {
        // The rows before the marker reach the pages before they are told the session
        // ended.
        pusher.Drain();
        handleInvalid(s);
        return;
      }
    }
  });
  bool backlog = false;
  size_t last_size = 0;  // the average message size of the last group
  while (!token.stop_requested()) {
    if (!s->currentSub()) return;
    auto [configured, max_wait] = cfg_->Read([](const config::Config& c) {
      return std::pair(c.pullBatchSize > 0 ? c.pullBatchSize : 200, c.pullMaxWaitSeconds > 0 ? c.pullMaxWaitSeconds : 10);
    });
    int batch = PullBatchFor(configured, last_size);
    // A long poll for the first message only: it returns the moment one is there,
    // where a pull for a whole batch would wait for the batch or the full wait. After
    // a full batch more are likely waiting: one pull for a whole batch within the
    // flush window saves a request per batch, and an empty answer leads back here.
    pullResult first;
    if (backlog) {
      const auto window = cfg_->Read([](const config::Config& c) { return std::max(c.dbFlushIntervalMs, 0); });
      first = window > 0 ? sub->Fetch(batch, std::chrono::milliseconds(window), false)
                         : sub->Fetch(batch, kAvailableWait, true);
      backlog = false;
      if (first.msgs.empty()) {
        if (first.failure && !IsPullTimeout(*first.failure) && !afterFetchError(token, s, *first.failure)) return;
        continue;
      }
    } else {
      first = sub->Fetch(1, std::chrono::seconds(max_wait), false);
    }
    if (first.msgs.empty()) {
      base::Error f = first.failure.value_or(nats::ErrTimeout());
      if (!afterFetchError(token, s, f)) return;
      continue;
    }
    // What came first tells the size of what follows.
    size_t first_bytes = 0;
    for (const auto& m : first.msgs) first_bytes += m.data.size();
    last_size = first_bytes / first.msgs.size();
    batch = std::max(PullBatchFor(configured, last_size), static_cast<int>(first.msgs.size()));
    consumeResult r = consume(token, *sub, std::move(first.msgs), batch, [&](std::vector<MsgPtr> group) {
      preparedGroup g = prepare(s, *sub, std::move(group));
      size_t bytes = 0;
      for (const auto& in : g.incoming) bytes += in.data.size();
      if (!g.incoming.empty()) last_size = bytes / g.incoming.size();
      writer.Put(std::move(g));
    });
    if (r.finished && r.error && !afterFetchError(token, s, *r.error)) return;
    if (!r.cont) return;
    backlog = r.received >= batch;
  }
}

bool Manager::afterFetchError(std::stop_token token, const std::shared_ptr<sessionSub>& s, const base::Error& err) {
  if (token.stop_requested()) return false;
  if (IsPullTimeout(err)) return true;
  if (NeedsRebind(err)) {
    logger_->Warn("拉取已中断，将重建订阅", {{"session", s->sessionID}, {"error", err.Text()}});
    return false;
  }
  logger_->Warn("拉取消息失败，稍后重试", {{"session", s->sessionID}, {"error", err.Text()}});
  return base::SleepFor(token, kPullRetryWait);
}

Manager::consumeResult Manager::consume(std::stop_token token, internal::Puller& sub, std::vector<MsgPtr> first,
                                        int batchSize, const std::function<void(std::vector<MsgPtr>)>& store) {
  auto [flush_max, window_ms] = cfg_->Read([](const config::Config& c) {
    return std::pair(c.dbFlushMax > 0 ? c.dbFlushMax : 200, std::max(c.dbFlushIntervalMs, 0));
  });
  const std::chrono::milliseconds window(window_ms);

  std::deque<MsgPtr> pending;
  for (auto& m : first) pending.push_back(std::move(m));
  int received = static_cast<int>(pending.size());
  bool open = true;  // this batch may still pull
  consumeResult out;

  auto take = [&](pullResult r) {
    received += static_cast<int>(r.msgs.size());
    for (auto& m : r.msgs) pending.push_back(std::move(m));
    if (r.failure && !IsPullTimeout(*r.failure)) {
      out.error = r.failure;
      open = false;
    }
  };

  while (true) {
    if (pending.empty()) {
      if (window.count() > 0 || !open || received >= batchSize || token.stop_requested()) break;
      // Window 0: what is already waiting joins this batch, each still stored alone.
      open = false;
      take(sub.Fetch(batchSize - received, kAvailableWait, true));
      if (pending.empty()) break;
    }

    std::vector<MsgPtr> group;
    group.push_back(std::move(pending.front()));
    pending.pop_front();
    if (window.count() > 0) {
      const int cap = std::min(flush_max, batchSize);
      const auto deadline = std::chrono::steady_clock::now() + window;
      while (static_cast<int>(group.size()) < cap) {
        if (!pending.empty()) {
          group.push_back(std::move(pending.front()));
          pending.pop_front();
          continue;
        }
        if (!open || token.stop_requested()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pullResult r = sub.Fetch(cap - static_cast<int>(group.size()), left, false);
        bool timed_out = r.failure && IsPullTimeout(*r.failure);
        take(std::move(r));
        if (timed_out && pending.empty()) break;
      }
    }

    if (token.stop_requested()) return {false, false, std::nullopt};
    store(std::move(group));
    // With a window, one group ends the batch (once what was pulled is stored); the
    // next long poll starts the next one.
    if (window.count() > 0 && pending.empty()) break;
  }
  out.finished = true;
  out.cont = !token.stop_requested();
  out.received = received;
  return out;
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
  stop(*s);
  if (auto js = client_->JS()) {
    std::string stream = cfg_->Read([](const config::Config& c) { return c.jetstreamStream; });
    if (auto r = js->DeleteConsumer(stream, s->durable); !r) {
      logger_->Warn("删除消费者失败", {{"session", s->sessionID}, {"error", r.error()}});
    }
  }
  publishAction(s->sessionID, "offline");
  InvalidCallback cb;
  {
    std::lock_guard lock(callbacksMu_);
    cb = onInvalid_;
  }
  if (cb) cb(s->sessionID);
}

}  // namespace kiv::natsclient
