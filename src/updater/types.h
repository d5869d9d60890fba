// The self-update records that reach pages and the dashboard, with their JSON forms.
// Plain values; the updater fills them, the hub and the dashboard only read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kiv::updater {

// Where and how often to look for a newer build; compared field by field.
struct SiteConfig {
  std::string URL;  // empty: no site, nothing is checked
  std::string AppID;
  std::chrono::nanoseconds Interval{0};  // zero or negative: 5 minutes
  bool Prerelease = false;
  bool AutoUpdate = false;
  bool operator==(const SiteConfig&) const = default;
};

// A found version that waits for a page's confirmation.
struct AvailableUpdate {
  std::string Version;
  std::string URL;
  std::string SHA256;  // omitted from JSON when empty
  std::string Notes;   // omitted when empty
  int64_t Size = 0;    // omitted when 0
};

// The outcome of one check; every JSON key is omitted when false or empty.
struct CheckResult {
  bool Skipped = false;
  bool UpToDate = false;
  std::string LatestVersion;
  bool Notified = false;
  std::string Reason;
  std::string Err;
};

// A snapshot of the check side; every JSON key is omitted when false, zero or empty.
struct CheckState {
  bool Checking = false;
  int64_t At = 0;  // Unix milliseconds
  std::string LatestVersion;
  std::string Result;
  std::string Reason;
  std::string Error;
};

// The install side's current state.
struct Status {
  std::string Stage = "idle";
  int Progress = 0;
  int64_t Downloaded = 0;
  int64_t Total = 0;
  std::string Version;  // omitted when empty
  std::string URL;      // omitted when empty
  std::string Error;    // omitted when empty
};

// The outcome of the last install; never changed once made.
struct LastUpdate {
  std::string Stage;  // "completed" or "failed"; always written
  std::string Version;
  std::string ActualVersion;
  std::string Error;
  int64_t At = 0;
};

// One install request, filled by the callers from their own messages.
struct Request {
  std::string URL;
  std::string Version;
  std::string SHA256;
  std::string OS;
  std::string Arch;
  bool Force = false;
};

// The codes of a request refused before any work; the error's Code() carries one.
inline constexpr std::string_view kCodeInvalidURL = "invalid_url";
inline constexpr std::string_view kCodeInvalidVersion = "invalid_version";
inline constexpr std::string_view kCodeInvalidSHA256 = "invalid_sha256";
inline constexpr std::string_view kCodeInvalidPlatform = "invalid_platform";
inline constexpr std::string_view kCodeNotNewer = "update_not_newer";
inline constexpr std::string_view kCodeBusy = "update_busy";
// Reported for a refusal that carries none of the codes above.
inline constexpr std::string_view kCodeUpdateFailed = "update_failed";

// A refusal of Start: an error whose code is one of the codes above.
base::Error StartError(std::string_view code, std::string msg);
// The StartError code found in `err`, or kCodeUpdateFailed.
std::string StartErrorCode(const base::Error& err);

// JSON forms (compact, keys in the order above, left out as each record says).
std::string ToJSON(const AvailableUpdate& a);
std::string ToJSON(const CheckResult& r);
std::string ToJSON(const CheckState& s);
std::string ToJSON(const Status& s);
std::string ToJSON(const LastUpdate& l);

}  // namespace kiv::updater
