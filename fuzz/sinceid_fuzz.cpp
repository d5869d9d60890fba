// The sinceId a page puts in its /ws address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "wsproxy/wsproxy.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The rule written out digit by digit: an optional "+", decimal digits, saturating at
// the largest value; a "-" sign or anything else gives 0.
int64_t Reference(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return negative ? 0 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const int64_t got = kiv::wsproxy::ParseSinceID(text);
  if (got < 0 || got != Reference(text)) __builtin_trap();

  // Every non-negative id, however it is spelt, reads back as itself.
  if (size >= sizeof(int64_t)) {
    int64_t id = 0;
    std::memcpy(&id, data, sizeof id);
    if (id < 0) id = id == std::numeric_limits<int64_t>::min() ? 0 : -id;
    const std::string decimal = std::to_string(id);
    for (const std::string& spelt : {decimal, "+" + decimal, "000" + decimal}) {
      if (kiv::wsproxy::ParseSinceID(spelt) != id) __builtin_trap();
    }
    if (id > 0 && kiv::wsproxy::ParseSinceID("-" + decimal) != 0) __builtin_trap();
  }
  return 0;
}
