// The install side: accepting a request and the task that carries it out.
#include "updater/updater.h"

#include "base/sleep.h"

#include "updater/request.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace kiv::updater {

// Members are initialised in declaration order, so opts_ is already filled when log_ and
// on_status_ read it, while the parameter has been moved from.
Updater::Updater(Options opts)
    : opts_(std::move(opts)), log_(opts_.Logger ? opts_.Logger : logging::Discard()), on_status_(opts_.OnStatus) {}

Updater::~Updater() {
  // Assigning an empty jthread asks the old thread to stop and joins it, here while the members it
  // uses still exist.
  checker_ = std::jthread();
  // A restart that ends the process may run this on the install task itself.
  if (install_task_.joinable() && install_task_.get_id() == std::this_thread::get_id()) install_task_.detach();
  install_task_ = std::jthread();
}

updater::Status Updater::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::shared_ptr<const updater::LastUpdate> Updater::LastUpdate() const {
  std::lock_guard lock(mu_);
  return last_update_;
}

base::Result<void> Updater::Start(const Request& req) {
  if (auto refused = validateRequest(req)) return std::unexpected(*refused);
  if (!req.Force && !req.Version.empty()) {
    // With 1.0.18 running, a request for 1.0.18 or 1.0.17 is refused and 1.0.19 goes on. Force, an
    // empty version or versions that cannot be compared skip this refusal.
    auto order = compareVersions(req.Version, opts_.Version);
    if (order.comparable && order.order <= 0) {
      return std::unexpected(StartError(
          kCodeNotNewer, "版本不高于当前版本（当前 " + opts_.Version + "，收到 " + req.Version + "）"));
    }
  }
  {
    std::lock_guard lock(mu_);
    // The test and the set share one lock, so of two simultaneous calls only one starts a task and
    // the other gets update_busy.
    if (running_) return std::unexpected(StartError(kCodeBusy, "已有更新正在进行"));
    running_ = true;
    status_ = updater::Status{"downloading", -1, 0, 0, req.Version, req.URL, ""};
  }
  {
    std::lock_guard lock(check_mu_);
    available_.reset();
  }
  log_->Info("收到更新请求",
             {{"version", req.Version}, {"url", req.URL}, {"sha256", true}, {"force", req.Force}});
  emit();
  // The previous task, if any, has cleared running_ and is at most finishing its record.
  if (install_task_.joinable() && install_task_.get_id() == std::this_thread::get_id()) install_task_.detach();
  // The request is copied into the task, because the caller's object may be gone while the install
  // still runs.
  install_task_ = std::jthread([this, req](std::stop_token stop) { run(stop, req); });
  return {};
}

void Updater::run(std::stop_token stop, Request req) {
  if (auto r = perform(stop, req); !r) {
    log_->Warn("更新失败", {{"version", req.Version}, {"url", req.URL}, {"error", r.error()}});
    fail(r.error(), req);
    return;
  }
  // Must come before the restart, which is expected not to return; Recover in the new process
  // depends on this record.
  markPending(req.Version, req.URL);
  setStatus(updater::Status{"restarting", 100, 0, 0, req.Version, req.URL, ""});
  log_->Info("更新包已就位，即将重启", {{"version", req.Version}});
  if (!base::SleepFor(stop, opts_.restart_delay)) return;
  if (opts_.Restart) opts_.Restart();
  // Reached only when Restart is unset or has returned. Besides reporting the failure, this clears
  // the pending record through recordLastUpdate.
  fail(base::Error("重启失败：新进程未能启动"), req);
}

// The signature is fetched first, so a failure there ends the install before the large download.
// The digest filled by download must match the signature before the file's header is examined, and
// install runs only when both checks have passed.
base::Result<void> Updater::perform(std::stop_token stop, const Request& req) {
  auto signature = FetchSignature(stop, req);
  if (!signature) return std::unexpected(signature.error());
  PackageDigest digest;
  auto file = download(stop, req, digest);
  if (!file) return std::unexpected(file.error());
  auto remove = [&] {
    // The removal's own error is dropped, so that the caller receives the reason the install
    // failed.
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  };
  setStatus(updater::Status{"verifying", 100, 0, 0, req.Version, req.URL, ""});
  if (!digest.Verify(*signature, opts_.publisher_key ? *opts_.publisher_key : BuiltInPublisherKey())) {
    remove();
    return base::Fail("更新包签名无效");
  }
  if (auto r = verifyBinary(*file); !r) {
    remove();
    return r;
  }
  setStatus(updater::Status{"installing", 100, 0, 0, req.Version, req.URL, ""});
  if (auto r = install(*file); !r) {
    remove();
    return r;
  }
  return {};
}

void Updater::fail(const base::Error& err, const Request& req) {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    status_ = updater::Status{"failed", 0, 0, 0, req.Version, req.URL, err.Text()};
  }
  emit();
  auto last = std::make_shared<updater::LastUpdate>();
  last->Stage = "failed";
  last->Version = req.Version;
  last->Error = err.Text();
  last->At = clock_->NowMillis();
  recordLastUpdate(std::move(last));
}

void Updater::setStatus(const updater::Status& s) {
  {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  emit();
}

// Copies the listener and the status under the lock but calls outside it: mu_ is not recursive,
// and a listener that asks for Status would otherwise deadlock.
void Updater::emit() {
  std::function<void(const updater::Status&)> listener;
  updater::Status s;
  {
    std::lock_guard lock(mu_);
    listener = on_status_;
    s = status_;
  }
  if (listener) listener(s);
}

}  // namespace kiv::updater
