/*
 * Accepts TCP connections on Asio threads, reads HTTP requests from them, hands each to a routed
 * handler and writes the answer. An accepted socket needs a connection token, then becomes a
 * Session on its own strand. The session wraps a parsed request in an Exchange, which keeps it
 * alive until a handler answers, possibly later and from another thread. Sessions and tokens share
 * the server's mutex-guarded State, so they can still release their counts after the server is
 * gone. Shutdown stops accepting, closes idle sessions and waits a bounded time for busy ones.
 */
#include "httpserver/httpserver.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/json.h"
#include "base/thread_name.h"
#include "platform/resources.h"

namespace kiv::httpserver {

namespace beast = boost::beast;
namespace asio = boost::asio;

// Bodies larger than this are refused; the dashboard's settings are a few KiB.
constexpr size_t kBodyLimit = 1 << 20;
// What one read of a keep-alive connection waiting for its next request takes.
constexpr size_t kFirstReadBytes = 1024;

// Accept failures that pass once descriptors or memory are free again.
bool OutOfResources(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The work guard keeps run() from returning while no connection or timer is pending; without it
// the threads would end at once in an idle pool.
IoPool::IoPool(int threads) : work_(asio::make_work_guard(ctx_)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      base::SetThreadName("kiv-io");
      ctx_.run();
    });
  }
}

IoPool::~IoPool() { Stop(); }

// An explicit call and the destructor may both get here; call_once lets one of them join. Handlers
// still queued after stop() are not run. A pool thread must not call this, since it would join
// itself.
void IoPool::Stop() {
  std::call_once(stopped_, [this] {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  });
}

// One HTTP connection: read a request, hand it to the router, write the answer,
// repeat while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, Tcp::socket socket, ConnectionToken token)
      : server_(server), state_(server.state_), stream_(std::move(socket)), token_(std::move(token)) {}

  // Keeping `self` in each pending handler is what keeps a session alive: once no operation and no
  // Exchange refers to it, it is destroyed.
  void Start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); }); }

  // Called from the server on shutdown: an idle connection is closed at once, a busy
  // one after its answer.
  void CloseIfIdle() {
    // The flags are plain bools, so they are touched on the connection's strand alone. A busy
    // session just remembers closing_ and OnWrite closes it after the answer.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_ && !self->taken_) {
        beast::error_code ec;
        self->stream_.socket().shutdown(Tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

  void Write(Response res) {
    // Handlers may answer from any thread; dispatch brings the write back to the strand, and runs
    // it in place if already there.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), res = std::move(res)]() mutable {
      self->DoWrite(std::move(res));
    });
  }

  // Requests a stop of `source` when the client closes the connection before its
  // answer. Data from the client (a pipelined request) ends the watch without a stop.
  void WatchPeer(std::stop_source source) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), source = std::move(source)]() mutable {
      if (self->taken_) return;
      // Waits for readability without consuming bytes, so a pipelined request stays in the socket
      // for the next read.
      self->stream_.socket().async_wait(Tcp::socket::wait_read, [self, source](beast::error_code ec) mutable {
        if (ec) {
          // operation_aborted means the wait was cancelled or the socket closed on this side,
          // which says nothing about the client.
          if (ec != asio::error::operation_aborted) source.request_stop();
          return;
        }
        if (self->taken_ || !self->stream_.socket().is_open()) return;
        // Readable with nothing to read: the client closed (or reset) the connection.
        beast::error_code aec;
        if (self->stream_.socket().available(aec) == 0 || aec) source.request_stop();
      });
    });
  }

  // Hands the raw stream to the caller, for instance for a protocol upgrade. `leftover` receives
  // bytes already read past the request, which would otherwise be lost. As long as the caller
  // holds `token`, the connection still counts against the limit. Must be called on the
  // connection's executor.
  beast::tcp_stream Take(beast::flat_buffer* leftover, ConnectionToken* token) {
    // Handlers run on this connection's executor, so no read or write is pending.
    taken_ = true;
    // A taken connection is no longer waited for by Shutdown. Clearing busy_ first keeps the
    // destructor from lowering the count a second time.
    if (busy_) {
      busy_ = false;
      state_->BusyChanged(-1);
    }
    if (leftover) *leftover = std::move(buffer_);
    if (token) *token = std::move(token_);
    state_->Forget(this);
    return std::move(stream_);
  }

  // Also covers a handler that drops its Exchange without answering: the session dies while busy,
  // and the count must still go down or Shutdown would wait out its whole grace period.
  ~Session() {
    if (!taken_) state_->Forget(this);
    if (busy_) state_->BusyChanged(-1);
  }

 private:
  const ServerOptions& Options() const { return server_.options_; }

  void Read() {
    if (closing_) return;
    // A parser handles a single message, so each request gets a new one; buffer_ stays, since it
    // may hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // A new connection gets the header deadline straight away instead of the longer wait between
    // requests. Buffered bytes mean a pipelined request has already begun, and waiting for more
    // could stall although it is complete.
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      ReadHeader();
      return;
    }
    // Between requests the connection may idle for a while; the header's own time
    // starts with its first byte.
    stream_.expires_after(Options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) {
        self->Close();
        return;
      }
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    stream_.expires_after(Options().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // A request without a body is complete after its header, so the second read is skipped.
      if (ec || self->parser_->is_done()) {
        self->OnRead(ec);
        return;
      }
      // The body gets a fresh deadline, covering all of its reads together rather than each one.
      self->stream_.expires_after(self->Options().header_timeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec2, size_t) { self->OnRead(ec2); });
    });
  }

  void OnRead(beast::error_code ec) {
    // The handler decides how long the connection lives from here (an upgrade
    // takes it over without a deadline).
    stream_.expires_never();
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        // No usable request exists here, so an empty one supplies the defaults. The connection has
        // to close, because the unread rest of the request would be parsed as the next one.
        Response res = MakeResponse(Request{}, http::status::payload_too_large, "request too large\n");
        res.keep_alive(false);
        // OnWrite lowers the busy count after every write, so this answer must raise it too
        // although no handler runs.
        busy_ = true;
        state_->BusyChanged(1);
        DoWrite(std::move(res));
        return;
      }
      Close();
      return;
    }
    busy_ = true;
    state_->BusyChanged(1);
    auto ex = std::make_shared<Exchange>(shared_from_this(), parser_->release());
    server_.router_.Dispatch(ex);
  }

  void DoWrite(Response res) {
    // After Take the stream has been moved away, so a late answer is dropped.
    if (taken_) return;
    keep_alive_ = res.keep_alive();
    // async_write refers to the response until it completes; the handler's copy of `sp` keeps it
    // alive that long.
    auto sp = std::make_shared<Response>(std::move(res));
    stream_.expires_after(Options().write_timeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

  void OnWrite(beast::error_code ec) {
    stream_.expires_never();
    busy_ = false;
    state_->BusyChanged(-1);
    // closing_ may have been set while the handler was working; this is where a busy connection
    // honours the shutdown.
    if (ec || !keep_alive_ || closing_) {
      Close();
      return;
    }
    Read();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  Server& server_;  // for dispatch and options only, which never run once the server is gone
  const std::shared_ptr<Server::State> state_;
  beast::tcp_stream stream_;
  ConnectionToken token_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool first_ = true;
  bool busy_ = false;
  bool keep_alive_ = true;
  bool closing_ = false;
  bool taken_ = false;
};

Exchange::Exchange(std::shared_ptr<Session> session, Request req)
    : session_(std::move(session)), req_(std::move(req)) {}

void Exchange::Respond(Response res) {
  // The first answer wins and later ones are ignored, so a handler's timeout and its result may
  // race.
  if (done_.exchange(true)) return;
  session_->Write(std::move(res));
}

std::stop_token Exchange::StopToken() {
  // One watch per exchange is enough: every token comes from the same stop_, however often this is
  // called.
  if (!watching_.exchange(true)) session_->WatchPeer(stop_);
  return stop_.get_token();
}

beast::tcp_stream Exchange::TakeStream(beast::flat_buffer* leftover, ConnectionToken* token) {
  // Marks the exchange as answered, so a later Respond does nothing.
  done_ = true;
  return session_->Take(leftover, token);
}

void Router::Handle(std::string path, Handler h) { exact_.emplace_back(std::move(path), std::move(h)); }
void Router::Prefix(std::string prefix, Handler h) {
  prefix_.emplace_back(std::move(prefix), std::move(h));
  // Longest first, so "/api/a/" wins over "/api/" whatever the order of registration.
  std::stable_sort(prefix_.begin(), prefix_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}
void Router::Fallback(Handler h) { fallback_ = std::move(h); }

// Exact paths win over prefixes, prefixes over the fallback, and without a fallback the answer is
// 404. The query is cut off first: "/api/stats?days=7" is matched as "/api/stats". Among equal
// entries the one registered first is used.
void Router::Dispatch(const std::shared_ptr<Exchange>& ex) const {
  std::string_view target = ex->CurrentRequest().target();
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [p, h] : exact_) {
    if (p == path) {
      h(ex);
      return;
    }
  }
  for (const auto& [p, h] : prefix_) {
    if (path.starts_with(p)) {
      h(ex);
      return;
    }
  }
  if (fallback_) {
    fallback_(ex);
    return;
  }
  ex->Respond(MakeResponse(ex->CurrentRequest(), http::status::not_found, "404 page not found\n"));
}

bool HostAllowed(std::string_view host, uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    // The brackets stay part of the name: "[::1]:8080" gives "[::1]" and "8080". An unbracketed
    // "::1" takes the other branch, is split at its last colon and fails the name check.
    name = host.substr(0, end + 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    has_port = true;
    port_text = host.substr(colon + 1);
  }
  if (!base::json::KeyEquals(name, "127.0.0.1") && !base::json::KeyEquals(name, "localhost") && name != "[::1]") return false;
  // Clients leave the port out when it is http's default, so a bare name means port 80.
  if (!has_port) return port == 80;
  if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Parsed as unsigned, wider than a port, so 65616 does not wrap round to 80. Numbers too large
  // even for that make from_chars fail and are refused.
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  return ec == std::errc() && ptr == port_text.data() + port_text.size() && value == port;
}

Response ForbiddenHostResponse(const Request& req) {
  auto res = MakeResponse(req, http::status::forbidden,
                                      "禁止访问：只接受以本机地址（127.0.0.1、localhost）访问的请求\n");
  res.keep_alive(false);
  return res;
}

// `port` is called for each request, so the wrapper can be built before the listening port is
// known.
Handler RequireLocalHost(std::function<uint16_t()> port, Handler next) {
  return [port = std::move(port), next = std::move(next)](std::shared_ptr<Exchange> ex) {
    if (!HostAllowed(ex->CurrentRequest()[http::field::host], port())) {
      ex->Respond(ForbiddenHostResponse(ex->CurrentRequest()));
      return;
    }
    next(std::move(ex));
  };
}

bool OriginAllowed(std::string_view origin, uint16_t port) {
  // An origin is scheme://host[:port] with nothing after it; the host part follows the
  // Host header's rule, with http's default port.
  constexpr std::string_view kScheme = "http://";
  // This also refuses "null", which browsers send for opaque origins, and any https origin.
  if (origin.size() <= kScheme.size() || !base::json::KeyEquals(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view host = origin.substr(kScheme.size());
  if (host.find_first_of("/?#@") != std::string_view::npos) return false;
  return HostAllowed(host, port);
}

Response MakeResponse(const Request& req, http::status status, std::string body, std::string_view content_type) {
  // The version is set before keep_alive, whose Connection header depends on it. prepare_payload
  // comes last because it derives Content-Length from the body.
  Response res{status, req.version() ? req.version() : 11};
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

base::Result<Tcp::acceptor> Listen(asio::io_context& ctx, uint16_t port) {
  beast::error_code ec;
  // A strand of its own keeps Accept and Shutdown from touching the acceptor at once.
  Tcp::acceptor acc(asio::make_strand(ctx));
  Tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acc.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` keeps the first error. The address
  // option takes effect at bind and so must precede it.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  return acc;
}

// Takes a numeric address or "localhost", split from the port at the last colon; other names are
// not resolved. Port 0 lets the system choose, and `addr` then receives the port really bound.
base::Result<Tcp::acceptor> ListenOn(asio::io_context& ctx, const std::string& listen, std::string* addr) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Fail("--listen 需要 host:port：" + listen);
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);
  beast::error_code ec;
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  // The range is checked before the cast to 16 bits, which would turn 65616 into 80.
  if (ec || port < 0 || port > 65535) return base::Fail("--listen 地址不可用：" + listen);
  Tcp::acceptor acc(asio::make_strand(ctx));
  Tcp::endpoint ep(address, static_cast<uint16_t>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("监听 " + listen + " 失败：" + ec.message());
  if (addr) *addr = host + ":" + std::to_string(acc.local_endpoint().port());
  return acc;
}

// Leaves a quarter of the descriptor limit, at most 256, for everything that is not a connection:
// 1024 gives 768, 400 gives 300. The result is capped at kMaxConnections, which is also used for a
// limit of 0.
size_t ConnectionsFor(size_t limit) {
  if (limit == 0) return Server::kMaxConnections;
  const size_t reserve = std::min<size_t>(256, limit / 4);
  return std::min(Server::kMaxConnections, limit - reserve);
}

// The port is read once here, so Addr still works after the acceptor is closed. The retry timer
// shares the acceptor's strand, so its handler cannot overlap Accept or the close in Shutdown.
Server::Server(asio::io_context& ctx, Tcp::acceptor acceptor, Router router, std::shared_ptr<logging::Logger> log,
               ServerOptions options)
    : ctx_(ctx),
      acceptor_(std::move(acceptor)),
      router_(std::move(router)),
      log_(std::move(log)),
      port_(acceptor_.local_endpoint().port()),
      options_(options),
      max_connections_(options.max_connections > 0 ? options.max_connections
                                                   : ConnectionsFor(platform::DescriptorLimit())),
      retry_timer_(acceptor_.get_executor()) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

size_t Server::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

void Server::Start() {
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
}

void Server::Accept() {
  // Each connection gets a strand of its own: its handlers never overlap, while different
  // connections run in parallel.
  acceptor_.async_accept(asio::make_strand(ctx_), [this](beast::error_code ec, Tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::OnAccept(beast::error_code ec, Tcp::socket socket) {
  if (ec) {
    // Closing the acceptor in Shutdown ends the accept loop here.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!OutOfResources(ec)) {
      log_->Error("服务异常退出", {{"name", "HTTP"}, {"error", ec.message()}});
      return;
    }
    // The connection waits in the listen queue until descriptors are free again.
    if (!accept_failing_) {
      // Logs one warning per outage instead of one per retry; the next successful accept clears
      // the flag.
      accept_failing_ = true;
      log_->Warn("接受连接失败，稍后重试", {{"name", "HTTP"}, {"error", ec.message()}});
    }
    retry_timer_.expires_after(options_.accept_retry);
    retry_timer_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor_.is_open()) Accept();
    });
    return;
  }
  if (accept_failing_) {
    accept_failing_ = false;
    log_->Info("恢复接受连接", {{"name", "HTTP"}});
  }
  ConnectionToken token = NewToken();
  if (!token) {
    Refuse(socket);
    Accept();
    return;
  }
  // Pushes to pages are small writes a few milliseconds apart; with Nagle's
  // algorithm each waited for the page's delayed ACK of the one before (20-40 ms).
  beast::error_code nodelay_ec;
  socket.set_option(Tcp::no_delay(true), nodelay_ec);
  // Declared outside the locked block on purpose: on the early return the lock is released first,
  // and then ~Session takes the same mutex in Forget.
  auto s = std::make_shared<Session>(*this, std::move(socket), std::move(token));
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting_down) return;
    state_->sessions.insert(s.get());
    state_->weak_sessions.push_back(s);
    // Drop entries of connections that ended, so the list stays small.
    if (state_->weak_sessions.size() > 2 * state_->sessions.size() + 64) {
      std::erase_if(state_->weak_sessions, [](const auto& w) { return w.expired(); });
    }
  }
  s->Start();
  Accept();
}

// Reserves a connection slot, or returns null at the limit. The slot is given back when the last
// copy of the token goes, whether a session or the taker of its stream holds it.
ConnectionToken Server::NewToken() {
  struct Slot {
    explicit Slot(std::shared_ptr<State> s) : state(std::move(s)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<State> state;
    ~Slot() {
      std::lock_guard lock(state->mu);
      --state->open;
    }
  };
  {
    std::lock_guard lock(state_->mu);
    if (state_->open >= max_connections_) return nullptr;
    ++state_->open;
  }
  return std::make_shared<Slot>(state_);
}

void Server::Refuse(Tcp::socket& socket) {
  // Content-Length is written by hand and must match the 25 bytes of the text.
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 25\r\n"
      "Connection: close\r\n\r\ntoo many open connections";
  beast::error_code ec;
  // A new socket's send buffer is empty: the answer goes out without waiting.
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(Tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Server::State::Forget(Session* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
}

void Server::State::BusyChanged(int delta) {
  std::lock_guard lock(mu);
  busy += delta;
  cv.notify_all();
}

// Returns when no session is busy or `grace` has passed, whichever comes first; sessions still
// busy then close after their answer. A repeated call with zero grace, as from the destructor,
// does nothing. It blocks until a handler on the acceptor's strand has run, so it must not be
// called from that strand.
void Server::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(state_->mu);
    if (state_->shutting_down && grace.count() == 0) return;
    state_->shutting_down = true;
    for (auto& w : state_->weak_sessions) {
      // The strong references keep the sessions alive until CloseIfIdle has been posted to them;
      // those whose stream was taken are no longer in `sessions` and are left alone.
      if (auto s = w.lock(); s && state_->sessions.count(s.get())) live.push_back(std::move(s));
    }
    state_->weak_sessions.clear();
  }
  // Closing the acceptor must happen on its executor to avoid racing with Accept;
  // when the pool no longer runs, nothing can race and it is closed here.
  if (ctx_.stopped()) {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
  } else {
    auto closed = std::make_shared<std::promise<void>>();
    auto closed_future = closed->get_future();
    asio::post(acceptor_.get_executor(), [this, closed] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_timer_.cancel();
      closed->set_value();
    });
    closed_future.wait();
  }
  for (auto& s : live) s->CloseIfIdle();
  // Must happen before locking: dropping the last reference runs ~Session, which locks the same
  // mutex.
  live.clear();
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, grace, [this] { return state_->busy <= 0; });
}

}  // namespace kiv::httpserver
