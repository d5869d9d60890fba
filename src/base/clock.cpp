/*
 * Millisecond conversions, the shared system clock, and a settable clock whose mutex lets one
 * thread move the time while others read it.
 */
#include "base/clock.h"

namespace kiv::base {

int64_t Clock::NowMillis() const { return ToMillis(Now()); }

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::shared_ptr<const Clock> DefaultClock() {
  // Created on the first call, even when several threads make it at once.
  static const auto kClock = std::make_shared<const SystemClock>();
  return kClock;
}

int64_t ToMillis(TimePoint t) {
  // Truncates toward zero: 1999 microseconds give 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

}  // namespace kiv::base
