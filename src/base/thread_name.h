// Names for the agent's threads, as debuggers, profilers and the system's task lists
// show them.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// Names the calling thread. Best effort: POSIX systems keep the first 15 bytes (cut
// at a whole UTF-8 character); Windows before 10 version 1607 keeps no names.
void SetThreadName(std::string_view name);

// The first `max_bytes` bytes of `name`, less a UTF-8 character cut in two.
std::string CutName(std::string_view name, size_t max_bytes);

}  // namespace kiv::base
