// What the benchmark driver reads of running processes (memory, processor time,
// threads' run and wait times), next to the child processes and ports of the shared
// test support.
#pragma once

#include <dirent.h>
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
#include "support/net.h"
#include "support/process.h"

namespace kiv::bench {

using kiv::testing::Accepts;
using kiv::testing::FindOnPath;
using kiv::testing::FreePort;
using kiv::testing::Process;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
