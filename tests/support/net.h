// Small socket helpers for the tests and the benchmarks: free ports, whether a port
// accepts, and a plain HTTP/1.1 request and its body.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace kiv::testing {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline void CloseSocket(SocketHandle s) { closesocket(s); }
// Winsock answers nothing before WSAStartup, which the helpers may come before.
inline SocketHandle OpenSocket() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? socket(AF_INET, SOCK_STREAM, 0) : kNoSocket;
}
inline constexpr int kSendFlags = 0;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline void CloseSocket(SocketHandle s) { close(s); }
inline SocketHandle OpenSocket() { return socket(AF_INET, SOCK_STREAM, 0); }
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// A socket bound and listening on 127.0.0.1 (port 0 picks one), closed on destruction.
class Listener {
 public:
  explicit Listener(uint16_t port = 0) {
    fd_ = OpenSocket();
    if (fd_ == kNoSocket) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
      CloseSocket(fd_);
      fd_ = kNoSocket;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ != kNoSocket) CloseSocket(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ != kNoSocket; }
  uint16_t port() const { return port_; }

 private:
  SocketHandle fd_ = kNoSocket;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline uint16_t FreePort() { return Listener().port(); }

// Whether something accepts connections on the loopback port.
inline bool Accepts(uint16_t port) {
  SocketHandle fd = OpenSocket();
  if (fd == kNoSocket) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  CloseSocket(fd);
  return ok;
}

// Sends one request and returns the whole answer (status line, headers, body), or
// empty when the connection failed. A body, when given, goes with its length.
inline std::string HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& host = "", const std::string& extra_headers = "",
                               const std::optional<std::string>& body = std::nullopt) {
  SocketHandle fd = OpenSocket();
  if (fd == kNoSocket) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(fd);
    return {};
  }
  std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + extra_headers;
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body.value_or("");
  send(fd, req.data(), static_cast<int>(req.size()), kSendFlags);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  CloseSocket(fd);
  return out;
}

// The body of an answer from HttpRequest, with a chunked transfer coding undone (a
// server streams a longer body in chunks); empty when there is no body.
inline std::string HttpBody(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  std::string head = answer.substr(0, at);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = answer.substr(at + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(body.c_str() + pos, nullptr, 16);
    if (n == 0 || eol + 2 + n > body.size()) break;
    out.append(body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace kiv::testing
