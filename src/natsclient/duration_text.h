// Durations as the session consumers log them. Internal to natsclient.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::natsclient::internal {

// Whole seconds as the log writes durations: "3s", "1m0s", "24h0m0s".
inline std::string DurationText(int64_t seconds) {
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace kiv::natsclient::internal
