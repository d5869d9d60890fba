// A small HTTP/1.1 server of the tests' own on a real loopback socket: each request
// goes to a handler that writes whatever bytes the case needs (slow bodies, wrong
// lengths, redirects, compressed answers, or nothing at all).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/sleep.h"
#include "base/strings.h"

namespace kiv::testing {

// The few socket calls the server makes, under both systems' names.
namespace site_socket {
#ifdef _WIN32
using Fd = SOCKET;
// A function-local static runs WSAStartup once per process, even when several servers are built on
// different threads.
inline void Startup() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
inline Fd Open() { return ::socket(AF_INET, SOCK_STREAM, 0); }
inline Fd Accept(Fd fd) { return ::accept(fd, nullptr, nullptr); }
inline bool Valid(Fd fd) { return fd != INVALID_SOCKET; }
// Above 0 means readable, 0 a timeout and below 0 an error; the loops below treat the last two
// alike and look at their stop token again.
inline int Poll(Fd fd, int ms) {
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
inline long Send(Fd fd, std::string_view d) { return ::send(fd, d.data(), static_cast<int>(d.size()), 0); }
inline long Recv(Fd fd, char* buf, size_t n) { return ::recv(fd, buf, static_cast<int>(n), 0); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SD_BOTH); }
inline void ShutdownWrite(Fd fd) { ::shutdown(fd, SD_SEND); }
inline void Close(Fd fd) { ::closesocket(fd); }
#else
using Fd = int;
inline void Startup() {}
inline Fd Open() {
  Fd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}
// An accepted socket does not inherit close-on-exec from the listener, so the flag is given again
// here.
inline Fd Accept(Fd fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool Valid(Fd fd) { return fd >= 0; }
inline int Poll(Fd fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
// MSG_NOSIGNAL turns a write to a departed peer into an error return; without it SIGPIPE would end
// the test process.
inline long Send(Fd fd, std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); }
inline long Recv(Fd fd, char* buf, size_t n) { return ::recv(fd, buf, n, 0); }
inline void ShutdownBoth(Fd fd) { ::shutdown(fd, SHUT_RDWR); }
inline void ShutdownWrite(Fd fd) { ::shutdown(fd, SHUT_WR); }
inline void Close(Fd fd) { ::close(fd); }
#endif
}  // namespace site_socket

struct SiteRequest {
  std::string method;
  std::string target;  // path and query as sent
  // The target up to its '?': "/a?b=1" gives "/a", and a target with no query is kept whole.
  std::string path;
  // A repeated header keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
};

// What a handler answers through. It borrows the descriptor, which serve() closes once the handler
// returns, so a handler must not keep the connection for later. Returning without sending anything
// gives the client an empty answer.
class SiteConn {
 public:
  SiteConn(site_socket::Fd fd, std::stop_token stop) : fd_(fd), stop_(stop) {}
  // False once the peer is gone.
  bool Send(std::string_view data) {
    // The system may take only part of the data, so the view is advanced until nothing is left.
    while (!data.empty()) {
      long n = site_socket::Send(fd_, data);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits, ending early when the server stops; false then.
  bool Sleep(std::chrono::milliseconds d) { return base::SleepFor(stop_, d); }
  std::stop_token stop() const { return stop_; }

  // A whole answer with its length.
  void Respond(int status, std::string_view body, std::string_view extra_headers = "",
               std::string_view type = "application/json") {
    // Each line of `extra_headers` must bring its own CRLF, because the blank line that ends the
    // head follows directly. The length is the body's real size; a case that needs a wrong one
    // writes its own head with Send. The connection is announced as closing because serve() reads
    // one request per socket.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                       std::string(extra_headers) + "\r\n";
    if (Send(head)) Send(body);
  }
  void Redirect(int status, std::string_view location) {
    Respond(status, "moved", "Location: " + std::string(location) + "\r\n", "text/plain");
  }

 private:
  site_socket::Fd fd_;
  std::stop_token stop_;
};

class SiteServer {
 public:
  using Handler = std::function<void(const SiteRequest&, SiteConn&)>;

  // The socket is listening and `port_` is known before the acceptor starts, so a client may
  // connect as soon as the constructor returns. Each connection runs the handler on its own
  // thread, so state shared between calls needs the handler's own locking.
  explicit SiteServer(Handler h) : handler_(std::move(h)) {
    site_socket::Startup();
    fd_ = site_socket::Open();
    sockaddr_in a{};
    // The port stays zero, so the system picks a free one and getsockname reads it back; servers
    // in parallel tests do not collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  }
  // The acceptor is joined first, so no connection can be added while the rest are torn down. A
  // handler that ignores its stop token and blocks elsewhere than on its socket holds this
  // destructor up.
  ~SiteServer() {
    acceptor_.request_stop();
    acceptor_.join();
    std::list<std::jthread> conns;
    {
      std::lock_guard lock(mu_);
      // The threads are moved out and joined after the lock is released: serve() takes `mu_`
      // before it ends, so joining under the lock would deadlock.
      conns.swap(conns_);
      // Wakes threads blocked in a send or receive, which would not notice a stop request.
      for (auto fd : open_fds_) site_socket::ShutdownBoth(fd);
    }
    conns.clear();  // requests stop and joins each
    site_socket::Close(fd_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return Base() + std::string(path); }
  uint16_t Port() const { return port_; }
  // Counts requests whose head arrived in full, and is raised before the handler runs, so an
  // answer still being held back is already counted.
  int Requests() const { return requests_.load(); }
  // The requests seen so far, in order.
  std::vector<SiteRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void AcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A bare accept would block for ever; polling for 50 ms at a time lets the loop see a stop
      // request soon.
      if (site_socket::Poll(fd_, 50) <= 0) continue;
      site_socket::Fd c = site_socket::Accept(fd_);
      if (!site_socket::Valid(c)) continue;
      // Held over both steps, so the descriptor is listed before its thread can try to remove it.
      // Finished threads stay in `conns_` until the destructor.
      std::lock_guard lock(mu_);
      open_fds_.push_back(c);
      conns_.emplace_back([this, c](std::stop_token st) { serve(c, st); });
    }
  }

  void serve(site_socket::Fd fd, std::stop_token stop) {
    std::string buf;
    char tmp[4096];
    // The head may come in pieces, so the whole buffer is searched each time and a blank line
    // split over two reads is still found. Body bytes that arrive with it are not passed on.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (stop.stop_requested()) break;
      if (site_socket::Poll(fd, 50) <= 0) continue;
      long n = site_socket::Recv(fd, tmp, sizeof tmp);
      // The peer left or the read failed before the head was complete: no handler runs and nothing
      // is recorded.
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (buf.find("\r\n\r\n") != std::string::npos) {
      SiteRequest req = Parse(buf);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      ++requests_;
      SiteConn conn(fd, stop);
      handler_(req, conn);
    }
    {
      std::lock_guard lock(mu_);
      // Removed before closing: once closed, the number may be reused by a new socket, and the
      // destructor could shut down the wrong one.
      std::erase(open_fds_, fd);
    }
    site_socket::ShutdownWrite(fd);
    site_socket::Close(fd);
  }

  // Expects a head that contains its blank line, which serve() has checked.
  static SiteRequest Parse(const std::string& head) {
    SiteRequest r;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // "GET /a?b=1 HTTP/1.1" has its first space at 3 and its last at 10, so the target is the 6
    // characters from 4.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    size_t pos = eol + 2;
    while (true) {
      size_t e = head.find("\r\n", pos);
      // A line end right at `pos` is the blank line that closes the head.
      if (e == std::string::npos || e == pos) break;
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = base::AsciiLower(h.substr(0, colon));
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    return r;
  }

  Handler handler_;
  site_socket::Fd fd_{};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  // Guards `seen_`, `open_fds_` and `conns_`.
  mutable std::mutex mu_;
  std::vector<SiteRequest> seen_;
  std::vector<site_socket::Fd> open_fds_;
  std::list<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace kiv::testing
