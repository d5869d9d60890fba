// The agent's one NATS connection and its JetStream context, with a two-valued
// connection status that listeners hear about when it changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/shared_mutex.h"
#include "config/config.h"
#include "logging/logging.h"
#include "nats/conn.h"
#include "nats/jetstream.h"
#include "store/store.h"

namespace kiv::natsclient {

enum Status : int { StatusDisconnected = 0, StatusConnected = 1 };

// "connected" for StatusConnected, "disconnected" for every other value.
std::string_view String(Status s);

using StatusListener = std::function<void(Status)>;

class Client {
 public:
  // `store` is used only to count disconnections and may be null; it must outlive
  // the client. The client starts disconnected, without a connection.
  static std::unique_ptr<Client> New(std::shared_ptr<config::SharedConfig> cfg, store::Store* store,
                                     std::shared_ptr<logging::Logger> logger);
  // Closes the connection (its last callback has run when this returns).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connection attempt with the current settings; a server that does not answer
  // JetStream's account request is no connection (it is closed again). Errors:
  // "连接 NATS 失败：…", "获取 JetStream 失败（请确认服务器已开启 JetStream）：…".
  base::Result<void> Connect();

  // Retries Connect every 3 seconds until it succeeds, then waits for `token`.
  // Returns when `token` is cancelled; the connection stays open until Close.
  void Run(std::stop_token token);

  // The JetStream context, or null before the first successful Connect. The same
  // context is kept across reconnections; calls on it fail while the connection is down.
  // A holder keeps the connection's object alive; the manager must let go of it before
  // the client is destroyed, and never drop the last reference on the connection's thread.
  std::shared_ptr<nats::JetStream> JS() const;
  // The connection behind JS(), or null before the first successful Connect.
  std::shared_ptr<nats::Conn> Connection() const;

  // Connected only while the connection is up and JetStream answered on it: after
  // a reconnection, once the account request succeeds (asked again every 3 s).
  natsclient::Status Status() const;

  // Appends a listener. Listeners are called on every change, in registration
  // order, outside the lock, on the thread that changed the status; they must not block.
  void OnStatusChange(StatusListener f);

  // Closes the connection, if any. Disconnections from here on are not counted.
  void Close();

 private:
  Client(std::shared_ptr<config::SharedConfig> cfg, store::Store* store, std::shared_ptr<logging::Logger> logger);

  // The connection and its JetStream context in one allocation, so that a holder of
  // the context keeps the connection it sends on.
  struct Link {
    explicit Link(std::shared_ptr<nats::Conn> c) : conn(std::move(c)), js(*conn) {}
    std::shared_ptr<nats::Conn> conn;
    nats::JetStream js;
  };

  void setStatus(natsclient::Status s);
  // Whether `attempt` made the client's connection (a refused attempt's callbacks
  // still come while it closes).
  bool Current(uint64_t attempt) const;
  // The account request, bounded by the JetStream request wait.
  static base::Result<void> CheckJetStream(nats::JetStream& js);
  // Runs on its own thread: after each reconnection, asks JetStream until it answers
  // (every 3 s) and only then reports connected. The connection's thread, which
  // serves every subscription, does not wait for the answer.
  void checkLoop(std::stop_token token);

  void onDisconnected(uint64_t attempt);
  void OnReconnected(uint64_t attempt);
  void OnClosed(uint64_t attempt);
  void OnAsyncError(uint64_t attempt, const base::Error& err);

  const std::shared_ptr<config::SharedConfig> cfg_;
  store::Store* const store_;
  const std::shared_ptr<logging::Logger> logger_;

  std::mutex connect_mu_;  // one connection attempt at a time
  mutable base::SharedMutex mu_;  // guards link_, attempt_, status_, listeners_, last_error_
  std::shared_ptr<Link> link_;
  uint64_t attempt_ = 0;  // the attempt that made link_, 0 for none
  natsclient::Status status_ = StatusDisconnected;
  std::vector<StatusListener> listeners_;
  // The connection's last asynchronous error, for the disconnection's log line.
  std::string last_error_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<bool> closing_{false};

  // Orders link events against the checker's verdict: a disconnection that comes
  // while JetStream is being asked wins over the answer.
  std::mutex check_mu_;
  std::condition_variable_any check_cv_;
  uint64_t link_gen_ = 0;     // bumped by every disconnection and reconnection
  bool want_check_ = false;   // reconnected, JetStream not yet confirmed
  std::jthread checker_;
};

// The server list for the connect options: `url` split at commas, each entry trimmed,
// empty entries dropped.
std::vector<std::string> SplitServers(std::string_view url);

// `url` with any user information of each listed server replaced by "***", for logs.
std::string RedactURL(std::string_view url);

}  // namespace kiv::natsclient
