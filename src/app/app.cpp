/*
 * Builds the agent's modules, connects them with callbacks and runs them until the user quits from
 * the tray. New loads the configuration and wires everything without starting the services; Run
 * starts the threads, opens the port and then blocks in the tray loop. Normal exit, the destructor
 * and Restart all go through stopServices, which may therefore run more than once. The callbacks
 * hold bare pointers, so the order of stopping and freeing is part of the design.
 */
#include "app/app.h"

#include <filesystem>

#include "app/adapters.h"
#include "base/sleep.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "buildinfo/buildinfo.h"
#include "dashboard/fileserver.h"
#include "lifecycle/lifecycle.h"
#include "openbrowser/openbrowser.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kiv::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Page connections and HTTP requests are light; two threads keep a slow client from
// holding up the others.
constexpr int kIoThreads = 2;

base::Result<std::unique_ptr<App>> App::New(const std::string& cfg_path) {
  const fs::path cfg_file = platform::PathFromUtf8(cfg_path);
  auto loaded = config::Load(cfg_file);
  if (!loaded) return base::Fail(loaded.error());
  config::Config c = std::move(*loaded);

  // A relative log directory is taken from the configuration file's folder, not from the working
  // directory: with /home/u/kiv/config.json, "../logs" becomes /home/u/logs. This comes before the
  // save below, so a newly written file already holds the absolute path.
  if (!platform::PathFromUtf8(c.logDir).is_absolute()) {
    c.logDir = platform::PathToUtf8(
        (fs::absolute(cfg_file).parent_path() / platform::PathFromUtf8(c.logDir)).lexically_normal());
  }

  std::error_code ec;
  if (!fs::exists(cfg_file, ec)) {
    if (auto r = config::Save(c, cfg_file); !r) return base::Fail(base::Wrap("写入默认配置失败：", r.error()));
  }

  // The constructor is private, which rules out make_unique. From here on an early return runs
  // ~App on a half-built object, which is why the shutdown code tests pointers before using them.
  std::unique_ptr<App> a(new App());
  a->cfgPath = cfg_path;

  auto mgr = logging::Manager::New(c.logDir, logging::ParseLevel(c.logLevel), c.logToFile);
  if (!mgr) return base::Fail(base::Wrap("初始化日志失败：", mgr.error()));
  a->logMgr = std::move(*mgr);
  a->logger = a->logMgr->GetLogger();

  auto cfg_dir = config::ConfigDir();
  if (!cfg_dir) return base::Fail(cfg_dir.error());
  auto data_path = config::DataPath();
  if (!data_path) return base::Fail(data_path.error());

  auto opened = store::Store::Open(platform::PathToUtf8(*data_path));
  if (!opened) return base::Fail(opened.error());
  a->store = std::move(*opened);

  // c is moved from here; later code reads the settings through a->cfg, which the modules share.
  a->cfg = std::make_shared<config::SharedConfig>(std::move(c));

  a->client = natsclient::Client::New(a->cfg, a->store.get(), a->logger);
  a->manager = natsclient::Manager::NewManager(a->client.get(), a->store.get(), a->cfg, a->logger);
  a->manager->SetRawLog([mgr = a->logMgr.get()](std::string_view payload) { mgr->Raw(payload); });

  // Hub and manager refer to each other by bare pointer, the hub through its adapter and the
  // manager through the callbacks set below. stopServices closes both before ~App frees either.
  a->hub = wsproxy::NewHub(a->cfg, NewStoreAdapter(a->store.get()), NewManagerAdapter(a->manager.get()), a->logger);
  // Raw pointers: ~App destroys the manager (joining its tasks) before the hub.
  a->manager->SetOnMessage([h = a->hub.get()](const std::string& s, const store::Message& m) { h->onMessage(s, m); });
  a->manager->SetOnMessages(
      [h = a->hub.get()](const std::string& s, const std::vector<store::Message>& m) { h->onMessages(s, m); });
  a->manager->SetOnInvalid([h = a->hub.get()](const std::string& s) { h->onInvalid(s); });
  a->manager->SetOnlineSessions([h = a->hub.get()] { return h->OnlineSessions(); });
  a->manager->SetOnSubscribeFailed(
      [h = a->hub.get()](const std::string& s, const base::Error& e) { h->OnSubscribeFailed(s, e); });

  // Resolves symbolic links so that the updater and Restart work on the real file. If resolving
  // fails the unresolved path is kept; if the path cannot be found at all, exePath stays empty.
  if (auto exe = platform::ExecutablePath()) {
    std::error_code rec;
    auto resolved = fs::canonical(*exe, rec);
    a->exePath = platform::PathToUtf8(rec ? *exe : resolved);
  }

  a->statusCh = std::make_unique<tray::StatusQueue>(8);
  a->autoMgr = autostart::NewManager();

  // Callbacks may keep this pointer after New returns: moving the unique_ptr out leaves the App
  // itself where it is.
  App* self = a.get();
  updater::Options uo;
  uo.ExePath = a->exePath;
  uo.StateDir = platform::PathToUtf8(*cfg_dir / "updates");
  uo.Version = buildinfo::Version;
  uo.Logger = a->logger;
  uo.OnStatus = [h = a->hub.get()](const updater::Status& s) { h->BroadcastUpdateStatus(s); };
  uo.Restart = [self] { self->Restart("更新完成"); };
  uo.OnUpdateAvailable = [h = a->hub.get()](const updater::AvailableUpdate& u) { h->BroadcastUpdateAvailable(u); };
  a->updater = std::make_shared<updater::Updater>(std::move(uo));
  a->updater->Recover();
  a->hub->SetUpdater(a->updater);
  a->updater->SetUpdateConfig(updateSiteConfig(a->cfg->Get()));

  a->hub->SetUpdateConfigHook(
      [self](const wsproxy::UpdateConfigPatch& p) { return self->applyUpdateConfigPatch(p); });

  a->dash = dashboard::Server::New(
      a->cfg, a->cfgPath, a->store.get(),
      [client = a->client.get()] { return client->Status() == natsclient::StatusConnected; },
      [manager = a->manager.get()] { return manager->ActiveSessions(); }, a->logMgr.get(), a->autoMgr.get(),
      [hub = a->hub.get()] { return hub->OnlineSessions(); }, [self] { self->Restart("Dashboard"); });
  if (a->updater) a->dash->SetUpdater(a->updater);
  a->dash->SetOnConfigApplied([self] { self->applyUpdateConfig(); });
  return a;
}

// Also runs when New failed halfway or Run was never called. After a normal Run the services are
// stopped already, and stopServices simply passes over them again.
App::~App() {
  // First: a restart still waiting to begin must not start while the rest goes.
  if (dash) dash->Close();
  stopServices();
  // Sockets must go before the io_context they belong to: stop the threads, drop the
  // server's acceptor and the pages' connections, then the context itself.
  if (io_) io_->Stop();
  srv.reset();
  // The updater's tasks report to the hub and may ask for a restart: they end first.
  updater.reset();
  // The manager waits for consumer tasks that outlived Close; they call into the hub.
  manager.reset();
  // Freed only after the updater and the manager, since both hold callbacks with a bare pointer to
  // it.
  hub.reset();
  io_.reset();
}

// Optional: Restart tests for an empty function before calling it.
void App::SetLockRelease(std::function<void()> release) { releaseLock = std::move(release); }

std::string App::dashboardURL() const {
  return "http://127.0.0.1:" + std::to_string(cfg->Read([](const config::Config& c) { return c.port; })) + "/";
}

void App::openDashboard() {
  if (auto r = openbrowser::Open(dashboardURL()); !r) logger->Error("打开浏览器失败", {{"error", r.error()}});
}

void App::openSettings() {
  if (auto r = openbrowser::Open(dashboardURL() + "#settings"); !r) {
    logger->Error("打开浏览器失败", {{"error", r.error()}});
  }
}

base::Result<boost::asio::ip::tcp::acceptor> listenFreePort(boost::asio::io_context& ctx, int port) {
  // Stops at whichever limit comes first: from 65500 only the 36 ports up to 65535 are tried. A
  // port below 1 is skipped but still uses up one of the 100 tries.
  for (int p = port, tried = 0; tried < 100 && p <= 65535; ++p, ++tried) {
    if (p < 1) continue;
    if (auto acc = httpserver::Listen(ctx, static_cast<uint16_t>(p))) return std::move(*acc);
  }
  return base::Fail("从端口 " + std::to_string(port) + " 起连续 100 个端口均被占用");
}

// Deletes messages older than the retention period. A failure is only logged, so the retention
// thread carries on and tries again at its next round.
void App::cleanupOldMessages() {
  int days = cfg->Read([](const config::Config& c) { return c.retentionDays; });
  if (days <= 0) days = 30;
  // The int64_t is needed: 30 days are 2,592,000,000 ms, more than a 32-bit int can hold.
  const int64_t cutoff = base::DefaultClock()->NowMillis() - int64_t{days} * 24 * 3600 * 1000;
  auto deleted = store->DeleteMessagesBefore(cutoff);
  if (!deleted) {
    logger->Warn("清理过期消息失败", {{"error", deleted.error()}});
    return;
  }
  if (*deleted > 0) logger->Info("已清理过期消息", {{"count", *deleted}, {"retentionDays", days}});
}

base::Result<void> App::Run() {
  io_ = std::make_unique<httpserver::IoPool>(kIoThreads);

  // Registered before the client thread starts, so that its first status change is not missed.
  // Every status other than connected counts as disconnected for both the tray and the hub.
  client->OnStatusChange([this](natsclient::Status s) {
    const bool connected = s == natsclient::StatusConnected;
    statusCh->TryPush(connected);
    hub->SetNatsConnected(connected);
  });

  // A fresh source has to be in place before the threads below start, because each takes its token
  // from run_stop_ once it is running.
  run_stop_ = std::stop_source();
  auto cancel_run = [this] { run_stop_.request_stop(); };
  nats_task_ = std::jthread([this] {
    base::SetThreadName("kiv-nats");
    client->Run(run_stop_.get_token());
  });

  cleanupOldMessages();
  // Two stop signals meet here: the 24-hour wait watches the thread's own token, while run_stop_
  // is only tested before and after it. Stopping run_stop_ alone would leave a join waiting for
  // the rest of the day, so stopServices also calls request_stop on this thread.
  retention_ = std::jthread([this](std::stop_token st) {
    base::SetThreadName("kiv-retention");
    std::stop_token run = run_stop_.get_token();
    while (!run.stop_requested() && base::SleepFor(st, 24h) && !run.stop_requested()) cleanupOldMessages();
  });

  updater->StartChecker(run_stop_.get_token());

  redelivery_task_ = std::jthread([this] {
    base::SetThreadName("kiv-redelivery");
    manager->StartRedelivery(run_stop_.get_token());
  });

  httpserver::Router routes;
  // Every route answers only requests addressed to this agent by a loopback name, so
  // a page that reached 127.0.0.1 under a foreign host name (DNS rebinding) gets 403.
  auto port = [this] { return listening_port_.load(); };
  routes.Handle("/ws", httpserver::RequireLocalHost(port, hub->Handler()));
  routes.Prefix("/api/", httpserver::RequireLocalHost(port, dash->Handler()));
  routes.Fallback(httpserver::RequireLocalHost(port, dash->Handler()));

  const int configured = cfg->Read([](const config::Config& c) { return c.port; });
  auto acceptor = listenFreePort(io_->Context(), configured);
  if (!acceptor) {
    // Only signals the threads started above; they are joined in stopServices, which ~App calls.
    cancel_run();
    return base::Fail(base::Wrap("监听端口不可用：", acceptor.error()));
  }
  const uint16_t actual = acceptor->local_endpoint().port();
  if (actual != configured) {
    logger->Warn("配置端口被占用，已自动选择空闲端口", {{"configured", configured}, {"actual", actual}});
    // The running process uses the new port whether or not the save succeeds, so a failed write is
    // only a warning.
    cfg->Update([&](config::Config& c) { c.port = actual; });
    if (auto r = config::Save(cfg->Get(), platform::PathFromUtf8(cfgPath)); !r) logger->Warn("写回实际端口失败", {{"error", r.error()}});
  }

  // Stored before the server starts: the port callback given to the routes reads this value, which
  // was still 0 when they were built.
  listening_port_ = actual;
  srv = std::make_unique<httpserver::Server>(io_->Context(), std::move(*acceptor), std::move(routes), logger);
  srv->Start();
  logger->Info("服务已启动", {{"name", "HTTP"}, {"addr", srv->Addr()}});

  // Adds a missing entry but does not rewrite an existing one, and autoStart being off does not
  // remove an entry here.
  if (cfg->Read([](const config::Config& c) { return c.autoStart; }) && !autoMgr->Enabled()) {
    if (auto r = autoMgr->Enable(); !r) logger->Warn("启用自启动失败", {{"error", r.error()}});
  }

  // Blocks until the user quits; everything after it is the shutdown path.
  tray::Run([this] { openDashboard(); }, [this] { openSettings(); }, [this] { logger->Info("用户选择退出"); },
            *statusCh);

  cancel_run();
  shutdown();
  return {};
}

// The log closes last because stopServices can still report a failed database close.
void App::shutdown() {
  logger->Info("正在退出...");
  stopServices();
  logMgr->Close();
}

// stop_mu_ is held for all steps, so a second caller waits until the first has finished and then
// finds nothing left to do.
void App::stopServices() {
  // Each step tolerates finding its service stopped already: a failed restart stops
  // the services, and the normal shutdown runs this again later.
  std::lock_guard stopping(stop_mu_);
  // Signal before joining: client->Run and StartRedelivery both work on this token, and the joins
  // below wait for them to return.
  run_stop_.request_stop();
  if (updater) updater->StopChecker();
  if (srv) srv->Shutdown(3s);
  // Pages' store and NATS work must end before the consumers and the store close.
  if (hub) hub->Close();
  if (retention_.joinable()) {
    retention_.request_stop();
    retention_.join();
  }
  if (nats_task_.joinable()) nats_task_.join();
  if (redelivery_task_.joinable()) redelivery_task_.join();
  if (manager) manager->Close();
  if (client) client->Close();
  // The store closes last because the retention thread, the hub's adapter and the manager all use
  // it.
  if (store) {
    if (auto r = store->Close(); !r) logger->Warn("关闭数据库失败", {{"error", r.error()}});
  }
}

updater::SiteConfig updateSiteConfig(const config::Config& c) {
  return updater::SiteConfig{.URL = c.updateUrl,
                             .AppID = c.updateAppId,
                             .Interval = std::chrono::minutes(c.updateIntervalMinutes),
                             .Prerelease = c.updatePrerelease,
                             .AutoUpdate = c.autoUpdate};
}

// The flag is checked and set under restartMu, but the lock is not held during the stop, so a
// second caller returns at once instead of waiting. A failed restart clears the flag, which lets a
// later call try again.
void App::Restart(const std::string& reason) {
  {
    std::lock_guard l(restartMu);
    if (restarting) return;
    restarting = true;
  }
  logger->Info("准备重启", {{"reason", reason}, {"exe", exePath}});
  std::this_thread::sleep_for(500ms);
  // The services stop before the lock is freed, so a new instance cannot get in while this one
  // still holds the port and the database.
  stopServices();
  if (releaseLock) releaseLock();
  auto r = lifecycle::Restart(logger, exePath);
  // Only a failure comes back here.
  logger->Error("重启失败", {{"error", r ? base::Error("未知错误") : r.error()}});
  std::lock_guard l(restartMu);
  restarting = false;
}

void App::applyUpdateConfig() {
  if (!updater) return;
  updater->SetUpdateConfig(updateSiteConfig(cfg->Get()));
}

// Fields missing from the patch keep their current values, so a patch with only intervalMinutes =
// 30 changes that one setting. When validation fails, the shared configuration and the file are
// left as they were.
base::Result<wsproxy::UpdateConfigPayload> App::applyUpdateConfigPatch(const wsproxy::UpdateConfigPatch& patch) {
  auto trim = [](std::string_view s) { return std::string(base::Trim(s)); };
  config::Config next;
  {
    // Held from reading to saving; otherwise two changes at once could start from the same copy
    // and the later one would undo the earlier.
    std::lock_guard change(cfg->ChangeMutex());
    next = cfg->Get();
    if (patch.url) next.updateUrl = trim(*patch.url);
    if (patch.appId) next.updateAppId = trim(*patch.appId);
    if (patch.intervalMinutes) next.updateIntervalMinutes = *patch.intervalMinutes;
    if (patch.prerelease) next.updatePrerelease = *patch.prerelease;
    if (patch.autoUpdate) next.autoUpdate = *patch.autoUpdate;
    // Normalizing comes first, so the values validated, saved and returned are the adjusted ones,
    // which may differ from what the page sent.
    config::Normalize(next);
    if (auto v = config::Validate(next); !v) return base::Fail(v.error());
    cfg->Set(next);
    if (auto saved = config::Save(next, platform::PathFromUtf8(cfgPath)); !saved) return base::Fail(base::Wrap("保存配置失败：", saved.error()));
  }
  // Runs outside the lock and reads the configuration afresh, so if another change came in
  // between, the updater gets the newer settings.
  applyUpdateConfig();
  logger->Info("自动更新配置已写入", {{"站点", next.updateUrl},
                                      {"应用", next.updateAppId},
                                      {"周期分钟", next.updateIntervalMinutes},
                                      {"预览版", next.updatePrerelease},
                                      {"自动更新", next.autoUpdate}});
  return wsproxy::UpdateConfigFrom(next);
}

}  // namespace kiv::app
