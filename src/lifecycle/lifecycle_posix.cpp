#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "lifecycle/lifecycle.h"

extern char** environ;

namespace kiv::lifecycle {

namespace {

// argv of this process as the kernel holds it: NUL-separated.
base::Result<std::vector<std::string>> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return base::Fail("读取进程参数失败");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (args.empty()) return base::Fail("读取进程参数失败");
  return args;
}

}  // namespace

std::vector<std::string> restartEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return RestartEnvFrom(env, static_cast<long>(getpid()));
}

base::Result<void> Restart(const std::shared_ptr<logging::Logger>& log, const std::string& exe) {
  // The given path is the file now at the executable's place (after an update, the new
  // build); /proc/self/exe would be the inode this process was started from.
  const std::string program = exe.empty() ? "/proc/self/exe" : exe;
  if (access(program.c_str(), X_OK) != 0) return base::Fail(base::ErrnoError(program, errno));

  auto own = OwnArguments();
  if (!own) return base::Fail(own.error());
  std::vector<std::string> args{(*own)[0]};
  for (auto& a : RestartArgs(std::vector<std::string>(own->begin() + 1, own->end()))) args.push_back(std::move(a));
  std::vector<std::string> env = restartEnv();

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Pages' sockets and the database would otherwise live on in the successor: pages
  // would never see this process go, and the files would stay open twice.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The caller's thread may block the quit signals for the run loop; the successor
  // starts with none blocked and every signal at its default, as from a shell.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(program, rc));

  if (log) log->Info("已拉起新进程，正在退出...", {{"pid", static_cast<int64_t>(pid)}});
  _exit(0);
}

}  // namespace kiv::lifecycle
