// Pull requests to a durable consumer over a subscription of our own, without a
// thread per consumer: a fetch ends through a callback, so one io thread carries the
// pulls of many sessions.
//
// A fetch takes whatever JetStream delivered to the inbox, late messages of earlier,
// already ended requests included (they are real deliveries, acknowledged like any
// other), and only the status of its own request ends it: 404 (no messages), 408
// (the request expired), 409 (consumer deleted, too many waiting requests, a message
// over max_bytes...) and the like. Idle heartbeats (100) are neither a message nor an
// end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "nats/msg.h"

namespace kiv::nats {

// A no-wait request found nothing (404).
const base::Error& ErrNoMessages();
// The consumer was deleted while the request waited (409 "Consumer Deleted").
const base::Error& ErrConsumerDeleted();
// Interrupt ended the fetch, or the puller is interrupted.
const base::Error& ErrPullInterrupted();

struct FetchOptions {
  int batch = 1;
  // How long the server holds the request; the fetch itself ends a little after it
  // when the server's own answer does not come.
  std::chrono::milliseconds wait{0};
  // Answer at once with what is there. The server's expiry is then not sent: with one,
  // a no-wait request of the 2.9 servers waits it out when nothing is there.
  bool no_wait = false;
  int64_t max_bytes = 0;  // 0: no limit
};

struct FetchResult {
  std::vector<Msg> msgs;
  // The status that ended the fetch (404, 408, 409...), 0 when the batch filled or the
  // fetch ended on our side.
  int status = 0;
  // Why the fetch ended before `batch` messages came: ErrNoMessages (404), ErrTimeout
  // (408, or no answer by the deadline), ErrConsumerDeleted, ErrPullInterrupted, a publish
  // failure, or the status's description ("Too Many Requests", ...) with the code
  // "pull_status_<n>".
  std::optional<base::Error> error;
};

using FetchDone = std::function<void(FetchResult)>;

class Puller : public std::enable_shared_from_this<Puller> {
 public:
  // Subscribes to a fresh inbox of `transport`, which must outlive the puller. The
  // deadline timers run on `executor`.
  static base::Result<std::shared_ptr<Puller>> Open(Transport& transport, boost::asio::any_io_executor executor,
                                                    std::string_view stream, std::string_view durable,
                                                    std::string_view api_prefix = "$JS.API.");
  // Unsubscribes; a fetch in progress ends with ErrPullInterrupted.
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Sends a pull request for up to `opts.batch` messages and calls `done` once, when
  // the batch is full, the request's status comes, or the deadline passes — on a
  // thread of the connection or of the executor, or at once on the calling thread
  // when the request cannot be sent. One fetch at a time: a second one while the
  // first runs fails at once.
  void Fetch(const FetchOptions& opts, FetchDone done);

  // Ends a fetch in progress (ErrPullInterrupted, with the messages it had) and every
  // later one, and stops the subscription. The consumer stays on the server.
  void Interrupt();

  // Every request's reply subject is this inbox followed by "." and a number.
  const std::string& Inbox() const { return inbox_; }

 private:
  Puller(Transport& transport, boost::asio::any_io_executor executor, std::string inbox, std::string next);

  void OnMsg(Msg m);
  void OnDeadline(uint64_t fetch_id);
  // Ends the current fetch; returns what `done` is to be called with, outside the lock.
  std::pair<FetchDone, FetchResult> FinishLocked(std::optional<base::Error> error, int status);

  Transport& transport_;
  boost::asio::steady_timer timer_;
  const std::string inbox_;
  const std::string next_;  // the consumer's next-message request subject

  std::mutex mu_;  // guards everything below
  uint64_t sid_ = 0;
  bool interrupted_ = false;
  uint64_t fetch_id_ = 0;
  bool fetching_ = false;
  int batch_ = 0;
  std::string reply_;  // the current request's reply subject
  FetchDone done_;
  std::vector<Msg> got_;
  // Deliveries that came while no fetch ran; the next fetch takes them first.
  std::deque<Msg> queued_;
  size_t queued_bytes_ = 0;
};

}  // namespace kiv::nats
