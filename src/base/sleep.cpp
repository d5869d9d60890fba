#include "base/sleep.h"

#include <condition_variable>
#include <mutex>

namespace kiv::base {

bool SleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  // Nothing notifies the variable: only the token's cancellation ends the wait early.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace kiv::base
