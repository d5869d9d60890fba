// Starts a program as a child with its own environment, its standard error (and, when
// asked, output) stream captured to a file, and waits for what it prints and for its
// end. Shared by the tests and the benchmarks.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv::testing {

// The program's path as the shell would find it, else `fallback` (children are
// started without a search of PATH).
inline std::string FindOnPath(const std::string& name, const std::string& fallback) {
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return fallback;
}

class Process {
 public:
  // `env` entries replace or add to the current environment; an empty value removes one.
  // The standard output goes to `stdout_path`; the standard input is empty.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& stderr_path,
          const std::string& stdout_path = "/dev/null")
      : stderr_path_(stderr_path), stdout_path_(stdout_path) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) merged.erase(k);
      else merged[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argvp;
    for (auto& s : argv_strings) argvp.push_back(s.data());
    argvp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argvp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Processor time (user and system) the process used, known once it has ended.
  double CpuSeconds() const { return cpu_s_; }

  std::string Stderr() const { return ReadAll(stderr_path_); }
  std::string Stdout() const { return ReadAll(stdout_path_); }

  // True once the standard error stream holds `text`; false after `timeout` or when
  // the process ended without printing it.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitForText(stderr_path_, text, timeout, std::chrono::milliseconds(20));
  }
  // The same for the standard output, looked at more often: the benchmarks time
  // what follows it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitForText(stdout_path_, text, timeout, std::chrono::milliseconds(2));
  }

  bool Exited() {
    if (status_ || pid_ <= 0) return true;
    int st = 0;
    rusage ru{};
    if (wait4(pid_, &st, WNOHANG, &ru) == pid_) {
      status_ = st;
      cpu_s_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return status_.has_value();
  }

  // The exit status, or nullopt when it still runs after `timeout` (or died by a
  // signal: -signal; -1 when it never started).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ <= 0) return -1;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
  }

  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0 || Exited()) return;
    kill(pid_, SIGTERM);
    if (!Wait(grace)) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }

 private:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadAll(path).find(text) != std::string::npos) return true;
      if (Exited()) return ReadAll(path).find(text) != std::string::npos;
      std::this_thread::sleep_for(poll);
    }
    return false;
  }

  std::string stderr_path_, stdout_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  double cpu_s_ = 0;
};

}  // namespace kiv::testing
