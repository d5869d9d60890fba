/*
 * Polls Acquire for the lock, using one shared sentinel error to tell a held lock from other
 * failures.
 */
#include "singleinstance/singleinstance.h"

#include <thread>

namespace kiv::singleinstance {

const base::Error& ErrAlreadyRunning() {
  static const base::Error kErr = base::Error::Sentinel("已有实例正在运行");
  return kErr;
}

base::Result<Release> AcquireWait(const std::string& path, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = Acquire(path);
    if (r || !r.error().Is(ErrAlreadyRunning())) return r;
    if (std::chrono::steady_clock::now() >= deadline) return r;
    // The sleep is not cut to the deadline: with a timeout of 500 ms and an interval of 200 the
    // last try comes at about 600.
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace kiv::singleinstance
