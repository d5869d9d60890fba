// A process the test did not start: the successor an agent starts when it restarts
// itself. It is not our child, so it is watched through /proc and ended on leaving scope.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

class Successor {
 public:
  explicit Successor(pid_t pid) : pid_(pid) {}
  ~Successor() { Stop(); }
  Successor(const Successor&) = delete;
  Successor& operator=(const Successor&) = delete;

  // SIGTERM, then SIGKILL when it still runs after 5 s; true when it ended within them.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && Alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended = !Alive();
    if (!ended) kill(pid_, SIGKILL);
    pid_ = -1;
    return ended;
  }

  bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && !Zombie(); }
  pid_t Pid() const { return pid_; }

  std::vector<std::string> Args() const {
    std::string all;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  bool Zombie() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
  }
  pid_t pid_;
};

// The successor's id from the restarting agent's last line; -1 when it is not there.
inline pid_t SuccessorPid(const std::string& err) {
  const std::string mark = "已拉起新进程，正在退出... pid=";
  size_t at = err.find(mark);
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(err.substr(at + mark.size())));
}

}  // namespace kiv::testing
