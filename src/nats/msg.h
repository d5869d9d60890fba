// A NATS message as the protocol delivers it, and the few things the JetStream
// layer needs of a connection. The connection (conn.h) implements Transport; tests of
// the JetStream layer may put a fake in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::nats {

struct Header {
  std::string name;
  std::string value;
};

struct Msg {
  std::string subject;
  std::string reply;
  // From an HMSG's status line ("NATS/1.0 404 No Messages"): 404 and "No Messages".
  // 0 and empty when the message has no headers or no status.
  int status = 0;
  std::string description;
  std::vector<Header> headers;
  std::string data;

  // The value of the first header called `name` (compared without regard to ASCII
  // case, as servers and clients spell them differently), or empty.
  std::string_view HeaderValue(std::string_view name) const;
};

using MsgHandler = std::function<void(Msg)>;
using RequestDone = std::function<void(base::Result<Msg>)>;

// Errors a caller tells apart with Error::Is.
const base::Error& ErrTimeout();           // no reply within the wait
const base::Error& ErrNoResponders();      // the server says nobody listens on the subject
const base::Error& ErrConnectionClosed();  // Close was called, or reconnecting was given up

class Transport {
 public:
  virtual ~Transport() = default;

  // Queues a PUB (no headers) or an HPUB. Fails when the connection is closed or the
  // reconnect buffer is full; not a promise of delivery.
  virtual base::Result<void> Publish(std::string_view subject, std::string_view reply,
                                     const std::vector<Header>& headers, std::string_view data) = 0;

  // A request on the connection's shared reply inbox. `done` is called exactly once,
  // on a thread of the connection, with the reply (a status reply such as 503 no
  // responders arrives as ErrNoResponders), ErrTimeout, or ErrConnectionClosed.
  virtual void Request(std::string subject, std::vector<Header> headers, std::string data,
                       std::chrono::milliseconds timeout, RequestDone done) = 0;

  // Messages on `subject` go to `handler` one at a time, in order, on a thread of the
  // connection; the handler must not block. Returns the subscription id.
  virtual base::Result<uint64_t> Subscribe(std::string subject, MsgHandler handler) = 0;
  // No handler call starts after Unsubscribe returns.
  virtual void Unsubscribe(uint64_t sid) = 0;

  // A fresh, unique subject under "_INBOX.".
  virtual std::string NewInbox() = 0;
};

}  // namespace kiv::nats
