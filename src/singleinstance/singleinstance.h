// One running agent per configuration directory: an exclusive lock on byte 0 of
// "agent.lock", which the operating system frees when the holder ends, however it ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace kiv::singleinstance {

// "已有实例正在运行": another process holds the lock. Recognise it with Is().
const base::Error& ErrAlreadyRunning();

using Release = std::function<void()>;

// Takes the lock on byte 0 of `path` (created with its directory when missing).
base::Result<Release> Acquire(const std::string& path);

// Retries Acquire until it succeeds, fails with another error, or `timeout` has
// passed; always tries at least once. An interval of zero or less means 200 ms.
base::Result<Release> AcquireWait(const std::string& path, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds interval);

}  // namespace kiv::singleinstance
