// Waiting that a task's cancellation cuts short.
#pragma once

#include <chrono>
#include <stop_token>

namespace kiv::base {

// Waits for `d`, or until `token` is cancelled; true when the whole time passed
// without cancellation. Returns at once for a token already cancelled.
bool SleepFor(std::stop_token token, std::chrono::nanoseconds d);

}  // namespace kiv::base
