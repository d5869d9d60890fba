// The re-push of stored rows that no page acknowledged in time, with a growing
// back-off per message. JetStream is not involved: the rows were acknowledged to it
// when they were stored; the store's "received" rows are the agent's own outbox.
// Internal to natsclient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "logging/logging.h"
#include "natsclient/handoff.h"
#include "store/store.h"

namespace kiv::natsclient::internal {

class Redelivery {
 public:
  // The sessions that have an open page right now.
  using OnlineFn = std::function<std::vector<std::string>()>;

  struct Parts {
    store::Store* store = nullptr;
    const Handoff* handoff = nullptr;
    std::shared_ptr<const base::Clock> clock;
    std::shared_ptr<logging::Logger> logger;
    // Whether the session is subscribed on this agent.
    std::function<bool(const std::string& session_id)> subscribed;
  };

  explicit Redelivery(Parts parts) : parts_(std::move(parts)) {}
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  // A scan pushes only to the sessions this names (a session without a page gets its
  // replay when one opens). Unset: every subscribed session.
  void SetOnlineSessions(OnlineFn f);

  // One scan: rows older than `page_ack_wait` that no page acknowledged, and whose
  // back-off has passed, go to the pages of their session again. One caller at a time.
  void redeliver(std::chrono::milliseconds page_ack_wait);

  // Where the next scan goes on (0: from the start), and how many rows have a
  // back-off; for tests.
  int64_t Cursor() const;
  size_t BackoffStates() const;

 private:
  struct redeliverState {
    int count = 0;
    base::TimePoint next;
  };

  void markRedelivered(const std::vector<store::Message>& rows, base::TimePoint t);

  const Parts parts_;
  mutable std::mutex online_mu_;  // guards online_
  OnlineFn online_;
  mutable std::mutex redeliver_mu_;  // guards redeliver_at_, redeliver_cursor_
  std::unordered_map<int64_t, redeliverState> redeliver_at_;
  int64_t redeliver_cursor_ = 0;
};

}  // namespace kiv::natsclient::internal
