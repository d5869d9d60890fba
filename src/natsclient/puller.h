// A session's pulls: nats::Puller's asynchronous fetch, and the acknowledgements of
// what it fetched. Internal to natsclient.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nats/conn.h"
#include "nats/jetstream.h"
#include "nats/msg.h"
#include "nats/pull.h"

namespace kiv::natsclient::internal {

struct PullBatch {
  std::vector<nats::Msg> msgs;
  // Why the pull ended before `batch` messages came: nats::ErrTimeout when the request
  // expired, nats::ErrNoMessages when a no-wait request found nothing,
  // nats::ErrPullInterrupted after Interrupt, else the failure.
  std::optional<base::Error> failure;
};

// What acknowledging a fetched message takes once the message itself is freed: its
// reply subject and how many times JetStream has delivered it.
struct AckHandle {
  std::string reply;
  uint64_t delivered = 0;
};

// What a session's pipeline pulls from and acknowledges to: the session's puller, or a
// test's stand-in.
class PullSource {
 public:
  virtual ~PullSource() = default;
  // Asks for up to `batch` messages; the server holds the request open for `wait`
  // (or answers at once with what is there when `no_wait`). One Fetch at a time.
  // `done` runs once, on another thread or at once on the calling thread when the
  // request cannot be sent; it must not block.
  virtual void Fetch(int batch, std::chrono::milliseconds wait, bool no_wait, std::function<void(PullBatch)> done) = 0;
  virtual void Ack(const nats::Msg& m) const = 0;
  virtual void Ack(const AckHandle& h) const = 0;
  virtual void NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const = 0;
};

class Puller : public PullSource {
 public:
  // Subscribes to a fresh inbox of `conn`; `js` is the context acknowledgements go
  // through. Both are kept for the puller's life.
  static base::Result<std::shared_ptr<Puller>> Open(std::shared_ptr<nats::Conn> conn,
                                                    std::shared_ptr<nats::JetStream> js, std::string_view stream,
                                                    std::string_view durable);
  ~Puller() override;
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // `done` runs on a thread of the connection, or at once when the request cannot be sent.
  void Fetch(int batch, std::chrono::milliseconds wait, bool no_wait, std::function<void(PullBatch)> done) override;

  // Ends a Fetch in progress on another thread (it fails with ErrPullInterrupted)
  // and every later one. The consumer stays.
  void Interrupt();

  // Acknowledgements go straight to the message's reply subject.
  void Ack(const nats::Msg& m) const override;
  void Ack(const AckHandle& h) const override;
  void NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const override;

  // Every request's reply subject is this inbox followed by "." and a number.
  const std::string& Inbox() const { return puller_->Inbox(); }

 private:
  Puller(std::shared_ptr<nats::Conn> conn, std::shared_ptr<nats::JetStream> js, std::shared_ptr<nats::Puller> p);

  // Declared first: the puller below unsubscribes from it when it goes.
  const std::shared_ptr<nats::Conn> conn_;
  const std::shared_ptr<nats::JetStream> js_;
  const std::shared_ptr<nats::Puller> puller_;
};

}  // namespace kiv::natsclient::internal
