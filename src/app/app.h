// The application: builds every module, wires them with callbacks, runs them, and
// shuts them down in a fixed order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "autostart/autostart.h"
#include "base/error.h"
#include "config/config.h"
#include "dashboard/server.h"
#include "httpserver/httpserver.h"
#include "logging/logging.h"
#include "natsclient/natsclient.h"
#include "store/store.h"
#include "tray/tray.h"
#include "updater/updater.h"
#include "wsproxy/wsproxy.h"

namespace kiv::app {

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(const std::string& cfg_path);
  ~App();

  void SetLockRelease(std::function<void()> release);

  // Runs until the user quits, then shuts everything down. Fails only when no port
  // could be opened.
  base::Result<void> Run();

  std::string dashboardURL() const;

  // Stops the services, frees the single-instance lock and starts a new process of
  // the program in this one's place; returns only when that failed (the services stay
  // stopped). Of several calls at once, one proceeds and the others do nothing.
  void Restart(const std::string& reason);

  // Hands the update settings of the configuration to the updater, when there is one.
  void applyUpdateConfig();
  // Changes some update settings on a page's behalf: validates, saves, applies, and
  // returns the five settings now in force.
  base::Result<wsproxy::UpdateConfigPayload> applyUpdateConfigPatch(const wsproxy::UpdateConfigPatch& patch);

  // For tests and the run loop's stand-in: the port actually listened on, 0 before.
  uint16_t ListeningPort() const { return listening_port_.load(); }

 private:
  App() = default;
  void openDashboard();
  void openSettings();
  void cleanupOldMessages();
  void shutdown();
  void stopServices();

  std::shared_ptr<config::SharedConfig> cfg;
  std::string cfgPath;
  std::shared_ptr<logging::Logger> logger;
  std::unique_ptr<logging::Manager> logMgr;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<natsclient::Client> client;
  std::unique_ptr<natsclient::Manager> manager;
  std::shared_ptr<wsproxy::Hub> hub;
  std::shared_ptr<dashboard::Server> dash;
  std::unique_ptr<autostart::Manager> autoMgr;
  std::shared_ptr<updater::Updater> updater;
  std::string exePath;
  std::function<void()> releaseLock;
  std::mutex restartMu;
  bool restarting = false;
  std::unique_ptr<tray::StatusQueue> statusCh;
  std::unique_ptr<httpserver::Server> srv;

  std::unique_ptr<httpserver::IoPool> io_;
  std::stop_source run_stop_;
  std::jthread retention_;
  std::jthread nats_task_;
  std::jthread redelivery_task_;
  std::atomic<uint16_t> listening_port_{0};
  std::mutex stop_mu_;  // a restart and the normal shutdown may stop the services at once
};

// The update-check settings of a configuration.
updater::SiteConfig updateSiteConfig(const config::Config& c);

// Listens on 127.0.0.1 at the first free port from `port`: at most 100 ports and
// never above 65535.
base::Result<boost::asio::ip::tcp::acceptor> listenFreePort(boost::asio::io_context& ctx, int port);

}  // namespace kiv::app
