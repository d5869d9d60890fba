/*
 * Speaks the NATS client protocol over TCP or TLS. One thread runs an asio io_context, where a
 * coroutine connects, serves and reconnects until the connection is closed. Callers on other
 * threads append protocol text to one buffer under a mutex, and a posted wake-up lets the writer
 * take it all at once. Received bytes go through the parser, which calls back into the same object
 * with messages, replies, PONGs and errors. Subscriptions are remembered by id, because a new
 * session must announce them again before it sends queued data. Closing fails the requests and
 * flushes still waiting.
 */
#include "nats/conn.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/json.h"
#include "base/thread_name.h"
#include "nats/parser.h"
#include "nats/trust.h"
#include "nats/url.h"

namespace kiv::nats {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// A static inside the function is built on first use, so the error is ready even for code that
// runs during static initialisation.
const base::Error& ErrMaxPayload() {
  static const base::Error kErr = base::Error::Sentinel("消息超过服务器允许的最大长度", "max_payload");
  return kErr;
}
const base::Error& ErrReconnectBufferFull() {
  static const base::Error kErr = base::Error::Sentinel("重连缓冲区已满", "reconnect_buffer_full");
  return kErr;
}
const base::Error& ErrNotConnected() {
  static const base::Error kErr = base::Error::Sentinel("NATS 未连接", "not_connected");
  return kErr;
}

namespace {

// Incoming messages may carry headers a server adds beyond what its publishers sent.
constexpr size_t kIncomingSlack = 64 * 1024;
// A server announcing more than this is not believed: it bounds what one frame may cost.
constexpr int64_t kMaxPayloadCap = 64 << 20;
// How long a closing session may go on sending queued bytes before its socket is closed
// regardless.
constexpr std::chrono::seconds kCloseDrain{1};

// Blanks and control characters would split the space-separated command line. Bytes from 0x80 up
// pass, so UTF-8 subjects are accepted. An empty text passes too: Publish tests the subject for
// that itself and takes an empty reply as none.
bool BadToken(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// A colon would end the name early: "X-Id" passes, while "X Id", "a:b" and the empty name do not.
bool BadHeaderName(std::string_view s) {
  return s.empty() || std::any_of(s.begin(), s.end(), [](char c) {
           return static_cast<unsigned char>(c) <= ' ' || c == ':' || c == 0x7f;
         });
}

// A line break inside a value would end its header line and start another.
bool BadHeaderValue(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// Takes five base-62 digits from each 32-bit draw: 62^5 is 916,132,832 and fits in 32 bits, 62^6
// does not. 22 characters need five draws, the last of which gives two.
std::string RandomToken(size_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    uint32_t v = rd();
    for (int i = 0; i < 5 && out.size() < n; ++i, v /= 62) out += kAlphabet[v % 62];
  }
  return out;
}

// The state of one socket from the start of a try to its end. It is shared because coroutines and
// timer handlers can outlast its turn as session_; they hold their own reference and find `dead`
// set.
struct Session {
  Session(asio::io_context& io, ssl::context& ctx) : stream(io, ctx), resolver(io), write_signal(io), ping_timer(io) {}
  ssl::stream<tcp::socket> stream;
  tcp::resolver resolver;
  // Used as a signal, not a clock: the writer waits on it without a real expiry, and cancelling it
  // wakes the writer.
  asio::steady_timer write_signal;
  asio::steady_timer ping_timer;
  bool tls = false;
  bool dead = false;
  // Set before the deadline kills the session, so the cancelled operation is reported as a timeout
  // and not by its own error text.
  bool timed_out = false;
  // The batch being sent. It is apart from pending_ so that callers can go on appending while the
  // write runs without the lock.
  std::string writing;
  std::vector<char> rbuf = std::vector<char>(64 * 1024);
};

struct Server {
  ServerUrl url;
  int tries = 0;  // failed tries since it last connected
  std::chrono::steady_clock::time_point last_try{};
};

using Waiter = std::shared_ptr<std::promise<base::Result<void>>>;

// `timer` stays null until the step that Request posts has run on the io thread, so a quick reply
// can find a request without one.
struct PendingRequest {
  RequestDone done;
  std::unique_ptr<asio::steady_timer> timer;
};

// An empty handler marks the shared reply subscription. OnMsg copies the shared pointer, so a
// handler that unsubscribes itself does not destroy the object it is running from.
struct Sub {
  std::string subject;
  MsgHandler handler;
};

}  // namespace

// mu_ guards what callers share with the io thread; the server pool, the session and the handshake
// state belong to the io thread once it runs and need no lock. OnMsg takes dispatch_mu_ and then
// mu_, so dispatch_mu_ must not be requested while mu_ is held. Request callbacks, message
// handlers and promises are run or completed after mu_ is released, because they may lead straight
// back into this object.
class Conn::Impl : public Parser::Handler {
 public:
  explicit Impl(Options opts) : opts_(std::move(opts)) {}

  ~Impl() override {
    Close();
    if (thread_.joinable()) thread_.detach();  // only when dropped on the io thread, which ~Conn forbids
  }

  // Blocks the caller until run() has settled the first round of tries: the promise carries
  // success once one server has answered, or the error when none did.
  base::Result<void> Start() {
    auto list = ParseServerList(opts_.servers);
    if (!list) return base::Fail(list.error());
    for (auto& u : *list) pool_.push_back(Server{std::move(u)});
    if (!opts_.no_randomize) std::shuffle(pool_.begin(), pool_.end(), rng_);
    error_code ec;
    ssl_ctx_.set_verify_mode(ssl::verify_peer, ec);
    // With a CA file given, trust_loaded_ is set here and ConnectTo does not add the system's
    // store to it.
    if (!opts_.tls_ca_file.empty()) {
      ssl_ctx_.load_verify_file(opts_.tls_ca_file, ec);
      if (ec) return base::Fail("读取 CA 证书失败：" + opts_.tls_ca_file + ": " + ec.message());
      trust_loaded_ = true;
    }
    // One wildcard subscription on this prefix receives the replies to all requests. The request's
    // number is the last part of its reply subject, so request 7 uses the prefix followed by "7".
    resp_prefix_ = "_INBOX." + RandomToken(22) + ".";

    std::promise<base::Result<void>> first;
    auto result = first.get_future();
    try {
      // The thread starts before there is anything to do; work_ keeps io_.run() from returning
      // until Finish resets it.
      thread_ = std::thread([this] {
        base::SetThreadName("kiv-nats");
        io_.run();
      });
    } catch (const std::system_error& e) {
      return base::Fail(std::string("启动 NATS 线程失败：") + e.what());
    }
    // Must be set before the coroutine is spawned: Close, Flush and Unsubscribe compare it to
    // learn whether they run on the io thread.
    io_id_ = thread_.get_id();
    asio::co_spawn(io_, run(std::move(first)), asio::detached);
    auto r = result.get();
    // run() has already called Finish, which dropped the work guard, so io_.run() returns and the
    // join ends.
    if (!r) {
      if (thread_.joinable()) thread_.join();
    }
    return r;
  }

  // --- public operations, any thread ---

  base::Result<void> Publish(std::string_view subject, std::string_view reply, const std::vector<Header>& headers,
                             std::string_view data) {
    if (subject.empty() || BadToken(subject)) return base::Fail("NATS 主题无效：" + std::string(subject));
    if (BadToken(reply)) return base::Fail("NATS 回复主题无效：" + std::string(reply));
    std::string hdr;
    if (!headers.empty()) {
      hdr = "NATS/1.0\r\n";
      for (const auto& h : headers) {
        if (BadHeaderName(h.name) || BadHeaderValue(h.value)) return base::Fail("NATS 消息头无效：" + h.name);
        hdr.append(h.name).append(": ").append(h.value).append("\r\n");
      }
      hdr += "\r\n";
    }
    // HPUB carries the header length and the total. One header "A: b" makes a block of 10 + 6 + 2
    // = 18 bytes; with the data "hello" on subject "s" the line is "HPUB s 18 23".
    const size_t total = hdr.size() + data.size();
    std::string line = hdr.empty() ? "PUB " : "HPUB ";
    line.append(subject);
    if (!reply.empty()) line.append(" ").append(reply);
    if (!hdr.empty()) line.append(" ").append(std::to_string(hdr.size()));
    line.append(" ").append(std::to_string(total)).append("\r\n");

    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return base::Fail(ErrConnectionClosed());
    if (total > max_payload_)
      return base::Fail(base::Wrap("NATS 发布失败（" + std::to_string(total) + " 字节，上限 " +
                                       std::to_string(max_payload_) + " 字节）：",
                                   ErrMaxPayload()));
    if (!hdr.empty() && !server_headers_) return base::Fail("NATS 服务器不支持消息头");
    // The 2 is the line end after the data. While there is no connection, messages wait in
    // pending_ up to the reconnect buffer, and BecomeConnected sends them. The payload limit and
    // header support checked above are then still those of the last server.
    const size_t size = line.size() + total + 2;
    if (state_ != State::kConnected && pending_.size() + size > opts_.reconnect_buffer)
      return base::Fail(ErrReconnectBufferFull());
    pending_.append(line).append(hdr).append(data).append("\r\n");
    // Counted when queued, not when the bytes reach the socket.
    stats_.out_msgs++;
    stats_.out_bytes += total;
    KickLocked();
    return {};
  }

  // `done` is called once, by whichever of these takes the entry out of requests_: the reply, the
  // timer, a failed publish or Finish. It runs on the io thread, except that a connection already
  // closed answers at once on the caller's thread.
  void Request(std::string subject, std::vector<Header> headers, std::string data, std::chrono::milliseconds timeout,
               RequestDone done) {
    std::string token;
    {
      std::unique_lock lock(mu_);
      if (state_ == State::kClosed) {
        lock.unlock();
        done(base::Fail(ErrConnectionClosed()));
        return;
      }
      // The reply subscription is created by the first request. While reconnecting it is just
      // recorded, and BecomeConnected announces it ahead of the queued request.
      if (resp_sid_ == 0) {
        resp_sid_ = ++next_sid_;
        subs_[resp_sid_] = std::make_shared<Sub>(Sub{resp_prefix_ + "*", {}});
        if (state_ == State::kConnected) WriteSubLocked(resp_sid_, resp_prefix_ + "*");
      }
      token = std::to_string(++next_token_);
      // Registered before publishing, because the reply can be handled on the io thread before
      // Publish has returned.
      requests_[token] = PendingRequest{std::move(done), nullptr};
    }
    auto published = Publish(subject, resp_prefix_ + token, headers, data);
    std::optional<base::Error> err;
    if (!published) err = published.error();
    // The timer is created and cancelled on the io thread alone, since asio timers may not be used
    // from several threads at once. The timeout therefore counts from when this step runs. A reply
    // or Finish may have removed the entry by then.
    asio::post(io_, [this, token, timeout, err = std::move(err)] {
      std::unique_lock lock(mu_);
      auto it = requests_.find(token);
      if (it == requests_.end()) return;
      if (err) {
        RequestDone d = std::move(it->second.done);
        requests_.erase(it);
        lock.unlock();
        d(base::Fail(*err));
        return;
      }
      it->second.timer = std::make_unique<asio::steady_timer>(io_, timeout);
      it->second.timer->async_wait([this, token](error_code ec) {
        if (ec) return;
        RequestDone d;
        {
          std::lock_guard l(mu_);
          auto found = requests_.find(token);
          // A timer that has already expired can no longer be cancelled, so a reply handled just
          // before this handler has taken the entry and been delivered.
          if (found == requests_.end()) return;
          d = std::move(found->second.done);
          requests_.erase(found);
        }
        d(base::Fail(ErrTimeout()));
      });
    });
  }

  base::Result<uint64_t> Subscribe(std::string subject, MsgHandler handler) {
    if (subject.empty() || BadToken(subject)) return base::Fail("NATS 主题无效：" + subject);
    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return base::Fail(ErrConnectionClosed());
    const uint64_t sid = ++next_sid_;
    // Has to precede the next line, which moves `subject` away. While reconnecting nothing is
    // queued, because BecomeConnected writes a SUB for each entry of subs_.
    if (state_ == State::kConnected) WriteSubLocked(sid, subject);
    subs_[sid] = std::make_shared<Sub>(Sub{std::move(subject), std::move(handler)});
    return sid;
  }

  // An unknown or already removed id returns at once. For a known one, a caller on another thread
  // may free what the handler uses as soon as this returns.
  void Unsubscribe(uint64_t sid) {
    {
      std::lock_guard lock(mu_);
      if (subs_.erase(sid) == 0) return;
      if (state_ == State::kConnected) {
        pending_.append("UNSUB ").append(std::to_string(sid)).append("\r\n");
        KickLocked();
      }
    }
    // A handler call that found the subscription before the erase ends before this returns.
    if (std::this_thread::get_id() != io_id_) {
      // Getting the lock is the whole wait. A handler that unsubscribes runs on the io thread with
      // dispatch_mu_ already held and would deadlock here, hence the test above. For a like
      // reason, a caller must not hold a lock that the handler needs.
      std::lock_guard wait(dispatch_mu_);
    }
  }

  std::string NewInbox() { return "_INBOX." + RandomToken(22); }

  // Queues a PING behind everything published so far and waits for its PONG; the server handles a
  // connection's commands in order, so the PONG shows that it has read them. Waiting on the io
  // thread would block the very thread that reads the PONG.
  base::Result<void> Flush(std::chrono::milliseconds timeout) {
    if (std::this_thread::get_id() == io_id_) return base::Fail("不能在 NATS 连接的线程上等待 Flush");
    auto waiter = std::make_shared<std::promise<base::Result<void>>>();
    auto result = waiter->get_future();
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return base::Fail(ErrConnectionClosed());
      if (state_ != State::kConnected) return base::Fail(ErrNotConnected());
      WritePingLocked(waiter);
    }
    // After a timeout the waiter stays in the queue, which keeps later PONGs matched to their own
    // PINGs; the shared promise outlives this call.
    if (result.wait_for(timeout) != std::future_status::ready) return base::Fail(ErrTimeout());
    return result.get();
  }

  // Refuses new work from the moment state_ changes, lets the io thread send what is queued, and
  // then waits for that thread to end. On the io thread it returns without waiting, since a thread
  // cannot join itself. It may be called again.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (!close_requested_) {
        close_requested_ = true;
        if (state_ != State::kClosed) {
          state_ = State::kClosed;
          if (std::this_thread::get_id() == io_id_) {
            // Called with mu_ held, so neither BeginClose nor Kill may take that lock.
            BeginClose();
          } else {
            asio::post(io_, [this] { BeginClose(); });
          }
        }
      }
    }
    if (std::this_thread::get_id() == io_id_) return;
    // With several callers closing at once, the first joins while the others wait here and then
    // find nothing left to join.
    std::lock_guard join(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

  State Status() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  size_t MaxPayload() const {
    std::lock_guard lock(mu_);
    return max_payload_;
  }
  std::string ConnectedServer() const {
    std::lock_guard lock(mu_);
    return state_ == State::kConnected ? connected_server_ : std::string();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  Stats GetStats() const {
    std::lock_guard lock(mu_);
    Stats s = stats_;
    // The incoming counts are atomics kept outside stats_, so they can be added without taking
    // mu_.
    s.in_msgs = in_msgs_.load(std::memory_order_relaxed);
    s.in_bytes = in_bytes_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  // --- writing, under mu_ ---

  // Wakes the writer once for any number of appends; it takes all of pending_ at once.
  void KickLocked() {
    if (kick_posted_ || state_ != State::kConnected) return;
    kick_posted_ = true;
    asio::post(io_, [this] {
      {
        std::lock_guard lock(mu_);
        // Cleared before the writer is woken, so an append made from now on posts a wake-up of its
        // own.
        kick_posted_ = false;
      }
      // If the writer is in the middle of a write, this finds nothing to cancel; the writer looks
      // at pending_ again before it waits.
      if (session_) session_->write_signal.cancel();
    });
  }

  void WriteSubLocked(uint64_t sid, const std::string& subject) {
    pending_.append("SUB ").append(subject).append(" ").append(std::to_string(sid)).append("\r\n");
    KickLocked();
  }

  // A keep-alive PING passes a null waiter. It still takes a place in the queue, because PONGs are
  // matched to PINGs purely by order.
  void WritePingLocked(Waiter waiter) {
    pending_.append("PING\r\n");
    ++pending_pings_;
    pong_waiters_.push_back(std::move(waiter));
    KickLocked();
  }

  // --- io thread ---

  void Report(const base::Error& err) {
    if (opts_.async_error) opts_.async_error(err);
  }

  // Waits for nothing: closing the socket and cancelling the timers make the pending operations
  // finish with an error, and their coroutines then end by themselves. A second call does nothing.
  void Kill(Session& s) {
    if (s.dead) return;
    s.dead = true;
    error_code ec;
    s.resolver.cancel();
    s.stream.next_layer().close(ec);
    s.write_signal.cancel();
    s.ping_timer.cancel();
  }

  // Ends whichever phase run() is in. Cancelling the timer cuts short the pause between tries,
  // killing the session fails a try in progress, and a serving session gets a short time to send
  // its queue.
  void BeginClose() {
    closing_ = true;
    reconnect_timer_.cancel();
    if (!session_ || session_->dead) return;
    if (!serving_) {
      Kill(*session_);
      return;
    }
    // The writer sends what is queued, then closes; a stuck socket is closed anyway.
    session_->write_signal.cancel();
    auto s = session_;
    auto t = std::make_shared<asio::steady_timer>(io_, kCloseDrain);
    t->async_wait([this, s](error_code ec) {
      if (!ec) Kill(*s);
    });
    // Kept so that Finish can cancel it. Otherwise the io thread, and with it Close, would last
    // the full second even when the queue was sent at once.
    drain_timer_ = t;
  }

  // redirect_error stores a failure in `ec`, where use_awaitable alone would throw.
  awaitable<size_t> ReadSome(Session& s, error_code& ec) {
    auto buf = asio::buffer(s.rbuf);
    if (s.tls) co_return co_await s.stream.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await s.stream.next_layer().async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  }

  awaitable<void> WriteAll(Session& s, std::string_view data, error_code& ec) {
    if (s.tls) {
      co_await asio::async_write(s.stream, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(s.stream.next_layer(), asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Reads and parses until `done()` or a failure; the failure's text, or empty.
  template <typename Done>
  awaitable<std::string> ReadUntil(Session& s, Done done) {
    while (!done()) {
      error_code ec;
      size_t n = co_await ReadSome(s, ec);
      // Tested before `ec`, because the deadline closes the socket and the read then fails with a
      // mere cancellation.
      if (s.timed_out) co_return "连接超时";
      if (ec) co_return ec == asio::error::eof ? std::string("服务器关闭了连接") : ec.message();
      if (auto r = parser_.Feed(std::string_view(s.rbuf.data(), n)); !r) co_return r.error().Text();
      // Feed can succeed while a callback, OnInfo or OnErr, has recorded that the server refused
      // the handshake.
      if (!hs_err_.empty()) co_return hs_err_;
    }
    co_return std::string();
  }

  // Credentials in the URL come first, then those in the options. A server learnt from the cluster
  // falls back to those of the last configured server that connected.
  std::string ConnectLine(const ServerUrl& url, bool tls) {
    std::string user = url.user, pass = url.password, token = url.token;
    if (user.empty() && token.empty()) {
      // A server learnt from connect_urls takes the credentials the user gave.
      user = opts_.user;
      pass = opts_.password;
      token = opts_.token;
      if (url.implicit && user.empty() && token.empty()) {
        user = implicit_user_;
        pass = implicit_password_;
        token = implicit_token_;
      }
    }
    std::string j = "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":";
    j += tls ? "true" : "false";
    j += ",\"name\":";
    base::json::AppendString(j, opts_.name);
    j += ",\"lang\":\"cpp\",\"version\":\"1.0\",\"protocol\":1,\"echo\":true,\"headers\":true,\"no_responders\":true";
    // A token takes precedence over a user name; with neither, no credentials are sent.
    if (!token.empty()) {
      j += ",\"auth_token\":";
      base::json::AppendString(j, token);
    } else if (!user.empty()) {
      j += ",\"user\":";
      base::json::AppendString(j, user);
      j += ",\"pass\":";
      base::json::AppendString(j, pass);
    }
    // With verbose off the server does not acknowledge CONNECT, so a PING follows it at once: a
    // PONG means it was accepted, and a refusal arrives as an error instead.
    j += "}\r\nPING\r\n";
    return j;
  }

  // One try of pool_[idx]: TCP, INFO, TLS when asked for, CONNECT, PING and its PONG.
  awaitable<base::Result<void>> ConnectTo(size_t idx) {
    // A copy, because an INFO parsed while this coroutine waits can add servers to pool_ and move
    // its elements.
    const ServerUrl url = pool_[idx].url;
    auto fail = [&](std::string why) { return base::Fail(url.HostPort() + ": " + why); };
    auto s = std::make_shared<Session>(io_, ssl_ctx_);
    session_ = s;
    serving_ = false;
    // The previous connection may have ended in the middle of a frame. Until INFO states the
    // server's own limit, the parser works with the highest one allowed.
    parser_.Reset();
    parser_.SetMaxPayload(static_cast<size_t>(kMaxPayloadCap));
    hs_ = Handshake::kInfo;
    hs_err_.clear();
    hs_info_ = ServerInfo{};

    // One deadline covers the whole try, from name lookup to the final PONG.
    asio::steady_timer deadline(io_, opts_.connect_timeout);
    deadline.async_wait([this, s](error_code ec) {
      if (ec) return;
      s->timed_out = true;
      Kill(*s);
    });
    // The returns below all pass through `end`, which stops the deadline and closes the socket of
    // a failed try.
    auto end = [&](base::Result<void> r) {
      deadline.cancel();
      if (!r) Kill(*s);
      return r;
    };

    error_code ec;
    auto endpoints = co_await s->resolver.async_resolve(url.host, std::to_string(url.port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (s->timed_out) co_return end(fail("连接超时"));
    // `dead` is tested as well as `ec`: BeginClose can kill the session after the operation
    // succeeded but before this coroutine resumes.
    if (ec || s->dead) co_return end(fail(ec ? ec.message() : "已关闭"));
    co_await asio::async_connect(s->stream.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (s->timed_out) co_return end(fail("连接超时"));
    if (ec || s->dead) co_return end(fail(ec ? ec.message() : "已关闭"));
    s->stream.next_layer().set_option(tcp::no_delay(true), ec);

    if (auto why = co_await ReadUntil(*s, [&] { return hs_ != Handshake::kInfo; }); !why.empty())
      co_return end(fail(why));

    // INFO arrives in clear text before any encryption, so the server can still ask for TLS here
    // when neither the URL nor the options did.
    const bool tls = url.tls || opts_.tls || hs_info_.tls_required;
    if (tls) {
      // The system's trust store (a parsed certificate bundle, about 2 MiB) is read
      // by the first TLS connection, not by every agent that speaks plain NATS. A store
      // that cannot be read leaves the context without anchors: the handshake then
      // fails on the certificate, never passes unchecked.
      if (!trust_loaded_) {
        trust_loaded_ = true;
        LoadSystemTrust(ssl_ctx_.native_handle());
      }
      // An IP address is no server name to announce; the certificate check covers both.
      error_code not_ip;
      asio::ip::make_address(url.host, not_ip);
      if (not_ip) SSL_set_tlsext_host_name(s->stream.native_handle(), url.host.c_str());
      s->stream.set_verify_callback(ssl::host_name_verification(url.host), ec);
      co_await s->stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (s->timed_out) co_return end(fail("连接超时"));
      if (ec || s->dead) co_return end(fail("TLS 握手失败：" + (ec ? ec.message() : std::string("已关闭"))));
      // From here ReadSome and WriteAll go through the TLS stream.
      s->tls = true;
    }

    // Tells OnPong that the next PONG completes the handshake and belongs to no waiter.
    hs_ = Handshake::kPong;
    const std::string hello = ConnectLine(url, tls);
    co_await WriteAll(*s, hello, ec);
    if (s->timed_out) co_return end(fail("连接超时"));
    if (ec || s->dead) co_return end(fail(ec ? ec.message() : "已关闭"));
    if (auto why = co_await ReadUntil(*s, [&] { return hs_ == Handshake::kDone; }); !why.empty())
      co_return end(fail(why));
    co_return end({});
  }

  // Called once ConnectTo succeeded: the connection starts serving.
  void BecomeConnected(size_t idx) {
    const ServerInfo& info = hs_info_;
    // A server that announces 1 MiB may send frames of up to 1,048,576 + 65,536 = 1,114,112 bytes.
    parser_.SetMaxPayload(static_cast<size_t>(std::min(info.max_payload, kMaxPayloadCap)) + kIncomingSlack);
    pool_[idx].tries = 0;
    if (!pool_[idx].url.implicit) {
      implicit_user_ = pool_[idx].url.user;
      implicit_password_ = pool_[idx].url.password;
      implicit_token_ = pool_[idx].url.token;
    }
    AddConnectUrls(info.connect_urls);
    std::lock_guard lock(mu_);
    // A new session knows no subscriptions, so the SUB lines go ahead of the queued text; a
    // request waiting in the buffer must find its reply subject subscribed. No wake-up is needed,
    // since WriteLoop looks at pending_ before it first waits.
    std::string out;
    for (const auto& [sid, sub] : subs_)
      out.append("SUB ").append(sub->subject).append(" ").append(std::to_string(sid)).append("\r\n");
    out += pending_;
    pending_.swap(out);
    max_payload_ = static_cast<size_t>(std::min(info.max_payload, kMaxPayloadCap));
    server_headers_ = info.headers;
    connected_server_ = pool_[idx].url.HostPort();
    pings_out_ = 0;
    // Close may have been called during the try, and its closed state must not be undone.
    if (state_ != State::kClosed) state_ = State::kConnected;
    serving_ = true;
  }

  void AddConnectUrls(const std::vector<std::string>& urls) {
    const size_t before = pool_.size();
    for (const auto& text : urls) {
      auto u = ParseServerUrl(text);
      if (!u) continue;
      u->implicit = true;
      const std::string key = u->HostPort();
      if (std::any_of(pool_.begin(), pool_.end(), [&](const Server& s) { return s.url.HostPort() == key; })) continue;
      pool_.push_back(Server{std::move(*u)});
    }
    // Shuffles just the servers added now. run() remembers the current server by its index, so
    // earlier entries must keep their places: with two known and three new, positions 2 to 4 are
    // mixed.
    if (!opts_.no_randomize) std::shuffle(pool_.begin() + static_cast<std::ptrdiff_t>(before), pool_.end(), rng_);
  }

  // Sends all that has gathered in pending_ as one write, then looks again. The wait and the write
  // happen outside the lock, which must not be held while the coroutine is suspended.
  awaitable<void> WriteLoop(std::shared_ptr<Session> s) {
    for (;;) {
      bool wait = false;
      {
        std::lock_guard lock(mu_);
        if (s->dead) co_return;
        if (pending_.empty()) {
          if (closing_) {
            // Closing, and the queue has been sent: ending the session also ends the read loop.
            Kill(*s);
            co_return;
          }
          wait = true;
        } else {
          s->writing.clear();
          // pending_ receives the emptied buffer with its capacity, so the two strings take turns
          // and seldom allocate. The PINGs in this batch no longer count as queued.
          s->writing.swap(pending_);
          pending_pings_ = 0;
          stats_.socket_writes++;
        }
      }
      error_code ec;
      if (wait) {
        // No wake-up is lost between the check above and this wait: wake-ups run on the io thread,
        // which this coroutine occupies until it suspends.
        s->write_signal.expires_at(asio::steady_timer::time_point::max());
        co_await s->write_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_await WriteAll(*s, s->writing, ec);
      if (ec) {
        Kill(*s);
        co_return;
      }
    }
  }

  // Sends a PING at each interval and gives up when too many are unanswered. With a limit of 2,
  // PINGs go out after the first and second intervals, and the third finds both outstanding and
  // ends the session. Any PONG sets the count back to zero.
  awaitable<void> PingLoop(std::shared_ptr<Session> s) {
    for (;;) {
      error_code ec;
      s->ping_timer.expires_after(opts_.ping_interval);
      co_await s->ping_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->dead) co_return;
      bool stale = false;
      {
        std::lock_guard lock(mu_);
        if (pings_out_ >= opts_.max_pings_out) {
          stale = true;
        } else {
          ++pings_out_;
          WritePingLocked(nullptr);
        }
      }
      if (stale) {
        Report(base::Error("NATS 连接失效：" + std::to_string(opts_.max_pings_out) + " 个 PING 没有回应",
                           "stale_connection"));
        Kill(*s);
        co_return;
      }
    }
  }

  // Serves one connected session until it ends.
  awaitable<void> serve(std::shared_ptr<Session> s) {
    // Both loops hold the session themselves and run beside the read loop below; the Kill after it
    // wakes them so that they end.
    asio::co_spawn(io_, WriteLoop(s), asio::detached);
    asio::co_spawn(io_, PingLoop(s), asio::detached);
    while (!s->dead) {
      error_code ec;
      size_t n = co_await ReadSome(*s, ec);
      if (ec || s->dead) break;
      // Message handlers run inside Feed on this thread, so a slow one holds up reading, writing
      // and keep-alive together.
      if (auto r = parser_.Feed(std::string_view(s->rbuf.data(), n)); !r) {
        Report(r.error());
        break;
      }
    }
    Kill(*s);
    serving_ = false;
  }

  // Flushes in progress fail, as their PONGs were due on the lost connection. If two PINGs are
  // still in pending_, the first two PONGs of the next session are skipped and the third answers
  // the first new waiter.
  void LostConnection() {
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kClosed) state_ = State::kReconnecting;
      waiters.swap(pong_waiters_);
      // PINGs still queued go out after the reconnect; their PONGs answer nobody.
      skip_pongs_ = pending_pings_;
      connected_server_.clear();
    }
    for (auto& w : waiters)
      if (w) w->set_value(base::Fail(ErrNotConnected()));
  }

  // Returns early when BeginClose cancels the timer, so the caller must check closing_ afterwards.
  awaitable<void> Sleep(std::chrono::milliseconds d) {
    reconnect_timer_.expires_after(d);
    error_code ec;
    co_await reconnect_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Tries each server once for the first connection and reports the error if none accepts. After
  // that it alternates between serving a session and looking for the next server, until the
  // connection is closed or no server is left.
  awaitable<void> run(std::promise<base::Result<void>> first) {
    std::optional<base::Error> failure;
    std::optional<base::Error> server_said;
    size_t current = 0;
    bool connected = false;
    for (size_t i = 0; i < pool_.size() && !closing_; ++i) {
      pool_[i].last_try = std::chrono::steady_clock::now();
      auto r = co_await ConnectTo(i);
      if (r) {
        connected = true;
        current = i;
        break;
      }
      failure = r.error();
      // An error sent by a server itself, such as refused credentials, is reported in preference
      // to a later network failure of another server.
      if (!last_server_err_.empty()) server_said = r.error();
      last_server_err_.clear();
    }
    if (!connected) {
      Finish(false);
      first.set_value(base::Fail(base::Wrap("连接 NATS 失败：", server_said ? *server_said : *failure)));
      co_return;
    }
    BecomeConnected(current);
    // Comes after BecomeConnected, so the state is already connected when Start returns.
    first.set_value({});

    for (;;) {
      co_await serve(session_);
      LostConnection();
      if (closing_) break;
      if (opts_.disconnected) opts_.disconnected();
      bool ok = false;
      // Begins with the server after the lost one. The remainder in the loop wraps the index, both
      // after an increment and after the last entry was erased: with three servers, 3 becomes 0.
      size_t idx = current + 1;
      while (!closing_ && !pool_.empty()) {
        idx %= pool_.size();
        auto since = std::chrono::steady_clock::now() - pool_[idx].last_try;
        if (since < opts_.reconnect_wait) {
          // Waits out the rest of reconnect_wait plus a random extra, so that many clients do not
          // return at the same instant. With a wait of 2000 ms, 500 ms passed and a jitter of 100,
          // the pause is 1500 to 1600 ms.
          std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(0, opts_.reconnect_jitter.count()));
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.reconnect_wait - since) +
                      std::chrono::milliseconds(jitter(rng_));
          co_await Sleep(wait);
          if (closing_) break;
        }
        pool_[idx].last_try = std::chrono::steady_clock::now();
        auto r = co_await ConnectTo(idx);
        last_server_err_.clear();
        if (r && !closing_) {
          ok = true;
          current = idx;
          break;
        }
        if (closing_) break;
        // A negative limit means unlimited tries. With a limit of 2, a server is dropped at its
        // third failure since it last connected. After the erase `idx` already names the next
        // server, so it is not advanced.
        if (opts_.max_reconnect >= 0 && ++pool_[idx].tries > opts_.max_reconnect) {
          pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(idx));
        } else {
          ++idx;
        }
      }
      // Either closing was requested or the pool ran empty; both end the connection for good.
      if (!ok) break;
      BecomeConnected(current);
      {
        std::lock_guard lock(mu_);
        stats_.reconnects++;
      }
      if (opts_.reconnected) opts_.reconnected();
    }
    Finish(true);
  }

  // Ends everything still waiting; the io thread then runs out of work.
  void Finish(bool callbacks) {
    std::unordered_map<std::string, PendingRequest> requests;
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      // Closed under the same lock that empties the tables, so no request or flush can be added
      // after they were taken.
      state_ = State::kClosed;
      requests.swap(requests_);
      waiters.swap(pong_waiters_);
      pending_.clear();
      connected_server_.clear();
    }
    closing_ = true;
    // A timer left running would keep io_.run() busy, and Close waiting, until it expired.
    reconnect_timer_.cancel();
    if (drain_timer_) drain_timer_->cancel();
    if (session_) Kill(*session_);
    for (auto& w : waiters)
      if (w) w->set_value(base::Fail(ErrConnectionClosed()));
    for (auto& [token, req] : requests) {
      if (req.timer) req.timer->cancel();
      req.done(base::Fail(ErrConnectionClosed()));
    }
    // Skipped when the first connection failed, as Start's error already tells the caller.
    if (callbacks && opts_.closed) opts_.closed();
    work_.reset();
  }

  // --- Parser::Handler, io thread ---

  void OnInfo(std::string_view json) override {
    auto info = ParseInfo(json);
    if (!info) {
      // During the handshake an error fails the current try; later there is no caller to return it
      // to, so it goes to the error callback.
      if (hs_ != Handshake::kDone) {
        hs_err_ = info.error().Text();
      } else {
        Report(info.error());
      }
      return;
    }
    if (hs_ == Handshake::kInfo) {
      hs_info_ = *info;
      // Leaving kInfo is what ends the first ReadUntil in ConnectTo.
      hs_ = Handshake::kTls;
      return;
    }
    // A later INFO announces changes of the cluster.
    AddConnectUrls(info->connect_urls);
  }

  void OnMsg(uint64_t sid, Msg msg) override {
    in_msgs_.fetch_add(1, std::memory_order_relaxed);
    in_bytes_.fetch_add(msg.data.size(), std::memory_order_relaxed);
    // resp_sid_ is 0 until the first request, so id 0 must not be taken for a reply.
    if (sid != 0 && sid == RespSid()) {
      HandleReply(std::move(msg));
      return;
    }
    // Taken before the lookup, not after it: an Unsubscribe that erases the entry after it was
    // found then has to wait for the handler, and none starts once Unsubscribe has returned.
    std::lock_guard dispatch(dispatch_mu_);
    std::shared_ptr<Sub> sub;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(sid);
      if (it == subs_.end()) return;
      sub = it->second;
    }
    if (sub->handler) sub->handler(std::move(msg));
  }

  uint64_t RespSid() {
    std::lock_guard lock(mu_);
    return resp_sid_;
  }

  void HandleReply(Msg msg) {
    if (!msg.subject.starts_with(resp_prefix_)) return;
    const std::string token = msg.subject.substr(resp_prefix_.size());
    RequestDone done;
    {
      std::lock_guard lock(mu_);
      auto it = requests_.find(token);
      // The request has timed out, or this is a second reply to it; both are dropped.
      if (it == requests_.end()) return;
      done = std::move(it->second.done);
      if (it->second.timer) it->second.timer->cancel();
      requests_.erase(it);
    }
    // NATS answers a request on a subject without subscribers with status 503, which the
    // no_responders option in CONNECT asks for.
    if (msg.status == 503) {
      done(base::Fail(ErrNoResponders()));
    } else {
      done(std::move(msg));
    }
  }

  void OnPing() override {
    std::lock_guard lock(mu_);
    pending_.append("PONG\r\n");
    KickLocked();
  }

  void OnPong() override {
    if (hs_ == Handshake::kPong) {
      hs_ = Handshake::kDone;
      return;
    }
    Waiter w;
    {
      std::lock_guard lock(mu_);
      // Any PONG proves that the server is alive, whichever PING it answers.
      pings_out_ = 0;
      if (skip_pongs_ > 0) {
        --skip_pongs_;
      } else if (!pong_waiters_.empty()) {
        w = std::move(pong_waiters_.front());
        pong_waiters_.pop_front();
      }
    }
    if (w) w->set_value({});
  }

  void OnErr(std::string_view text) override {
    if (hs_ != Handshake::kDone) {
      hs_err_ = std::string(text);
      // Outlives the next try's reset of hs_err_, so run() can tell a refusal by the server from a
      // network failure.
      last_server_err_ = hs_err_;
      return;
    }
    base::Error err("NATS 服务器报错：" + std::string(text), "server_error");
    Report(err);
    // Only a permissions error leaves the connection up; the server closes after the others.
    static constexpr std::string_view kPermissions = "Permissions Violation";
    const bool permissions =
        text.size() >= kPermissions.size() && base::json::KeyEquals(text.substr(0, kPermissions.size()), kPermissions);
    if (!permissions && session_) Kill(*session_);
  }

  // The steps of one try, in order. OnInfo, OnPong and OnErr use the step to decide whether a
  // frame belongs to the handshake or to normal service.
  enum class Handshake { kInfo, kTls, kPong, kDone };

  Options opts_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ssl::context ssl_ctx_{ssl::context::tls_client};
  bool trust_loaded_ = false;  // io thread, after Start
  std::thread thread_;
  std::thread::id io_id_;
  std::mutex join_mu_;
  std::mt19937_64 rng_{std::random_device{}()};

  // io thread only.
  Parser parser_{*this};
  std::vector<Server> pool_;
  std::shared_ptr<Session> session_;
  asio::steady_timer reconnect_timer_{io_};
  std::shared_ptr<asio::steady_timer> drain_timer_;
  bool serving_ = false;
  // The io thread's own sign that closing has begun, readable without mu_.
  bool closing_ = false;
  Handshake hs_ = Handshake::kInfo;
  std::string hs_err_;
  std::string last_server_err_;
  ServerInfo hs_info_;
  std::string implicit_user_, implicit_password_, implicit_token_;
  std::string resp_prefix_;  // set before the thread starts, read-only after
  std::atomic<uint64_t> in_msgs_{0}, in_bytes_{0};

  // Serialises handler calls against Unsubscribe.
  std::mutex dispatch_mu_;

  mutable std::mutex mu_;
  State state_ = State::kConnecting;
  bool close_requested_ = false;
  // Whole protocol commands in the order they will be sent; an append must leave it at the end of
  // a command.
  std::string pending_;
  size_t pending_pings_ = 0;
  size_t skip_pongs_ = 0;
  int pings_out_ = 0;
  bool kick_posted_ = false;
  // One entry for each PING still owed a PONG in this session, null for keep-alive.
  std::deque<Waiter> pong_waiters_;
  std::map<uint64_t, std::shared_ptr<Sub>> subs_;
  uint64_t next_sid_ = 0;
  uint64_t resp_sid_ = 0;
  uint64_t next_token_ = 0;
  std::unordered_map<std::string, PendingRequest> requests_;
  // Replaced by the server's own limit in BecomeConnected.
  size_t max_payload_ = 1024 * 1024;
  bool server_headers_ = false;
  std::string connected_server_;
  Stats stats_;
};

// Blocks until the first connection is up or has failed, so a returned Conn has been connected at
// least once. After a failure Start has already joined the thread.
base::Result<std::shared_ptr<Conn>> Conn::Connect(Options opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto r = impl->Start(); !r) return base::Fail(r.error());
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, whose destructor closes the
// connection and waits for its thread.
Conn::~Conn() = default;

base::Result<void> Conn::Publish(std::string_view subject, std::string_view reply, const std::vector<Header>& headers,
                                 std::string_view data) {
  return impl_->Publish(subject, reply, headers, data);
}
void Conn::Request(std::string subject, std::vector<Header> headers, std::string data,
                   std::chrono::milliseconds timeout, RequestDone done) {
  impl_->Request(std::move(subject), std::move(headers), std::move(data), timeout, std::move(done));
}
base::Result<uint64_t> Conn::Subscribe(std::string subject, MsgHandler handler) {
  return impl_->Subscribe(std::move(subject), std::move(handler));
}
void Conn::Unsubscribe(uint64_t sid) { impl_->Unsubscribe(sid); }
std::string Conn::NewInbox() { return impl_->NewInbox(); }
base::Result<void> Conn::Flush(std::chrono::milliseconds timeout) { return impl_->Flush(timeout); }
void Conn::Close() { impl_->Close(); }
State Conn::Status() const { return impl_->Status(); }
size_t Conn::MaxPayload() const { return impl_->MaxPayload(); }
std::string Conn::ConnectedServer() const { return impl_->ConnectedServer(); }
Stats Conn::GetStats() const { return impl_->GetStats(); }
// Work posted to this executor runs on the io thread, so it must not block.
boost::asio::any_io_executor Conn::Executor() const { return impl_->Executor(); }

}  // namespace kiv::nats
