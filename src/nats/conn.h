// The project's own NATS client: one connection over Boost.Asio with its own io
// thread, a server pool, reconnects with back-off, keep-alive pings and TLS.
//
// Threads: every method may be called from any thread. Message handlers, request
// completions and the callbacks of Options run on the connection's io thread
// ("kiv-nats"), one at a time; they must not block, since every subscription and
// request of the connection waits behind them. Flush and a Close that has to wait are
// refused or deferred on that thread (see each method).
//
// Requests: a request in flight when the connection drops keeps waiting; its reply
// may still arrive after the reconnect (the reply subscription is sent again), else
// it ends with ErrTimeout. Close, or giving up reconnecting, ends every request still
// waiting with ErrConnectionClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "nats/msg.h"

namespace kiv::nats {

const base::Error& ErrMaxPayload();           // a message larger than the server takes
const base::Error& ErrReconnectBufferFull();  // disconnected, and the buffer has no room
const base::Error& ErrNotConnected();         // reconnecting: Flush has nothing to wait for

struct Options {
  // "nats://user:pass@h1:4222,tls://h2:4443,h3": tried in random order unless
  // no_randomize. User info in a URL wins over the fields below for that server.
  std::string servers;
  std::string user;
  std::string password;
  std::string token;  // wins over user and password when both are set
  std::string name;   // shown by the server's monitoring
  bool no_randomize = false;

  std::chrono::milliseconds connect_timeout{2000};  // TCP, INFO, TLS and CONNECT together
  std::chrono::milliseconds reconnect_wait{2000};   // between two tries of one server
  std::chrono::milliseconds reconnect_jitter{100};  // random extra wait, up to this
  // Failed tries per server before it leaves the pool (-1: never); the connection
  // closes when the pool is empty. A server refusing the credentials on a reconnect
  // counts as a failed try, so a server that restarts with other credentials is not
  // given up at once.
  int max_reconnect = 60;
  std::chrono::milliseconds ping_interval{std::chrono::minutes(2)};
  int max_pings_out = 2;                 // unanswered pings that make the connection stale
  size_t reconnect_buffer = 8 << 20;     // bytes of publishes kept while disconnected

  bool tls = false;         // TLS with every server, as a tls:// URL asks for one
  std::string tls_ca_file;  // PEM; empty: the system's trust store

  std::function<void()> disconnected;  // the connection was lost; reconnecting starts
  std::function<void()> reconnected;
  std::function<void()> closed;        // the last callback; not called when Connect fails
  // Errors nobody waits for: a server's -ERR, a protocol error, a stale connection.
  std::function<void(const base::Error&)> async_error;
};

enum class State { kConnecting, kConnected, kReconnecting, kClosed };

struct Stats {
  uint64_t in_msgs = 0;
  uint64_t in_bytes = 0;   // payloads, without header blocks
  uint64_t out_msgs = 0;
  uint64_t out_bytes = 0;  // payloads and header blocks
  uint64_t socket_writes = 0;  // many publishes share one write while another is in flight
  uint64_t reconnects = 0;
};

class Conn : public Transport {
 public:
  // Connects to the first server of the pool that accepts, trying each once. The
  // error names the failure, with the server's -ERR text when it sent one
  // ("Authorization Violation").
  static base::Result<std::shared_ptr<Conn>> Connect(Options opts);

  // Closes. The last reference must not be dropped on the io thread (in a handler).
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Refuses a subject or reply with blanks or control characters, header names or
  // values that would break the framing, and a message over MaxPayload (ErrMaxPayload).
  base::Result<void> Publish(std::string_view subject, std::string_view reply, const std::vector<Header>& headers,
                             std::string_view data) override;
  // Replies arrive on one subscription "_INBOX.<random>.*", one token per request.
  // After Close, `done` is called at once on the calling thread with ErrConnectionClosed.
  void Request(std::string subject, std::vector<Header> headers, std::string data, std::chrono::milliseconds timeout,
               RequestDone done) override;
  // Subscriptions are sent again after every reconnect.
  base::Result<uint64_t> Subscribe(std::string subject, MsgHandler handler) override;
  // Off the io thread, waits for a handler call of any subscription already running;
  // so it must not be called holding a lock that a handler takes.
  void Unsubscribe(uint64_t sid) override;
  std::string NewInbox() override;

  // Sends a PING and waits for its PONG: everything queued before has reached the
  // server. ErrTimeout, ErrNotConnected, ErrConnectionClosed; refused on the io thread.
  base::Result<void> Flush(std::chrono::milliseconds timeout);

  // Writes what is queued (best effort, a second at most), closes, ends waiting
  // requests, calls `closed`, and joins the io thread. Safe to call twice. Called in a
  // handler it starts the same and returns at once; the thread is joined later by
  // another Close or the destructor.
  void Close();

  State Status() const;
  // The current server's limit for one message (header block and payload).
  size_t MaxPayload() const;
  // "host:port" of the current server, empty when not connected.
  std::string ConnectedServer() const;
  Stats GetStats() const;
  // The io thread's executor, for timers and work that must run beside the handlers
  // (a puller's deadlines). What runs there must not block either.
  boost::asio::any_io_executor Executor() const;

 private:
  class Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::nats
