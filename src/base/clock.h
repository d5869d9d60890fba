// Wall-clock time behind an interface, so tests can move it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kiv::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  int64_t NowMillis() const;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint Now() const override;
  void Set(TimePoint t);
  void Advance(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// The process-wide system clock, for modules that are given no other.
std::shared_ptr<const Clock> DefaultClock();

int64_t ToMillis(TimePoint t);
TimePoint FromMillis(int64_t ms);

}  // namespace kiv::base
