// Tests that run a process out of file descriptors, and plain client sockets that
// such tests open beforehand.
#pragma once

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/net.h"

namespace kiv::testing {

// The address sanitizer's runtime checks memory through a pipe of its own (for
// UBSan's type checks among others): in a process with every descriptor taken those
// checks fail and report errors the code does not have. Tests that take them all
// skip under it; the plain and thread-sanitizer builds run them.
inline constexpr bool kSanitizerNeedsDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

#ifndef _WIN32  // Windows has no per-process descriptor limit to run into
// Lowers the soft descriptor limit a little above the descriptors open now and uses
// up the rest, leaving `spare` free. The destructor gives them back and restores the
// limit.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 64);
    if (low.rlim_cur < saved_.rlim_cur) setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorExhaustion() { Release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // True when opening failed for want of descriptors, as intended.
  bool Exhausted() const { return exhausted_; }

  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int HighestOpen() {
    int highest = 2;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd > highest) highest = fd;
      }
      closedir(d);
    }
    return highest;
  }

  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

#endif

// A blocking TCP client socket to 127.0.0.1; the socket exists from construction,
// the connection from Connect.
class RawClient {
 public:
#ifdef _WIN32
  RawClient() : fd_(OpenSocket()) {}
#else
  RawClient() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
#endif
  ~RawClient() {
    if (fd_ != kNoSocket) CloseSocket(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ != kNoSocket && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(const std::string& bytes) {
    const auto n = send(fd_, bytes.data(), static_cast<int>(bytes.size()), kSendFlags);
    return n >= 0 && static_cast<size_t>(n) == bytes.size();
  }
  // What arrives until `until` is in it, the peer closes or `timeout` passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!Readable(left)) break;
      char buf[4096];
      const auto n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer ends the connection within `timeout` (what it sent before is
  // dropped).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    if (closed_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!Readable(left)) return false;
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return closed_ = true;
    }
  }

 private:
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
#ifdef _WIN32
    return WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
#else
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
#endif
  }

  SocketHandle fd_;
  bool closed_ = false;
};

}  // namespace kiv::testing
