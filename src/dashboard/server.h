// The local dashboard: a JSON API under /api/ (state, statistics, history, settings,
// restart, update) and the built-in files at the root.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "autostart/autostart.h"
#include "config/config.h"
#include "httpserver/httpserver.h"
#include "logging/logging.h"
#include "store/store.h"
#include "updater/service.h"

namespace kiv::dashboard {

inline constexpr std::string_view kCodeMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kTextMethodNotAllowed = "不支持的请求方法";
inline constexpr std::string_view kCodeInvalidBody = "invalid_body";
inline constexpr std::string_view kTextInvalidBody = "请求体格式错误";
inline constexpr std::string_view kCodeUpdateUnavailable = "update_unavailable";
inline constexpr std::string_view kTextUpdateUnavailable = "当前版本不支持自动更新";
inline constexpr std::string_view kCodeForbiddenOrigin = "forbidden_origin";
inline constexpr std::string_view kTextForbiddenOrigin = "不允许跨站请求";

// `value` (already encoded JSON) as the answer: Content-Type
// "application/json; charset=utf-8", the text followed by a line end.
void writeJSON(httpserver::Response& res, httpserver::http::status status, std::string value);
// The error body: {"code":…,"error":…}.
std::string errResp(std::string_view code, std::string_view error);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The NATS side as the dashboard sees it.
  using ConnectedFn = std::function<bool()>;
  using SessionsFn = std::function<std::vector<std::string>()>;

  // `store`, `logMgr` and `autoMgr` must outlive the server.
  static std::shared_ptr<Server> New(std::shared_ptr<config::SharedConfig> cfg, std::string cfgPath,
                                     store::Store* store, ConnectedFn natsConnected, SessionsFn active_sessions,
                                     logging::Manager* logMgr, autostart::Manager* autoMgr,
                                     SessionsFn onlineSessions, std::function<void()> restart);
  ~Server();

  // Both are set once during assembly, before the server takes requests.
  void SetUpdater(std::shared_ptr<updater::Service> u) { updater_ = std::move(u); }
  void SetOnConfigApplied(std::function<void()> f) { on_config_applied_ = std::move(f); }

  // The handler of every path but /ws. Answers are made on the dashboard's own
  // threads: store reads and update checks must not hold the threads that serve pages.
  httpserver::Handler Handler();

  // Ends the delayed restarts not yet due and the handler threads; idempotent. Requests
  // that arrive afterwards are answered 503.
  void Close();

  // The wait before a requested restart begins, so that the answer reaches the caller.
  static constexpr std::chrono::milliseconds kRestartDelay{500};

 private:
  Server() = default;

  void Dispatch(const std::shared_ptr<httpserver::Exchange>& ex);
  httpserver::Response HandleAPI(const httpserver::Request& req, std::string_view path, std::stop_token stop);

  httpserver::Response handleStatus(const httpserver::Request& req);
  httpserver::Response handleStats(const httpserver::Request& req);
  httpserver::Response handleSubscriptions(const httpserver::Request& req);
  httpserver::Response handleSubscriptionMessages(const httpserver::Request& req);
  httpserver::Response handleConfig(const httpserver::Request& req);
  httpserver::Response handleLogging(const httpserver::Request& req);
  httpserver::Response handleAutostart(const httpserver::Request& req);
  httpserver::Response handleRestart(const httpserver::Request& req);
  httpserver::Response handleUpdate(const httpserver::Request& req);
  httpserver::Response handleUpdateCheck(const httpserver::Request& req, std::stop_token stop);

  std::string updateStatus() const;
  base::Result<void> applyAutoStart(bool on);
  void RestartLater();

  std::shared_ptr<config::SharedConfig> cfg;
  std::string cfgPath;
  store::Store* store = nullptr;
  ConnectedFn natsConnected;
  SessionsFn active_sessions_;
  logging::Manager* logMgr = nullptr;
  autostart::Manager* autoMgr = nullptr;
  std::chrono::steady_clock::time_point started;
  SessionsFn onlineSessions;
  std::function<void()> restart;
  std::shared_ptr<updater::Service> updater_;
  std::function<void()> on_config_applied_;

  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<boost::asio::thread_pool> check_pool_;
  std::mutex mu_;
  bool closed_ = false;
  // A restart waiting for its delay; `done` once its thread has finished.
  struct Delayed {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Delayed> restarts_;  // under mu_
};

}  // namespace kiv::dashboard
