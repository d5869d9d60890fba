// The one local HTTP server: a listening socket on 127.0.0.1, a route table, and a
// graceful shutdown that waits for requests in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "logging/logging.h"

namespace kiv::httpserver {

namespace http = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Held for as long as a connection is open; the server counts its open connections
// by these, those taken over by handlers included.
using ConnectionToken = std::shared_ptr<void>;

// A small pool of threads running one io_context, shared by the server and the
// connections that handlers take over.
class IoPool {
 public:
  explicit IoPool(int threads);
  ~IoPool();
  boost::asio::io_context& Context() { return ctx_; }
  // Stops the context and joins the threads; idempotent.
  void Stop();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

class Session;

// One request in progress. The handler either answers it once with Respond (from any
// thread, also later), or takes the connection over with TakeStream (WebSocket
// upgrade); the server then forgets the connection.
class Exchange {
 public:
  Exchange(std::shared_ptr<Session> session, Request req);
  Request& CurrentRequest() { return req_; }
  const Request& CurrentRequest() const { return req_; }
  void Respond(Response res);
  // The connection and any bytes already read past the request. A taker that keeps
  // the connection open keeps `token` as long, so that it still counts against the
  // server's limit of open connections.
  boost::beast::tcp_stream TakeStream(boost::beast::flat_buffer* leftover = nullptr,
                                      ConnectionToken* token = nullptr);
  // Stopped when the client goes away before the answer, for work that should then
  // end early (a long check). Watching starts with the first call; any thread.
  std::stop_token StopToken();

 private:
  std::shared_ptr<Session> session_;
  Request req_;
  std::atomic<bool> done_{false};
  std::atomic<bool> watching_{false};
  std::stop_source stop_;
};

using Handler = std::function<void(std::shared_ptr<Exchange>)>;

// Exact paths first, then the longest matching prefix, then the fallback that takes
// every other path. Paths are matched as they stand in the target (not decoded).
class Router {
 public:
  void Handle(std::string path, Handler h);
  void Prefix(std::string prefix, Handler h);
  void Fallback(Handler h);
  void Dispatch(const std::shared_ptr<Exchange>& ex) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> prefix_;
  Handler fallback_;
};

// A plain answer with a body and content type.
Response MakeResponse(const Request& req, http::status status, std::string body,
                      std::string_view content_type = "text/plain; charset=utf-8");

// True when a request's Host header names this agent: 127.0.0.1, localhost or [::1]
// with `port` (without a port only when `port` is 80). Anything else is a page that
// reached the loopback address under a foreign name (DNS rebinding).
bool HostAllowed(std::string_view host, uint16_t port);

// True when an Origin header names this agent's own pages: http:// with a host that
// HostAllowed accepts for `port`.
bool OriginAllowed(std::string_view origin, uint16_t port);

// The 403 answer for a refused Host header; it closes the connection.
Response ForbiddenHostResponse(const Request& req);

// `next` behind the Host check, with the port asked at each request (the port actually
// listened on, once the application has written it back). Guards every route.
Handler RequireLocalHost(std::function<uint16_t()> port, Handler next);

// Opens a listening socket on 127.0.0.1:port, or fails when the port can't be used.
base::Result<Tcp::acceptor> Listen(boost::asio::io_context& ctx, uint16_t port);
// The same for a tool's "--listen host:port" (port 0 picks one; "localhost" is
// 127.0.0.1); `addr` gets "host:<port listened on>".
base::Result<Tcp::acceptor> ListenOn(boost::asio::io_context& ctx, const std::string& listen, std::string* addr);

// How many connections the server keeps open with a descriptor limit of `limit`: a
// quarter of it, but at most 256, stays for the database, the log, NATS and the
// runtime; never more than kMaxConnections.
size_t ConnectionsFor(size_t limit);

struct ServerOptions {
  // A request's header must arrive within this (counted from its first byte, or from
  // the accept for a connection's first request), and then its body within as long
  // again; a slow client cannot hold a connection open.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A keep-alive connection with no request begun is closed after this.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // An answer the client does not take within this ends the connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Open connections at most (pages' WebSockets included); one more is answered 503
  // and closed. 0: ConnectionsFor(platform::DescriptorLimit()).
  size_t max_connections = 0;
  // After an accept failed for want of descriptors or memory: the wait before the
  // next try.
  std::chrono::milliseconds accept_retry{std::chrono::milliseconds(250)};
};

class Server {
 public:
  // Connections over this are refused whatever the descriptor limit allows.
  static constexpr size_t kMaxConnections = 8192;

  Server(boost::asio::io_context& ctx, Tcp::acceptor acceptor, Router router, std::shared_ptr<logging::Logger> log,
         ServerOptions options = {});
  ~Server();

  // "127.0.0.1:<port>".
  std::string Addr() const;
  uint16_t Port() const { return port_; }
  // Connections open now, taken ones included.
  size_t OpenConnections() const;
  size_t MaxConnections() const { return max_connections_; }

  // Accepts connections until Shutdown. Returns at once; serving happens on the pool.
  void Start();

  // Stops accepting, closes idle connections and waits up to `grace` for requests
  // in progress; connections taken over by handlers are not touched.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  friend class Session;
  friend class Exchange;
  // What connections report back to; shared with them, so a connection that outlives
  // the server (destroyed with the io_context) still has it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<Session*> sessions;
    std::vector<std::weak_ptr<Session>> weak_sessions;
    int busy = 0;
    size_t open = 0;  // live connection tokens
    bool shutting_down = false;
    void Forget(Session* s);
    void BusyChanged(int delta);
  };

  void Accept();
  void OnAccept(boost::beast::error_code ec, Tcp::socket socket);
  // Answers 503 without reading the request and closes the connection.
  static void Refuse(Tcp::socket& socket);
  ConnectionToken NewToken();

  boost::asio::io_context& ctx_;
  Tcp::acceptor acceptor_;
  const Router router_;
  const std::shared_ptr<logging::Logger> log_;
  const uint16_t port_;
  const ServerOptions options_;
  const size_t max_connections_;
  boost::asio::steady_timer retry_timer_;  // on the acceptor's strand
  bool accept_failing_ = false;           // warned about failing accepts; on the strand

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kiv::httpserver
