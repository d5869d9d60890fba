// A stand-in for the updater, for the modules that hold it through its interface.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/sleep.h"
#include "updater/service.h"

namespace kiv::testing {


// An updater that answers what the test set and records what it was asked.
class FakeUpdater : public updater::Service {
 public:
  // Tests change and read the fields below under this lock once other threads run.
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }

  updater::Status Status() const override {
    auto l = Lock();
    return status;
  }
  updater::CheckState CheckState() const override {
    auto l = Lock();
    return check;
  }
  updater::SiteConfig UpdateConfig() const override {
    auto l = Lock();
    return site;
  }
  void SetUpdateConfig(const updater::SiteConfig& s) override {
    auto l = Lock();
    site = s;
  }
  std::shared_ptr<const updater::LastUpdate> LastUpdate() const override {
    auto l = Lock();
    return last;
  }
  std::optional<updater::AvailableUpdate> PendingAvailable() const override {
    auto l = Lock();
    return available;
  }
  base::Result<void> Start(const updater::Request& req) override {
    auto l = Lock();
    started = req;
    if (refusal) return base::Fail(*refusal);
    status = updater::Status{.Stage = "downloading", .Progress = -1, .Version = req.Version, .URL = req.URL};
    return {};
  }
  std::pair<updater::CheckResult, std::optional<base::Error>> CheckNow(std::stop_token stop) override {
    auto l = Lock();
    // Waits for the caller's cancellation (or 20 s) when asked to.
    if (block_check) {
      l.unlock();
      base::SleepFor(stop, std::chrono::seconds(20));
      check_cancelled = stop.stop_requested();
      return {updater::CheckResult{.Err = "已取消"}, base::Error("已取消")};
    }
    return {check_result, check_error};
  }

  updater::Status status;
  updater::CheckState check;
  updater::SiteConfig site;
  std::shared_ptr<const updater::LastUpdate> last;
  std::optional<updater::AvailableUpdate> available;
  std::optional<base::Error> refusal;
  std::optional<updater::Request> started;
  updater::CheckResult check_result;
  std::optional<base::Error> check_error;
  bool block_check = false;
  std::atomic<bool> check_cancelled{false};

 private:
  mutable std::mutex mu_;
};

}  // namespace kiv::testing
