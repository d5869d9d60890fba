#include "natsclient/session_pipeline.h"

#include <algorithm>
#include <mutex>
#include <stop_token>

#include <boost/asio/post.hpp>
#include <deque>
#include <iterator>
#include <span>

#include "base/json.h"
#include "nats/jsapi.h"
#include "nats/pull.h"

namespace kiv::natsclient::internal {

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

  // Queues `item`, or, while `depth` items wait, leaves it and calls `on_room` once
  // there is room (on a thread of the pool).
  bool PutOrWait(T& item, std::function<void()> on_room) {
    std::unique_lock lock(mu_);
    if (queued_.size() >= depth_) {
      room_ = std::move(on_room);
      return false;
    }
    queued_.push_back(std::move(item));
    ScheduleLocked();
    return true;
  }
  // Queues `item` whatever waits (the step before is bounded already).
  void Put(T item) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(item));
    ScheduleLocked();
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
  void ScheduleLocked() {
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

struct SessionPipeline::Stages {
  std::shared_ptr<Stage<std::vector<nats::Msg>>> writer;
  std::shared_ptr<Stage<Flushed>> pusher;
};

SessionPipeline::SessionPipeline(Parts parts)
    : parts_(std::move(parts)), timer_(parts_.steps), last_size_(parts_.last_size) {}

std::shared_ptr<SessionPipeline> SessionPipeline::Make(Parts parts) {
  return std::shared_ptr<SessionPipeline>(new SessionPipeline(std::move(parts)));
}

void SessionPipeline::Start(std::function<void()> ended) {
  ended_ = std::move(ended);
  StartStages();
  PullNext();
}

void SessionPipeline::Cancel() {
  boost::asio::post(parts_.steps, [self = shared_from_this()] { self->timer_.cancel(); });
}

void SessionPipeline::Post(std::function<void()> fn) { boost::asio::post(parts_.steps, std::move(fn)); }

void SessionPipeline::StartStages() {
  std::stop_token token = parts_.stop.get_token();
  auto stages = std::make_shared<Stages>();
  std::weak_ptr<SessionPipeline> weak = weak_from_this();
  // Rows stored before the session stopped still go to its pages, and their
  // messages to JetStream as acknowledged: they are stored already. Acknowledging
  // here, beside the next commit, keeps the thread that stores on storing. The
  // invalid marker's session ends here, after the rows before it went out.
  stages->pusher = std::make_shared<Stage<Flushed>>(*parts_.push_pool, 1, [weak](std::vector<Flushed>& all) {
    auto self = weak.lock();
    if (!self) return;
    for (Flushed& f : all) {
      for (const auto& h : f.to_ack) self->parts_.source->Ack(h);
      for (const auto& rows : f.stored) self->parts_.push(rows);
      if (f.invalid) {
        self->parts_.on_invalid();
        return;
      }
    }
  });
  // A group fetched before the session stopped is not stored after it (the pull
  // ended it, so its messages come again from JetStream). Groups are prepared here,
  // so that the steps never read a payload.
  stages->writer = std::make_shared<Stage<std::vector<nats::Msg>>>(
      *parts_.store_pool, kStoreQueue, [weak, token, pusher = stages->pusher](std::vector<std::vector<nats::Msg>>& raw) {
        auto self = weak.lock();
        if (!self || token.stop_requested()) return;
        std::vector<PreparedGroup> all;
        all.reserve(raw.size());
        for (auto& msgs : raw) all.push_back(self->Prepare(std::move(msgs)));
        // The groups share a commit up to the first one that ends with the session's
        // invalid marker; the session stops there. A window of 0 stores each message in
        // a transaction of its own.
        const bool share = self->parts_.cfg->Read([](const config::Config& c) { return c.dbFlushIntervalMs > 0; });
        std::span<PreparedGroup> rest(all);
        while (!rest.empty()) {
          if (token.stop_requested()) return;
          size_t n = 0;
          while (n < rest.size()) {
            if (rest[n++].marker.has_value() || !share) break;
          }
          Flushed f = self->flush(rest.first(n));
          rest = rest.subspan(n);
          const bool invalid = f.invalid;
          if (invalid) {
            // Nothing after the marker is stored; the pages hear of it once the rows
            // before it reached them.
            self->parts_.stop.request_stop();
          }
          if (!f.stored.empty() || !f.to_ack.empty() || invalid) pusher->Put(std::move(f));
          if (invalid) return;
        }
      });
  stages_ = std::move(stages);
}

void SessionPipeline::End() {
  std::shared_ptr<Stages> stages = std::move(stages_);
  auto ended = std::move(ended_);
  ended_ = nullptr;
  if (!ended) return;
  if (!stages) return ended();
  // The writer hands to the pusher before it ends a run: once it is idle, the pusher
  // has everything.
  stages->writer->WhenIdle([this, self = shared_from_this(), stages, ended = std::move(ended)]() mutable {
    stages->pusher->WhenIdle(
        [this, self, ended = std::move(ended)]() mutable { Post([self, ended = std::move(ended)] { ended(); }); });
  });
}

void SessionPipeline::Fetch(int batch, std::chrono::milliseconds wait, bool no_wait,
                            std::function<void(PullResult)> next) {
  // The completion comes on the connection's thread (or here): its step runs on the
  // steps' executor, and nothing it holds is released on the connection's thread.
  parts_.source->Fetch(batch, wait, no_wait, [this, self = shared_from_this(), next = std::move(next)](PullResult r) mutable {
    Post([self = std::move(self), next = std::move(next), r = std::move(r)]() mutable { next(std::move(r)); });
  });
}

void SessionPipeline::PullNext() {
  if (!Alive()) return End();
  auto [configured, max_wait] = parts_.cfg->Read([](const config::Config& c) {
    return std::pair(c.pullBatchSize > 0 ? c.pullBatchSize : 200, c.pullMaxWaitSeconds > 0 ? c.pullMaxWaitSeconds : 10);
  });
  int batch = PullBatchFor(configured, last_size_);
  // A long poll for the first message only: it returns the moment one is there,
  // where a pull for a whole batch would wait for the batch or the full wait. After
  // a full batch more are likely waiting: one pull for a whole batch within the
  // flush window saves a request per batch, and an empty answer leads back here.
  if (backlog_) {
    backlog_ = false;
    const auto window = parts_.cfg->Read([](const config::Config& c) { return std::max(c.dbFlushIntervalMs, 0); });
    Fetch(batch, window > 0 ? std::chrono::milliseconds(window) : kAvailableWait, window <= 0,
          [this](PullResult r) { OnFirst(true, std::move(r)); });
    return;
  }
  Fetch(1, std::chrono::seconds(max_wait), false, [this](PullResult r) { OnFirst(false, std::move(r)); });
}

void SessionPipeline::OnFirst(bool backlog_pull, PullResult first) {
  if (!Alive()) return End();
  if (first.msgs.empty()) {
    if (backlog_pull && (!first.failure || IsPullTimeout(*first.failure))) return PullNext();
    base::Error f = first.failure.value_or(nats::ErrTimeout());
    return afterFetchError(f, [this] { PullNext(); });
  }
  // What came first tells the size of what follows.
  size_t first_bytes = 0;
  for (const auto& m : first.msgs) first_bytes += m.data.size();
  last_size_ = first_bytes / first.msgs.size();
  const int configured =
      parts_.cfg->Read([](const config::Config& c) { return c.pullBatchSize > 0 ? c.pullBatchSize : 200; });
  auto& b = batch_;
  b = {};
  b.size = std::max(PullBatchFor(configured, last_size_), static_cast<int>(first.msgs.size()));
  b.received = static_cast<int>(first.msgs.size());
  for (auto& m : first.msgs) b.pending.push_back(std::move(m));
  Gather();
}

void SessionPipeline::Take(PullResult r) {
  auto& b = batch_;
  b.received += static_cast<int>(r.msgs.size());
  for (auto& m : r.msgs) b.pending.push_back(std::move(m));
  if (r.failure && !IsPullTimeout(*r.failure)) {
    b.error = r.failure;
    b.open = false;
  }
}

void SessionPipeline::Gather() {
  auto [flush_max, window_ms] = parts_.cfg->Read([](const config::Config& c) {
    return std::pair(c.dbFlushMax > 0 ? c.dbFlushMax : 200, std::max(c.dbFlushIntervalMs, 0));
  });
  const std::chrono::milliseconds window(window_ms);
  auto& b = batch_;
  while (true) {
    if (!b.grouping && !b.ready) {
      if (b.pending.empty()) {
        if (window.count() > 0 || !b.open || b.received >= b.size || !Alive()) return BatchDone();
        // Window 0: what is already waiting joins this batch, each still stored alone.
        b.open = false;
        return Fetch(b.size - b.received, kAvailableWait, true, [this](PullResult r) {
          Take(std::move(r));
          if (batch_.pending.empty()) return BatchDone();
          Gather();
        });
      }
      b.group.clear();
      b.group.push_back(std::move(b.pending.front()));
      b.pending.pop_front();
      if (window.count() > 0) {
        b.grouping = true;
        b.group_ended = false;
        b.group_cap = std::min(flush_max, b.size);
        b.group_deadline = std::chrono::steady_clock::now() + window;
      } else {
        b.ready = true;
      }
    }
    if (b.grouping) {
      while (static_cast<int>(b.group.size()) < b.group_cap && !b.pending.empty()) {
        b.group.push_back(std::move(b.pending.front()));
        b.pending.pop_front();
      }
      if (static_cast<int>(b.group.size()) < b.group_cap && !b.group_ended && b.open && Alive()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(b.group_deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          return Fetch(b.group_cap - static_cast<int>(b.group.size()), left, false, [this](PullResult r) {
            const bool timed_out = r.failure && IsPullTimeout(*r.failure);
            Take(std::move(r));
            if (timed_out && batch_.pending.empty()) batch_.group_ended = true;
            Gather();
          });
        }
      }
      b.grouping = false;
      b.ready = true;
    }
    if (!Alive()) return End();
    // Handed over, the group is stored while the next pull goes out; a full queue
    // pauses the pulls until the writer takes what waits.
    size_t bytes = 0;
    for (const auto& m : b.group) bytes += m.data.size();
    const size_t count = b.group.size();
    if (!stages_->writer->PutOrWait(b.group, [this, self = shared_from_this()] { Post([self] { self->Gather(); }); })) {
      return;
    }
    b.ready = false;
    b.group = {};
    if (count > 0) last_size_ = bytes / count;
    // With a window, one group ends the batch (once what was pulled is stored); the
    // next long poll starts the next one.
    if (window.count() > 0 && b.pending.empty()) return BatchDone();
  }
}

void SessionPipeline::BatchDone() {
  if (!Alive()) return End();
  auto& b = batch_;
  backlog_ = b.received >= b.size;
  std::optional<base::Error> err = std::move(b.error);
  b = {};
  if (err) return afterFetchError(*err, [this] { PullNext(); });
  PullNext();
}

void SessionPipeline::afterFetchError(const base::Error& err, std::function<void()> next) {
  if (!Alive()) return End();
  if (IsPullTimeout(err)) return next();
  if (NeedsRebind(err)) {
    parts_.logger->Warn("拉取已中断，将重建订阅", {{"session", parts_.session_id}, {"error", err.Text()}});
    return End();
  }
  parts_.logger->Warn("拉取消息失败，稍后重试", {{"session", parts_.session_id}, {"error", err.Text()}});
  timer_.expires_after(kPullRetryWait);
  timer_.async_wait([this, self = shared_from_this(), next = std::move(next)](const boost::system::error_code&) {
    if (!Alive()) return End();
    next();
  });
}

SessionPipeline::PreparedGroup SessionPipeline::Prepare(std::vector<nats::Msg> msgs) {
  PreparedGroup out;
  RawFn raw = parts_.raw ? parts_.raw() : RawFn();
  out.incoming.reserve(msgs.size());
  out.acks.reserve(msgs.size());
  for (auto& m : msgs) {
    if (IsInvalidMarker(m)) {
      out.marker = std::move(m);
      break;
    }
    auto meta = nats::ParseMetadata(m.reply);
    if (!meta) {
      parts_.logger->Warn("获取消息元数据失败", {{"session", parts_.session_id}, {"error", meta.error().Text()}});
      parts_.source->Ack(m);
      continue;
    }
    if (raw) raw(m.data);
    store::IncomingMessage in;
    in.subject = std::move(m.subject);
    in.stream_seq = static_cast<int64_t>(meta->stream_seq);
    in.is_json = base::json::Valid(m.data, base::json::kMaxPayloadDepth);
    in.data = std::move(m.data);
    out.incoming.push_back(std::move(in));
    out.acks.push_back(AckHandle{std::move(m.reply), meta->num_delivered});
  }
  return out;
}

SessionPipeline::Flushed SessionPipeline::flush(std::span<PreparedGroup> groups) {
  Flushed out;
  std::vector<std::vector<store::IncomingMessage>*> batches;
  for (PreparedGroup& g : groups) batches.push_back(&g.incoming);
  // The texts move into the stored rows: the groups' are not read again.
  auto results = parts_.insert(batches);
  const std::string& session = parts_.session_id;
  for (size_t i = 0; i < groups.size() && i < results.size(); ++i) {
    PreparedGroup& group = groups[i];
    if (group.acks.empty()) continue;
    auto& r = results[i];
    if (!r) {
      parts_.logger->Error("消息入库失败，整批 Nak 等待重投",
                           {{"session", session}, {"count", group.acks.size()}, {"error", r.error()}});
      for (const auto& h : group.acks) nakWithBackoff(h);
      continue;
    }
    // Stored and already-stored alike: both are safe on disk now.
    out.to_ack.insert(out.to_ack.end(), std::make_move_iterator(group.acks.begin()),
                      std::make_move_iterator(group.acks.end()));
    if (r->duplicates > 0) {
      parts_.logger->Debug("去重跳过已入库消息", {{"session", session}, {"duplicates", r->duplicates}});
    }
    parts_.logger->Debug("消息已入库并 ack",
                         {{"session", session}, {"count", r->messages.size()}, {"duplicates", r->duplicates}});
    // Prepare() set each JSON flag from its own check of the text.
    for (auto& m : r->messages) m.json_checked = true;
    if (!r->messages.empty()) out.stored.push_back(std::move(r->messages));
  }

  if (groups.empty()) return out;
  PreparedGroup& group = groups.back();
  if (group.marker.has_value()) {
    const nats::Msg& marker = *group.marker;
    if (auto meta = nats::ParseMetadata(marker.reply); meta) {
      auto r = parts_.mark_invalid(static_cast<int64_t>(meta->stream_seq));
      if (!r) parts_.logger->Warn("记录失效标记序号失败", {{"session", session}, {"error", r.error()}});
    }
    parts_.source->Ack(marker);
    out.invalid = true;
  }
  return out;
}

std::chrono::seconds SessionPipeline::NakDelay(uint64_t num_delivered) {
  int64_t delay_s = 1;
  if (num_delivered > 1) delay_s = int64_t{1} << std::min<uint64_t>(num_delivered - 1, 5);
  return std::chrono::seconds(std::min<int64_t>(delay_s, 30));
}

void SessionPipeline::nakWithBackoff(const AckHandle& msg) const {
  parts_.source->NakWithDelay(msg, NakDelay(msg.delivered));
}

}  // namespace kiv::natsclient::internal
