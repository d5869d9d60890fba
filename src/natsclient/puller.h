// Pull requests to a durable consumer over a subscription of our own.
//
// The C client's fetch miscounts when messages of an earlier, timed-out pull are
// still queued on its subscription, and writes past the list it allocated. Here a
// fetch takes whatever JetStream delivered, late messages of earlier requests
// included (they are real deliveries, acknowledged like any other), and only the
// status of its own request ends it. Internal to natsclient.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "natsclient/handles.h"

namespace kiv::natsclient::internal {

struct PullBatch {
  std::vector<MsgPtr> msgs;
  // Why the pull ended before `batch` messages came: NATS_TIMEOUT when the request
  // expired, NATS_NOT_FOUND when a no-wait request found nothing, else the failure.
  std::optional<Failure> failure;
};

// What acknowledging a fetched message takes once the message itself is freed: its
// reply subject and how many times JetStream has delivered it.
struct AckHandle {
  std::string reply;
  uint64_t delivered = 0;
};

class Puller {
 public:
  // Subscribes to a fresh inbox on `nc`. `js` is kept only so that the
  // connection's memory outlives this object.
  static base::Result<std::shared_ptr<Puller>> Open(natsConnection* nc, std::shared_ptr<jsCtx> js,
                                                    std::string_view stream, std::string_view durable);
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Asks for up to `batch` messages; the server holds the request open for `wait`
  // (or answers at once with what is there when `noWait`). One Fetch at a time.
  PullBatch Fetch(int batch, std::chrono::milliseconds wait, bool noWait);

  // Ends a Fetch in progress on another thread (it fails with
  // NATS_INVALID_SUBSCRIPTION) and every later one. The consumer stays.
  void Interrupt();

  // Acknowledgements go straight to the message's reply subject.
  void Ack(natsMsg* m) const;
  void Ack(const AckHandle& h) const;
  void NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const;

  // Every request's reply subject is this inbox followed by "." and a number.
  const std::string& Inbox() const { return inbox_; }

 private:
  Puller(natsConnection* nc, std::shared_ptr<jsCtx> js, SubPtr sub, std::string inbox, std::string next);

  natsConnection* const nc_;
  const std::shared_ptr<jsCtx> js_;
  const SubPtr sub_;
  const std::string inbox_;
  const std::string next_;  // the consumer's next-message request subject
  uint64_t fetchID_ = 0;
};

}  // namespace kiv::natsclient::internal
