// Child processes for the benchmark driver: started with their own environment, their
// standard output and error streams written to files that the driver reads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.h"

extern char** environ;

namespace kiv::bench {

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
 public:
  // `env` entries replace or add to the current environment.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
        const std::string& err_path, const std::map<std::string, std::string>& env = {})
      : out_path_(out_path), err_path_(err_path) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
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
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argvp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Processor time (user and system) the process used, known once it has ended.
  double CpuSeconds() const { return cpu_s_; }
  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }

  bool Exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int st = 0;
    rusage ru{};
    if (wait4(pid_, &st, WNOHANG, &ru) == pid_) {
      status_ = st;
      cpu_s_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return status_.has_value();
  }

  // Exit status; nullopt when still running after `timeout`; -signal when killed.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ <= 0) return -1;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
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

  // True once the standard output holds `text`.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      if (Exited()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      if (Exited()) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  double cpu_s_ = 0;
};

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
inline int64_t ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// False once the process has ended (also while it waits, a zombie, to be reaped).
inline bool ProcAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// Processor time (user and system) a running process has used so far, in seconds.
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name can hold blanks; the fields after it are counted from its ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) stime = std::atoll(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How long the threads of a process that carry one name ran and waited for a
// processor (Linux's schedstat). Sampled every `every` while they live, so a thread
// loses at most the last interval before it ends.
class ThreadTimes {
 public:
  struct Sum {
    double run_ms = 0, wait_ms = 0;
    int threads = 0;
  };

  ThreadTimes(pid_t pid, std::string name, std::chrono::milliseconds every = std::chrono::milliseconds(20))
      : pid_(pid), name_(std::move(name)) {
    sampler_ = std::thread([this, every] {
      bool first_pass = true;
      while (!stop_.load()) {
        Sample(first_pass);
        first_pass = false;
        std::this_thread::sleep_for(every);
      }
      Sample(false);
    });
  }
  ~ThreadTimes() { Stop(); }
  ThreadTimes(const ThreadTimes&) = delete;
  ThreadTimes& operator=(const ThreadTimes&) = delete;

  void Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }

  // Empty (threads 0) when the system keeps no schedstat or no thread had the name.
  Sum Result() const {
    std::lock_guard lock(mu_);
    Sum s;
    for (const auto& [tid, t] : seen_) {
      s.run_ms += static_cast<double>(t.last_run - t.base_run) / 1e6;
      s.wait_ms += static_cast<double>(t.last_wait - t.base_wait) / 1e6;
      ++s.threads;
    }
    return s;
  }

 private:
  struct Seen {
    long long base_run = 0, base_wait = 0, last_run = 0, last_wait = 0;
  };

  void Sample(bool first_pass) {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string task = dir + "/" + e->d_name;
      std::string comm = ReadFile(task + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != name_) continue;
      std::istringstream in(ReadFile(task + "/schedstat"));
      long long run = 0, wait = 0;
      if (!(in >> run >> wait)) continue;
      std::lock_guard lock(mu_);
      auto [it, added] = seen_.try_emplace(std::atoi(e->d_name));
      Seen& t = it->second;
      if (added) {
        // A thread already there at the start counts from now; one that appears later
        // was born since the last look and counts from its birth.
        if (first_pass) {
          t.base_run = run;
          t.base_wait = wait;
        }
      }
      t.last_run = run;
      t.last_wait = wait;
    }
    closedir(d);
  }

  const pid_t pid_;
  const std::string name_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<int, Seen> seen_;
  std::thread sampler_;
};

}  // namespace kiv::bench
