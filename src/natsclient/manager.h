// The session consumers: one durable JetStream pull consumer and one task per
// subscribed session, the fetch–store–acknowledge–push pipeline, the re-push of stored
// messages no page acknowledged, and the sessions' "alive"/"offline" action reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "logging/logging.h"
#include "nats/jsapi.h"
#include "natsclient/client.h"
#include "natsclient/handles.h"
#include "natsclient/names.h"
#include "natsclient/puller.h"
#include "natsclient/workers.h"
#include "store/store.h"

namespace kiv::natsclient {

// The value of the header "X-KIV-Event" that marks a session invalid.
inline constexpr std::string_view kEventHeader = "X-KIV-Event";
inline constexpr std::string_view kEventInvalid = "invalid";
inline constexpr std::string_view kDefaultActionsSubject = "kiv.agent.actions";

class Manager {
 public:
  using MessageCallback = std::function<void(const std::string& session_id, const store::Message& msg)>;
  using MessagesCallback =
      std::function<void(const std::string& session_id, const std::vector<store::Message>& msgs)>;
  using InvalidCallback = std::function<void(const std::string& session_id)>;
  using SubscribeFailedCallback = std::function<void(const std::string& session_id, const base::Error& error)>;
  using RawCallback = std::function<void(std::string_view payload)>;
  // The sessions that have an open page right now.
  using OnlineCallback = std::function<std::vector<std::string>()>;

  // `client` and `store` must outlive the manager. `clock` gives the times stored
  // with messages and the redelivery scan's now (tests move it by hand).
  static std::unique_ptr<Manager> NewManager(Client* client, store::Store* store,
                                             std::shared_ptr<config::SharedConfig> cfg,
                                             std::shared_ptr<logging::Logger> logger,
                                             std::shared_ptr<const base::Clock> clock = base::DefaultClock());
  // Close, then waits for every session task that was still winding down.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Callbacks run on session tasks and on the redelivery task, concurrently; they
  // must return promptly (the next store write of that session waits for them).
  void SetOnMessage(MessageCallback f);
  void SetOnMessages(MessagesCallback f);
  void SetOnInvalid(InvalidCallback f);
  // A subscribed session that cannot be served: its consumer's name is taken by a
  // consumer of another subject (the task keeps retrying the bind), or its task could
  // not start. For the session's open pages.
  void SetOnSubscribeFailed(SubscribeFailedCallback f);
  void SetRawLog(RawCallback f);
  // The redelivery scan pushes only to sessions this names (a session without a page
  // gets its replay when one opens). Unset: every subscribed session.
  void SetOnlineSessions(OnlineCallback f);

  // Starts the session's consumer task; subscribing twice is harmless. Connection
  // problems are the task's business: it returns within about half a second whatever
  // the server does (the stream's end is read with that bound, else the consumer
  // starts at the subscription's time). Fails for an id that ValidateSessionID
  // refuses, after Close, when the session's task cannot start, and while the
  // session's last bind was refused (with that refusal).
  base::Result<void> Subscribe(const std::string& session_id);
  // Stops the session's task (waiting at most 2 s), keeps its consumer on the server,
  // and reports the session "offline" (see ReportOffline). Does nothing for a session
  // not subscribed.
  void Unsubscribe(const std::string& session_id);
  // Subscribed sessions, in no particular order.
  std::vector<std::string> ActiveSessions() const;
  // The session's NATS subject: subjectPrefix followed by the id.
  std::string Subject(std::string_view session_id) const;
  // Stops every session task (at most 2 s each); consumers stay on the server and no
  // action is reported. Later Subscribe calls fail.
  void Close();

  // The redelivery task: a scan every second until `token` is cancelled. Blocks.
  void StartRedelivery(std::stop_token token);

  // Publish the session's "alive" / "offline" action through JetStream. They return
  // at once: one thread of the manager publishes the actions in order, waiting for
  // the stream's answer (up to the JetStream request wait, 5 s); while 1024 wait,
  // more are dropped. Best effort. At most one "alive" per session goes out per
  // second (pages ping often); after an "offline" the next one goes out at once.
  void ReportAlive(const std::string& session_id);
  void ReportOffline(const std::string& session_id);

 private:
  friend class ManagerTestPeer;

  using MsgPtr = nats::Msg;
  using SubHandle = std::shared_ptr<internal::Puller>;

  struct sessionSub {
    std::string sessionID;
    std::string durable;
    std::stop_source stop;
    uint64_t startSeq = 0;
    // When startSeq could not be read at Subscribe (no connection yet): the
    // subscription's time, so that the consumer made later still starts there.
    base::TimePoint startTime{};
    std::mutex mu;  // guards sub, refused
    SubHandle sub;
    // Why the last bind was refused; cleared by a bind.
    std::optional<base::Error> refused;
    // Stands for the wait group: set when the session task has ended.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;

    SubHandle currentSub();
  };

  struct redeliverState {
    int count = 0;
    base::TimePoint next;
  };

  // The consumer configuration that a bind asks for.
  struct consumerSettings {
    std::string durable;
    std::string filterSubject;
    int64_t ackWaitNs = 0;
    int64_t maxAckPending = 0;
    int64_t maxDeliver = -1;
    int64_t inactiveThresholdNs = 0;
    nats::DeliverPolicy deliverPolicy = nats::DeliverPolicy::kNew;
    uint64_t optStartSeq = 0;
    int64_t optStartTimeNs = 0;
  };

  using pullResult = internal::PullBatch;

  struct consumeResult {
    bool finished = false;
    bool cont = false;
    std::optional<base::Error> error;
    int received = 0;  // messages the batch pulled
  };

  Manager(Client* client, store::Store* store, std::shared_ptr<config::SharedConfig> cfg,
          std::shared_ptr<logging::Logger> logger, std::shared_ptr<const base::Clock> clock);

  // Consumers (subscription.cpp).
  // The sequence after the stream's end, or 0 when the server cannot tell soon.
  uint64_t streamNextSeq(const std::string& session_id);
  bool alive(const std::shared_ptr<sessionSub>& s) const;
  bool hasSubscription(const std::string& session_id) const;
  void runLoop(const std::shared_ptr<sessionSub>& s);
  base::Result<void> dial(const std::shared_ptr<sessionSub>& s);
  base::Result<void> ensureConsumer(nats::JetStream& js, const std::string& stream,
                                    const std::string& subject, const sessionSub& s);
  consumerSettings consumerConfig(const std::string& subject, const std::string& durable) const;
  static bool consumerNeedsUpdate(const nats::ConsumerConfig& have, const consumerSettings& want);
  // Forgets the session's subscription if it is still `s`.
  void dropSession(const std::shared_ptr<sessionSub>& s);
  void clearSub(sessionSub& s);
  void stop(sessionSub& s);
  void stopAndWait(const std::shared_ptr<sessionSub>& s);
  void reapTasks();

  // Pipeline (pipeline.cpp).
  void fetchLoop(std::stop_token token, const std::shared_ptr<sessionSub>& s);
  bool afterFetchError(std::stop_token token, const std::shared_ptr<sessionSub>& s, const base::Error& err);
  // Pulls the rest of a batch and hands its groups to `store`, in order.
  consumeResult consume(std::stop_token token, internal::Puller& sub, std::vector<MsgPtr> first, int batchSize,
                        const std::function<void(std::vector<MsgPtr>)>& store);
  // A fetched group read once, on the fetch thread, so that the thread that stores
  // only stores: the rows to insert, how to acknowledge the messages they came from,
  // and the session's invalid marker if the group ends with it. The messages
  // themselves are freed here: the client's reading thread allocated them, and the
  // sooner they go back, the less its heap grows.
  struct preparedGroup {
    std::vector<store::IncomingMessage> incoming;
    std::vector<internal::AckHandle> acks;  // one per entry of `incoming`
    std::optional<MsgPtr> marker;
  };
  preparedGroup prepare(const std::shared_ptr<sessionSub>& s, const internal::Puller& sub, std::vector<MsgPtr> msgs);
  // What storing groups came to: the rows newly stored (for the pages), the groups'
  // messages to acknowledge to JetStream (all stored now), and whether the last group
  // ended with the session's invalid marker.
  struct flushed {
    std::vector<std::vector<store::Message>> stored;  // one entry per group that stored rows
    std::vector<internal::AckHandle> toAck;
    bool invalid = false;
  };
  // Stores the groups in one commit; only the last may end with the marker.
  flushed flush(const std::shared_ptr<sessionSub>& s, const internal::Puller& sub, std::span<preparedGroup> groups);
  static void nakWithBackoff(const internal::Puller& sub, const internal::AckHandle& msg);
  // The redelivery delay after a failed store, by JetStream's delivery count:
  // 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s.
  static std::chrono::seconds nakDelay(uint64_t numDelivered);
  void push(const std::string& session_id, const std::vector<store::Message>& records);
  void handleInvalid(const std::shared_ptr<sessionSub>& s);
  void subscribeFailed(const std::string& session_id, const base::Error& error);

  // Redelivery and actions (redelivery.cpp).
  void redeliver(std::chrono::milliseconds pageAckWait);
  void markRedelivered(const std::vector<store::Message>& rows, base::TimePoint t);
  // On the redelivery task, after each scan: hands freed memory back to the system
  // once storing has paused after large messages.
  void releaseIdleMemory();
  // Queues the action for the publisher thread: callers (the hub's workers, session
  // tasks) never wait for the server's answer.
  void publishAction(const std::string& session_id, std::string_view action);
  void sendAction(const std::string& session_id, std::string_view action);
  void runActionPublisher(std::stop_token token);

  Client* const client_;
  store::Store* const store_;
  const std::shared_ptr<config::SharedConfig> cfg_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable std::shared_mutex mu_;  // guards subs_, closed_, subscribing_
  std::unordered_map<std::string, std::shared_ptr<sessionSub>> subs_;
  bool closed_ = false;
  // Sessions whose Subscribe is asking the server for the stream's position.
  std::unordered_set<std::string> subscribing_;
  std::condition_variable_any subscribingCv_;
  // Until when (steady clock ticks) Subscribe does not ask for the stream's end.
  std::atomic<std::chrono::steady_clock::rep> streamReadPausedUntil_{0};

  mutable std::mutex callbacksMu_;  // guards the callbacks
  MessageCallback onMessage_;
  MessagesCallback onMessages_;
  InvalidCallback onInvalid_;
  SubscribeFailedCallback onSubscribeFailed_;
  RawCallback raw_;
  OnlineCallback online_;

  std::mutex aliveMu_;  // guards aliveAt_, alivePruned_
  // When each session's last "alive" went out, for the sessions that sent one in
  // the last second or so.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> aliveAt_;
  std::chrono::steady_clock::time_point alivePruned_{};

  // Message bytes stored so far, and what releaseIdleMemory saw of it (those two only
  // on the redelivery task).
  std::atomic<uint64_t> storedBytes_{0};
  uint64_t storedAtLastTick_ = 0;
  uint64_t storedAtRelease_ = 0;

  std::mutex redeliverMu_;  // guards redeliverAt_, redeliverCursor_
  std::unordered_map<int64_t, redeliverState> redeliverAt_;
  int64_t redeliverCursor_ = 0;

  // Storing and handing on run here for every session, so that a session costs one
  // thread (its pulls), not three. Both outlive the session tasks.
  std::unique_ptr<internal::WorkerPool> storePool_;
  std::unique_ptr<internal::WorkerPool> pushPool_;
  // Actions waiting for the publisher thread, which starts with the first one.
  struct pendingAction {
    std::string session;
    std::string action;
  };
  std::mutex actionsMu_;  // guards actions_, actionsDropping_, actionPublisher_
  std::condition_variable_any actionsCv_;
  std::deque<pendingAction> actions_;
  bool actionsDropping_ = false;  // the queue was full; logged once until it takes again
  std::jthread actionPublisher_;

  // Session tasks, also those left to finish on their own after a stop timed out;
  // joined when they are done (on the next Subscribe) or at destruction.
  std::mutex tasksMu_;
  std::list<std::pair<std::shared_ptr<sessionSub>, std::jthread>> tasks_;
};

}  // namespace kiv::natsclient
