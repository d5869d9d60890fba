// The self-updater: asks the update site for newer builds, downloads a package while
// hashing it and checking its publisher's signature, replaces the running executable
// (keeping a backup to roll back to), and judges the outcome at the next start.
//
// Use:
//   updater::Updater u(opts);   // then, once, before anything else:
//   u.Recover();                // judges an install that ended in a restart
//   u.SetUpdateConfig(site);
//   u.StartChecker(app_stop);   // periodic checks until app_stop fires
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "logging/logging.h"
#include "updater/httpclient.h"
#include "updater/service.h"
#include "updater/signature.h"
#include "updater/types.h"

namespace kiv::updater {

struct Options {
  // The running executable, symbolic links resolved; the file that is replaced.
  std::string ExePath;
  // Folder of the state file "state.json".
  std::string StateDir;
  // The running version, e.g. "1.0.18".
  std::string Version;
  // Null: a logger that drops everything.
  std::shared_ptr<logging::Logger> Logger;
  // Told of every status change, on the thread that made it.
  std::function<void(const Status&)> OnStatus;
  // Restarts the process into the new executable; expected not to return when it did.
  std::function<void()> Restart;
  // Told of a version found by a check when installs wait for a page's confirmation.
  std::function<void(const AvailableUpdate&)> OnUpdateAvailable;
  // The key packages must be signed with; none means the publisher key built in.
  std::optional<PublicKey> publisher_key;
  // How the installer renames files; empty means the system's rename. Tests make it fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename_file;
  // The HTTP limits of every request; tests shorten them.
  HttpOptions http;
  // The bound of one check and the wait before the restart; tests shorten them.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds restart_delay{std::chrono::milliseconds(500)};
};

// A package larger than this is refused.
inline constexpr int64_t kMaxPackageBytes = 209715200;

// The result as one sentence, as the dashboard shows it.
std::string Text(const CheckResult& r);

// The check address for `site` asked by a build of `version`.
std::string checkURL(const SiteConfig& site, std::string_view version);

// The download address of a package's signature: ".sig" after the path, the query kept.
std::string SignatureURL(const std::string& package_url);

// Renames, trying up to five times with 200 ms between tries (a scanner may hold the file).
std::error_code renameWithRetry(const std::function<std::error_code(const std::filesystem::path&,
                                                                    const std::filesystem::path&)>& rename,
                                const std::filesystem::path& from, const std::filesystem::path& to);

class Updater final : public Service {
 public:
  explicit Updater(Options opts);
  // Stops the checker and an install in progress, and waits for both.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Service.
  updater::Status Status() const override;
  updater::CheckState CheckState() const override;
  SiteConfig UpdateConfig() const override;
  void SetUpdateConfig(const SiteConfig& site) override;
  std::shared_ptr<const updater::LastUpdate> LastUpdate() const override;
  std::optional<AvailableUpdate> PendingAvailable() const override;
  base::Result<void> Start(const Request& req) override;
  std::pair<CheckResult, std::optional<base::Error>> CheckNow(std::stop_token stop) override;

  // Judges the install recorded before the last restart and clears leftovers beside
  // the executable. Call once, right after construction.
  void Recover();
  // Starts the periodic checker; only the first call does anything. It ends when `stop`
  // fires (or the updater goes).
  void StartChecker(std::stop_token stop);
  // Ends the checker and waits for it; a check in progress is cancelled. Idempotent.
  // The application's restart ends the process without returning, so it joins here
  // what it started rather than leave a finished thread behind.
  void StopChecker();

 private:
  // Check side.
  void checkLoop(std::stop_token app, std::stop_token own);
  void kickCheck();
  std::pair<CheckResult, std::optional<base::Error>> querySite(std::stop_token stop, const SiteConfig& site);
  void markNotified(const std::string& key);
  void setChecking(bool on);
  void setCheckState(const CheckResult& r);

  // Install side.
  void run(std::stop_token stop, Request req);
  base::Result<void> perform(std::stop_token stop, const Request& req);
  base::Result<std::string> FetchSignature(std::stop_token stop, const Request& req);
  base::Result<std::filesystem::path> download(std::stop_token stop, const Request& req, PackageDigest& digest);
  base::Result<void> install(const std::filesystem::path& fresh);
  void fail(const base::Error& err, const Request& req);
  void setStatus(const updater::Status& s);
  void emit();
  std::error_code Rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // State file.
  std::filesystem::path statePath() const;
  void markPending(const std::string& version, const std::string& url);
  void recordLastUpdate(std::shared_ptr<const updater::LastUpdate> last);
  void sweepFiles(bool backups);

  const Options opts_;
  const std::shared_ptr<logging::Logger> log_;
  const std::shared_ptr<const base::Clock> clock_ = base::DefaultClock();

  mutable std::mutex mu_;
  std::function<void(const updater::Status&)> on_status_;
  updater::Status status_;
  bool running_ = false;
  std::shared_ptr<const updater::LastUpdate> last_update_;
  std::jthread install_task_;  // replaced only by the Start that set running_

  mutable std::mutex check_mu_;
  SiteConfig site_;
  std::string last_notified_;
  std::optional<AvailableUpdate> available_;
  bool checking_ = false;
  int64_t check_at_ = 0;
  std::string check_latest_;
  std::string check_result_;
  std::string check_reason_;
  std::string check_err_;
  bool check_kick_ = false;  // one waiting signal at most
  bool checker_started_ = false;
  std::condition_variable_any check_cv_;
  std::jthread checker_;
};

}  // namespace kiv::updater
