// What the hub, the dashboard and the application ask of the updater. The updater
// implements it; the others hold it through this, so each can be tested with a fake.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "updater/types.h"

namespace kiv::updater {

class Service {
 public:
  virtual ~Service() = default;

  // The install side's current status.
  virtual updater::Status Status() const = 0;
  // The check side's snapshot.
  virtual updater::CheckState CheckState() const = 0;
  // The check settings in force.
  virtual SiteConfig UpdateConfig() const = 0;
  // Replaces the check settings; the updater decides whether anything changed.
  virtual void SetUpdateConfig(const SiteConfig& site) = 0;
  // The outcome of the last install, or null.
  virtual std::shared_ptr<const updater::LastUpdate> LastUpdate() const = 0;
  // A found version waiting for a page's confirmation.
  virtual std::optional<AvailableUpdate> PendingAvailable() const = 0;
  // Checks the request and begins the install on its own task; returns at once. A
  // refusal carries a StartError code.
  virtual base::Result<void> Start(const Request& req) = 0;
  // One check now, on the caller's thread; `stop` cancels it. On failure the result
  // still describes what was found (its Err holds the text).
  virtual std::pair<CheckResult, std::optional<base::Error>> CheckNow(std::stop_token stop) = 0;
};

}  // namespace kiv::updater
