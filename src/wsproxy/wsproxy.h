// The pages' WebSocket endpoint /ws: the Hub owns every page connection, indexes
// them by session, runs the handshake that subscribes the session, replays stored
// messages, streams new ones and applies what pages send back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/shared_mutex.h"
#include "config/config.h"
#include "httpserver/httpserver.h"
#include "logging/logging.h"
#include "store/store.h"
#include "updater/service.h"
#include "wsproxy/conn_host.h"
#include "wsproxy/protocol.h"

namespace kiv::wsproxy {

// The store operations the hub uses. All of them may block; the hub calls them only
// from its own worker threads, never from an io thread.
class MessageStore {
 public:
  virtual ~MessageStore() = default;
  virtual base::Result<int64_t> GetDeliveredID(std::string_view session) = 0;
  virtual base::Result<std::vector<store::Message>> ListSince(std::string_view session, int64_t after_id,
                                                              int limit) = 0;
  // Marks each session's ids delivered, in one commit where the store can; one
  // result per entry, in order.
  struct SessionMarks {
    std::string session;
    std::vector<int64_t> ids;
  };
  virtual std::vector<base::Result<int64_t>> MarkDelivered(std::span<const SessionMarks> marks,
                                                           base::TimePoint now) = 0;
  virtual base::Result<int64_t> RecordGaps(std::string_view session, int64_t from_id, int64_t to_id,
                                           base::TimePoint now) = 0;
  virtual base::Result<void> AddCounter(std::string_view name, int64_t amount) = 0;
  virtual base::Result<int64_t> IncrementCounter(std::string_view name) = 0;
};

// What the hub needs from the session consumers. Every call may block (NATS
// requests, waiting for a consumer to stop); the hub makes them from its worker
// threads only.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  // Makes sure the session's consumer runs; refuses ids that cannot be a subject.
  virtual base::Result<void> Subscribe(std::string_view session) = 0;
  // Stops the session's consumer (keeping it on the server) and reports it offline.
  virtual void Unsubscribe(std::string_view session) = 0;
  virtual void ReportAlive(std::string_view session) = 0;
  virtual void ReportOffline(std::string_view session) = 0;
  // Checked before the upgrade, so a refused id gets a plain HTTP answer instead of a
  // WebSocket that the page would reopen forever. By default the session-id rule
  // that the session consumers apply to every subscription.
  virtual base::Result<void> CheckSessionID(std::string_view session);
};

// The handshake's sinceId: a decimal 64-bit integer; anything else is 0, values out
// of range are clamped, negative values are 0.
int64_t ParseSinceID(std::string_view text);

// What a page's upgrade request names in its target: the first sessionId and the
// first sinceId parameter, percent-decoded with "+" read as a blank. Either is empty
// when absent.
struct WSTarget {
  std::string session;
  std::string since;
};

// The parameters of an origin-form target whose decoded path is "/ws"; none for any
// other target.
std::optional<WSTarget> ParseWSTarget(std::string_view target);

class Conn;
enum class CloseKind;

class Hub : public std::enable_shared_from_this<Hub>, private ConnHost {
 public:
  // Connection limits.
  static constexpr size_t kSendQueueSize = 2048;
  static constexpr size_t kHandshakeBufferSize = 4096;
  // The same queues by bytes: 2048 frames of 256 KiB messages were half a gigabyte
  // for one page that reads slowly.
  static constexpr size_t kSendQueueBytes = 16 << 20;
  static constexpr size_t kHandshakeBufferBytes = 16 << 20;
  static constexpr int kReplayPageSize = 500;
  // A replay page holds fewer rows when recent messages are large.
  static constexpr size_t kReplayPageBytes = 4 << 20;
  static constexpr size_t kDrainThreshold = 256;
  static constexpr size_t kDrainBytes = 4 << 20;
  static constexpr int kMaxAckIDs = 1000;
  static constexpr size_t kReadLimit = 1 << 20;
  // Store work (acknowledgements, replay pages) and NATS work (subscribing, action
  // reports, which wait for the server) run on separate threads, so an unreachable
  // NATS server does not hold up the pages' acknowledgements. NATS work mostly waits
  // for answers: with 2 threads, 20 sessions opened at once took about 250 ms before
  // their last page heard "subscribed", with 8 about 50-90 ms.
  static constexpr int kStoreWorkerThreads = 4;
  static constexpr int kNatsWorkerThreads = 8;

  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The HTTP handler for the path "/ws".
  httpserver::Handler Handler();

  // Sessions with at least one open page connection, in no particular order.
  std::vector<std::string> OnlineSessions() const;

  // Remembers the NATS state and tells every page.
  void SetNatsConnected(bool connected);

  // Callbacks for the session consumers: stored or re-pushed messages and retired
  // sessions. None of them waits on a page.
  void onMessage(const std::string& session, const store::Message& message);
  void onMessages(const std::string& session, const std::vector<store::Message>& messages);
  void onInvalid(const std::string& session);
  // The session cannot be served after all (its consumer could not be bound or its
  // task not started): its open pages get the "subscribe_failed" error and are
  // dropped, as when the handshake's subscription fails.
  void OnSubscribeFailed(const std::string& session, const base::Error& error);

  // Queues one frame to every open connection.
  void broadcast(const FramePtr& frame);

  // Self-update: the updater pages may command, and the application's hook that
  // changes the update settings on a page's behalf (validates, saves, applies, and
  // returns the settings now in force, or an error fit to show). Set once at start.
  using UpdateConfigHook = std::function<base::Result<UpdateConfigPayload>(const UpdateConfigPatch&)>;
  void SetUpdater(std::shared_ptr<updater::Service> u);
  void SetUpdateConfigHook(UpdateConfigHook hook);
  // The updater's callbacks: progress of an install, and a found version.
  void BroadcastUpdateStatus(const updater::Status& status);
  void BroadcastUpdateAvailable(const updater::AvailableUpdate& available);
  void BroadcastUpdateConfig(const UpdateConfigPayload& payload);

  // Ends every page connection without counting it as a disconnect or reporting the
  // session offline, refuses new ones, and waits for the hub's store and NATS work
  // in progress. Call it after the HTTP server has stopped and before the session
  // consumers and the store are closed. Idempotent.
  void Close();

  // The frames for stored messages, with the configured batch limit.
  std::vector<FramePtr> batchFrames(const std::string& session,
                                    std::span<const store::Message> messages) const override;

 private:
  friend std::shared_ptr<Hub> NewHub(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<MessageStore> store,
                                     std::shared_ptr<SessionManager> manager, std::shared_ptr<logging::Logger> logger,
                                     std::shared_ptr<const base::Clock> clock);

  Hub(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<MessageStore> store,
      std::shared_ptr<SessionManager> manager, std::shared_ptr<logging::Logger> logger,
      std::shared_ptr<const base::Clock> clock);

  void serveWS(const std::shared_ptr<httpserver::Exchange>& ex);
  void OnAccepted(const std::shared_ptr<Conn>& conn, int64_t since_id);
  // The start id, or none when the connection cannot go on.
  std::optional<int64_t> onConnOpen(const std::shared_ptr<Conn>& conn, int64_t since_id);
  FramePtr natsStatusMsg() const;
  static FramePtr SubscribeFailedMsg(const std::string& session, const base::Error& error);
  FramePtr SubscribedMsg(const std::string& session, int64_t start_id) const;

  bool addSessionConn(const std::string& session, const std::shared_ptr<Conn>& conn);
  void removeSessionConn(const std::string& session, const std::shared_ptr<Conn>& conn);
  // Drops the connection from both indexes; true when it was its session's last one.
  bool RemoveConn(const std::shared_ptr<Conn>& conn) override;
  std::vector<std::shared_ptr<Conn>> sessionSnapshot(const std::string& session) const;
  // Takes the session's connections out of the index (they stay in conns_ until
  // they close), for a session that ends.
  std::vector<std::shared_ptr<Conn>> TakeSessionConns(const std::string& session);
  void incWSDisconnects() override;
  // Rows for a replay page, from the size of recent messages.
  int ReplayPageRows() const override;
  void NoteMessageBytes(size_t average) override;
  // After a connection that held much memory ends: hands what the allocator keeps
  // back to the system, once for the connections that end within a second.
  void ReleaseMemorySoon() override;
  std::chrono::seconds readTimeout() const override;

  void HandleFrame(const std::shared_ptr<Conn>& conn, std::string_view payload) override;
  void handle(const std::shared_ptr<Conn>& conn, const ClientMessage& m);
  void handleAck(const std::shared_ptr<Conn>& conn, const ClientMessage& m);
  // Acknowledged ids wait here for the store: one worker at a time marks all that
  // the pages acknowledged meanwhile, every session's in one call. A page's next
  // frame is read without waiting for the commit, and the pages of a session, which
  // acknowledge the same ids, share the mark.
  void QueueMarks(const std::string& session, std::span<const int64_t> ids);
  void DrainMarks();
  // Marks the session's queued ids now and waits for a mark of them in progress:
  // a page that opens the session starts at the watermark they leave.
  void SettleMarks(const std::string& session);
  void MarkNow(std::span<const MessageStore::SessionMarks> batch);
  void handleGap(const std::shared_ptr<Conn>& conn, const ClientMessage& m);
  void handleUnsubscribe(const std::shared_ptr<Conn>& conn);
  void handleUpdate(const std::shared_ptr<Conn>& conn, const ClientMessage& m);
  void handleSetUpdateConfig(const std::shared_ptr<Conn>& conn, const ClientMessage& m);

  // Run blocking work on the hub's store or NATS workers; dropped once the hub is
  // closed (RunBlocking then returns false).
  bool RunBlocking(std::function<void()> fn) override;
  void RunNats(std::function<void()> fn);
  boost::asio::thread_pool::executor_type WorkerExecutor() override { return workers_.get_executor(); }
  const std::shared_ptr<logging::Logger>& logger() const override { return logger_; }
  base::Result<std::vector<store::Message>> ListSince(const std::string& session, int64_t after_id,
                                                      int limit) override;
  void ReportOffline(const std::string& session) override;
  // Publishes the session's "alive" action; at most one waits per session, since a
  // later report says nothing the pending one does not.
  void ReportAlive(const std::string& session);

  const std::shared_ptr<config::SharedConfig> cfg_;
  const std::shared_ptr<MessageStore> store_;
  const std::shared_ptr<SessionManager> manager_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<const base::Clock> clock_;

  mutable base::SharedMutex mu_;  // guards conns_, session_conns_ and closed_
  std::set<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::set<std::shared_ptr<Conn>>, std::less<>> session_conns_;
  bool closed_ = false;
  std::shared_ptr<updater::Service> updater_;  // under mu_
  UpdateConfigHook update_config_hook_;         // under mu_

  std::shared_ptr<updater::Service> updaterRef() const;
  UpdateConfigHook updateConfigHook() const;

  std::atomic<bool> nats_connected_{false};
  std::atomic<size_t> message_bytes_{0};  // a running average of recent messages' size
  std::atomic<bool> release_pending_{false};

  std::mutex workers_mu_;  // orders posts against Close; guards alive_pending_
  bool workers_closed_ = false;
  std::set<std::string, std::less<>> alive_pending_;
  std::mutex marks_mu_;
  std::condition_variable marks_cv_;
  std::map<std::string, std::vector<int64_t>, std::less<>> marks_;
  bool marking_ = false;  // a worker is in DrainMarks
  std::multiset<std::string, std::less<>> marks_in_store_;  // sessions whose ids the store is marking

  boost::asio::thread_pool workers_{kStoreWorkerThreads};
  boost::asio::thread_pool nats_workers_{kNatsWorkerThreads};
  // Made with the hub, so the workers' timers need no new descriptor later.
  boost::asio::steady_timer release_timer_{workers_.get_executor()};
};

// A hub with no connections; the NATS state starts as not connected.
std::shared_ptr<Hub> NewHub(std::shared_ptr<config::SharedConfig> cfg, std::shared_ptr<MessageStore> store,
                            std::shared_ptr<SessionManager> manager, std::shared_ptr<logging::Logger> logger,
                            std::shared_ptr<const base::Clock> clock = base::DefaultClock());

}  // namespace kiv::wsproxy
