#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "openbrowser/openbrowser.h"

extern char** environ;

namespace kiv::openbrowser {

base::Result<void> Open(const std::string& url) {
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  int err = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) return base::Fail(base::ErrnoError("xdg-open", err));
  // Reap the opener when it ends so no zombie is left, without making the caller wait.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kiv::openbrowser
