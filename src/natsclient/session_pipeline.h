// The fetch, persist and push pipeline of one bound session: pull, group, store in
// one transaction, acknowledge only what is stored, hand the new rows on, and stop at
// the session's invalid marker. Built from what it pulls from, a store function and
// a push callback, so it runs without consumer administration. Internal to
// natsclient.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "nats/msg.h"
#include "natsclient/puller.h"
#include "natsclient/workers.h"
#include "store/store.h"

namespace kiv::natsclient {

// The value of the header "X-KIV-Event" that marks a session invalid.
inline constexpr std::string_view kEventHeader = "X-KIV-Event";
inline constexpr std::string_view kEventInvalid = "invalid";

namespace internal {

class SessionPipeline : public std::enable_shared_from_this<SessionPipeline> {
 public:
  // Stores groups of the session in one commit, one result per group.
  using InsertFn = std::function<std::vector<base::Result<store::InsertResult>>(
      std::span<std::vector<store::IncomingMessage>* const> groups)>;
  // Records the stream sequence of the session's invalid marker.
  using MarkInvalidFn = std::function<base::Result<void>(int64_t stream_seq)>;
  using RawFn = std::function<void(std::string_view payload)>;

  struct Parts {
    std::string session_id;
    std::shared_ptr<PullSource> source;
    InsertFn insert;
    MarkInvalidFn mark_invalid;
    // The rows one commit stored, in stream order; on a thread of `push_pool`.
    std::function<void(const std::vector<store::Message>& rows)> push;
    // The invalid marker was stored, after the rows before it were pushed; on a
    // thread of `push_pool`. The pipeline has asked the session to stop.
    std::function<void()> on_invalid;
    // The raw-payload hook of the moment (may give an empty function); read once per group.
    std::function<RawFn()> raw;
    // False once the session stopped or another subscription replaced it.
    std::function<bool()> alive;
    // The session's; the pipeline requests a stop at the invalid marker.
    std::stop_source stop;
    // Where the steps run, one at a time (the manager's session thread).
    boost::asio::any_io_executor steps;
    WorkerPool* store_pool = nullptr;
    WorkerPool* push_pool = nullptr;
    std::shared_ptr<config::SharedConfig> cfg;
    std::shared_ptr<logging::Logger> logger;
    // The average message size seen before (0: unknown), which bounds the first pull.
    size_t last_size = 0;
  };

  static std::shared_ptr<SessionPipeline> Make(Parts parts);
  SessionPipeline(const SessionPipeline&) = delete;
  SessionPipeline& operator=(const SessionPipeline&) = delete;

  // Pulls until the session stops or its binding breaks; then, once everything fetched
  // has been stored and handed on, `ended` runs on the steps' executor. Once only; on
  // the steps' executor.
  void Start(std::function<void()> ended);
  // Ends a wait between failed pulls at once (the fetch itself is ended by
  // interrupting the source). Any thread.
  void Cancel();
  // The average message size of the last group; on the steps' executor.
  size_t LastSize() const { return last_size_; }

  // The redelivery delay after a failed store, by JetStream's delivery count:
  // 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s.
  static std::chrono::seconds NakDelay(uint64_t num_delivered);

 private:
  struct Stages;
  using PullResult = PullBatch;

  // A fetched group read once, on the store pool before it is stored: the rows to
  // insert, how to acknowledge the messages they came from, and the session's invalid
  // marker if the group ends with it. The messages themselves are freed here: the
  // client's reading thread allocated them, and the sooner they go back, the less its
  // heap grows.
  struct PreparedGroup {
    std::vector<store::IncomingMessage> incoming;
    std::vector<AckHandle> acks;  // one per entry of `incoming`
    std::optional<nats::Msg> marker;
  };
  // What storing groups came to: the rows newly stored (for the pages), the groups'
  // messages to acknowledge to JetStream (all stored now), and whether the last group
  // ended with the session's invalid marker.
  struct Flushed {
    std::vector<std::vector<store::Message>> stored;  // one entry per group that stored rows
    std::vector<AckHandle> to_ack;
    bool invalid = false;
  };

  explicit SessionPipeline(Parts parts);

  void Post(std::function<void()> fn);
  bool Alive() const { return parts_.alive(); }
  void StartStages();
  // Nothing more is pulled: `ended_` runs once the stages are empty.
  void End();
  void PullNext();
  void OnFirst(bool backlog_pull, PullResult first);
  // Gathers the batch into groups and hands them to the writer, pulling more within
  // the window; pauses while the writer's queue is full.
  void Gather();
  void BatchDone();
  // After a failed pull: `next` (at once, or after a pause), or the end.
  void afterFetchError(const base::Error& err, std::function<void()> next);
  // Adds what a pull of the batch brought.
  void Take(PullResult r);
  void Fetch(int batch, std::chrono::milliseconds wait, bool no_wait, std::function<void(PullResult)> next);
  PreparedGroup Prepare(std::vector<nats::Msg> msgs);
  // Stores the groups in one commit; only the last may end with the marker.
  Flushed flush(std::span<PreparedGroup> groups);
  void nakWithBackoff(const AckHandle& msg) const;

  Parts parts_;
  std::function<void()> ended_;
  std::shared_ptr<Stages> stages_;
  boost::asio::steady_timer timer_;

  // Steps only (see the class comment of the manager's sessions).
  bool backlog_ = false;  // the last batch was full
  size_t last_size_ = 0;
  struct BatchState {
    std::deque<nats::Msg> pending;
    int received = 0;
    int size = 0;
    bool open = true;
    std::vector<nats::Msg> group;
    bool grouping = false;     // `group` is gathering within its window
    bool group_ended = false;  // its last pull expired with nothing more
    bool ready = false;        // `group` waits for room in the writer
    std::chrono::steady_clock::time_point group_deadline{};
    int group_cap = 0;
    std::optional<base::Error> error;
  } batch_;
};

}  // namespace internal
}  // namespace kiv::natsclient
