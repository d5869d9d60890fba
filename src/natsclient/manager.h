// The session consumers: one durable JetStream pull consumer per subscribed session,
// driven by the puller's callbacks and timers on one thread for all sessions, the fetch–store–acknowledge–push pipeline, the re-push of stored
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/shared_mutex.h"
#include "config/config.h"
#include "logging/logging.h"
#include "nats/jsapi.h"
#include "natsclient/client.h"
#include "natsclient/handoff.h"
#include "natsclient/duration_text.h"
#include "natsclient/names.h"
#include "natsclient/puller.h"
#include "natsclient/redelivery.h"
#include "natsclient/session_pipeline.h"
#include "natsclient/workers.h"
#include "store/store.h"

namespace kiv::natsclient {

inline constexpr std::string_view kDefaultActionsSubject = "kiv.agent.actions";

class Manager {
 public:
  using MessageCallback = natsclient::MessageCallback;
  using MessagesCallback = natsclient::MessagesCallback;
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
  // Close, then waits for every session that was still winding down.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Callbacks run on the pipeline's workers and on the redelivery task, concurrently;
  // they must return promptly (the next store write of that session waits for them).
  void SetOnMessage(MessageCallback f);
  void SetOnMessages(MessagesCallback f);
  void SetOnInvalid(InvalidCallback f);
  // A subscribed session that cannot be served: its consumer's name is taken by a
  // consumer of another subject (the bind is retried), or its pull inbox could not be
  // subscribed (the session is dropped). For the session's open pages.
  void SetOnSubscribeFailed(SubscribeFailedCallback f);
  void SetRawLog(RawCallback f);
  // The redelivery scan pushes only to sessions this names (a session without a page
  // gets its replay when one opens). Unset: every subscribed session.
  void SetOnlineSessions(OnlineCallback f);

  // Starts the session; subscribing twice is harmless. Binding goes on in the
  // background, connection problems included: it returns within about half a second
  // whatever the server does (the stream's end is read with that bound, else the
  // consumer starts at the subscription's time). Fails for an id that
  // ValidateSessionID refuses, after Close, and while the session's last bind was
  // refused (with that refusal).
  base::Result<void> Subscribe(const std::string& session_id);
  // Stops the session (waiting at most 2 s for its work in flight), keeps its consumer on the server,
  // and reports the session "offline" (see ReportOffline). Does nothing for a session
  // not subscribed.
  void Unsubscribe(const std::string& session_id);
  // Subscribed sessions, in no particular order.
  std::vector<std::string> ActiveSessions() const;
  // The session's NATS subject: subjectPrefix followed by the id.
  std::string Subject(std::string_view session_id) const;
  // Stops every session (at most 2 s each); consumers stay on the server and no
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

  using SubHandle = std::shared_ptr<internal::Puller>;

  // A subscribed session. Its steps (binding, back-off, and while bound its pipeline's
  // pulls and groups) run on the manager's session thread, one at a time: each step
  // ends by starting exactly one asynchronous operation (a JetStream request, a fetch,
  // a timer, a wait for room in the writer or for the stages to empty), and only that
  // operation's completion, posted back there, runs the next step. So the fields
  // marked "session thread" need no lock, and the session's groups reach the writer in
  // fetch order.
  struct sessionSub {
    std::string sessionID;
    std::string durable;
    std::stop_source stop;
    uint64_t startSeq = 0;
    // When startSeq could not be read at Subscribe (no connection yet): the
    // subscription's time, so that the consumer made later still starts there.
    base::TimePoint start_time{};
    std::mutex mu;  // guards sub, refused
    SubHandle sub;
    // Why the last bind was refused; cleared by a bind.
    std::optional<base::Error> refused;
    // Set when the session's steps have ended and its stages are empty.
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;

    // Session thread only.
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::chrono::seconds backoff{0};
    std::shared_ptr<internal::SessionPipeline> pipeline;  // of the current bind
    size_t last_size = 0;  // the average message size the last pipeline saw

    SubHandle currentSub();
  };


  Manager(Client* client, store::Store* store, std::shared_ptr<config::SharedConfig> cfg,
          std::shared_ptr<logging::Logger> logger, std::shared_ptr<const base::Clock> clock);

  // Consumers (subscription.cpp).
  // The sequence after the stream's end, or 0 when the server cannot tell soon.
  uint64_t StreamNextSeq(const std::string& session_id);
  bool alive(const std::shared_ptr<sessionSub>& s) const;
  bool hasSubscription(const std::string& session_id) const;
  // Runs `fn` on the session thread.
  void Post(std::function<void()> fn);
  // The session's steps: bind (with back-off on failure), pull until the binding
  // breaks, wait and bind again; all on the session thread.
  void Bind(const std::shared_ptr<sessionSub>& s);
  void BindFailed(const std::shared_ptr<sessionSub>& s, const base::Error& err);
  // The consumer chain: its info, then an update, or the stored position and the
  // stream's end and a creation; `done` runs on the session thread.
  void ensureConsumer(const std::shared_ptr<sessionSub>& s, std::string stream, std::string subject,
                      std::function<void(base::Result<void>)> done);
  // `last`: the session's last stored stream sequence, 0 for none.
  void CreateConsumer(const std::shared_ptr<sessionSub>& s, std::string stream, nats::ConsumerConfig want, int64_t last,
                      std::function<void(base::Result<void>)> done);
  void OpenPuller(const std::shared_ptr<sessionSub>& s, const std::string& stream, const std::string& subject);
  // Waits on the session thread's timer, then runs `next` unless the session stopped.
  void After(const std::shared_ptr<sessionSub>& s, std::chrono::milliseconds wait,
             std::function<void()> next);
  // The binding ended: once its stages are empty, bind again after the rebind wait
  // (or end the session when it stopped).
  void Unbound(const std::shared_ptr<sessionSub>& s);
  // The session's steps are over: the stages are emptied, then done is set.
  void Finish(const std::shared_ptr<sessionSub>& s);
  // The consumer configuration a bind asks for.
  nats::ConsumerConfig consumerConfig(const std::string& subject, const std::string& durable) const;
  static bool consumerNeedsUpdate(const nats::ConsumerConfig& have, const nats::ConsumerConfig& want);
  // Forgets the session's subscription if it is still `s`.
  void DropSession(const std::shared_ptr<sessionSub>& s);
  void clearSub(sessionSub& s);
  void stop(const std::shared_ptr<sessionSub>& s);
  void stopAndWait(const std::shared_ptr<sessionSub>& s);
  void ReapTasks();

  // The pipeline of a new binding, on the session thread (pipeline glue in
  // subscription.cpp).
  void StartPipeline(const std::shared_ptr<sessionSub>& s, const SubHandle& sub);
  // Hands newly stored rows to the hub.
  void push(const std::string& session_id, const std::vector<store::Message>& records);
  void handleInvalid(const std::shared_ptr<sessionSub>& s);
  void SubscribeFailed(const std::string& session_id, const base::Error& error);

  // The redelivery task and the actions (actions.cpp).
  // On the redelivery task, after each scan: hands freed memory back to the system
  // once storing has paused after large messages.
  void ReleaseIdleMemory();
  // Queues the action for the publisher thread: callers (the hub's workers, the
  // pipeline's workers) never wait for the server's answer.
  void publishAction(const std::string& session_id, std::string_view action);
  void SendAction(const std::string& session_id, std::string_view action);
  void RunActionPublisher(std::stop_token token);

  Client* const client_;
  store::Store* const store_;
  const std::shared_ptr<config::SharedConfig> cfg_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable base::SharedMutex mu_;  // guards subs_, closed_, subscribing_
  std::unordered_map<std::string, std::shared_ptr<sessionSub>> subs_;
  bool closed_ = false;
  // Sessions whose Subscribe is asking the server for the stream's position.
  std::unordered_set<std::string> subscribing_;
  std::condition_variable_any subscribing_cv_;
  // Until when (steady clock ticks) Subscribe does not ask for the stream's end.
  std::atomic<std::chrono::steady_clock::rep> stream_read_paused_until_{0};

  // onMessage and onMessages, for the pipelines and the redelivery scan alike.
  internal::Handoff handoff_;
  mutable std::mutex callbacks_mu_;  // guards the other callbacks
  InvalidCallback on_invalid_;
  SubscribeFailedCallback on_subscribe_failed_;
  RawCallback raw_;

  std::mutex alive_mu_;  // guards alive_at_, alive_pruned_
  // When each session's last "alive" went out, for the sessions that sent one in
  // the last second or so.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> alive_at_;
  std::chrono::steady_clock::time_point alive_pruned_{};

  // Message bytes stored so far, and what ReleaseIdleMemory saw of it (those two only
  // on the redelivery task).
  std::atomic<uint64_t> stored_bytes_{0};
  uint64_t stored_at_last_tick_ = 0;
  uint64_t stored_at_release_ = 0;

  // After the callbacks it hands rows to.
  internal::Redelivery redelivery_;

  // Storing and handing on run here for every session, so that sessions cost no
  // threads of their own. Both outlive the sessions.
  std::unique_ptr<internal::WorkerPool> store_pool_;
  std::unique_ptr<internal::WorkerPool> push_pool_;
  // Actions waiting for the publisher thread, which starts with the first one.
  struct PendingAction {
    std::string session;
    std::string action;
  };
  std::mutex actions_mu_;  // guards actions_, actions_dropping_, action_publisher_
  std::condition_variable_any actions_cv_;
  std::deque<PendingAction> actions_;
  bool actions_dropping_ = false;  // the queue was full; logged once until it takes again
  std::jthread action_publisher_;

  // Sessions whose steps have not ended yet, also those left to finish on their own
  // after a stop timed out; waited for at destruction.
  std::mutex tasks_mu_;
  std::list<std::shared_ptr<sessionSub>> tasks_;
  // Consumer deletions of invalid sessions still waiting for the server's answer.
  std::mutex background_mu_;
  std::condition_variable background_cv_;
  int background_ = 0;

  // The session thread: every session's steps and timers. Declared last: it stops
  // first, after the sessions ended.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::thread io_thread_;
};

}  // namespace kiv::natsclient
