// Replacing the running process with a new one of the same program: the restart that
// applies settings a running agent cannot change, and the one that follows an update.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/logging.h"

namespace kiv::lifecycle {

// The environment variable that tells a successor which process it replaces; it then
// waits for that process's single-instance lock instead of giving up at once.
inline constexpr std::string_view kWaitPidVar = "KIV_WAIT_PID";

// Starts the program at `exe` (the running executable when empty) with this process's
// arguments and restartEnv(), logs "已拉起新进程，正在退出..." and ends this process at
// once with status 0: nothing else runs, not even the log manager's close. Returns
// only when the new process could not be started.
base::Result<void> Restart(const std::shared_ptr<logging::Logger>& log, const std::string& exe);

// This process's environment for the successor: every entry in order but those of
// KIV_WAIT_PID, then "KIV_WAIT_PID=<this process's id>".
std::vector<std::string> restartEnv();
// The same over a given environment and process id.
std::vector<std::string> RestartEnvFrom(const std::vector<std::string>& env, long pid);

// The successor's arguments (those after the program path): this process's, unchanged
// and in order, except nats:// links. A link was written into the configuration when
// this process started; passing it again would undo connection settings changed since
// (the very change that may have asked for the restart). A -config value is kept
// whatever it looks like.
std::vector<std::string> RestartArgs(const std::vector<std::string>& args);

}  // namespace kiv::lifecycle
