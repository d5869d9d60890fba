// Small helpers shared by the session consumers. Internal to natsclient.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace kiv::natsclient::internal {

// Waits for `d` or until `token` is cancelled; true when the whole time passed.
inline bool SleepFor(std::stop_token token, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

// Whole seconds as the log writes durations: "3s", "1m0s", "24h0m0s".
inline std::string DurationText(int64_t seconds) {
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace kiv::natsclient::internal
