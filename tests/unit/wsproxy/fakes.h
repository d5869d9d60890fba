// In-memory stand-ins for the store and the session consumers, with switches for
// failures and a gate that holds a replay page until the test lets it go.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/wait.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy::testing {

using kiv::testing::WaitFor;

// Empty data becomes "m" plus the id, so messages are told apart without effort. The creation time
// is derived from the id as well: id 4 gives 1700000000004, which tests can expect as the frame's
// timestamp.
inline store::Message Msg(int64_t id, std::string data = {}, bool is_json = false, std::string session = "s1") {
  store::Message m;
  m.id = id;
  m.session_id = std::move(session);
  m.data = data.empty() ? "m" + std::to_string(id) : std::move(data);
  m.is_json = is_json;
  m.status = std::string(store::kStatusReceived);
  m.created_at = 1700000000000 + id;
  return m;
}

// The hub's threads and the test use the store at the same time, so mu_ guards every field and the
// getters return copies. Both gates, the held page and the held marks, wait on the one condition
// variable, each with its own predicate.
class FakeStore : public MessageStore {
 public:
  struct Marked {
    std::string session;
    std::vector<int64_t> ids;
  };
  struct Gap {
    std::string session;
    int64_t from;
    int64_t to;
  };

  // Messages may be added in any order, because ListSince sorts by id.
  void Add(store::Message m) {
    std::lock_guard l(mu_);
    messages_.push_back(std::move(m));
  }
  void SetWatermark(std::string session, int64_t id) {
    std::lock_guard l(mu_);
    watermarks_[std::move(session)] = id;
  }
  void FailWatermark(bool on) { std::lock_guard l(mu_); fail_watermark_ = on; }
  void FailList(bool on) { std::lock_guard l(mu_); fail_list_ = on; }
  void FailMark(bool on) { std::lock_guard l(mu_); fail_mark_ = on; }
  // While on, MarkDelivered records its calls and then waits.
  void HoldMarks(bool on) {
    {
      std::lock_guard l(mu_);
      hold_marks_ = on;
    }
    cv_.notify_all();
  }

  // ListSince with this after id waits until Release().
  void HoldPageAfter(int64_t after_id) {
    // Setting released_ back to false arms the gate again after an earlier Release. The hold must
    // be set before the hub asks for that page, or the read passes through.
    std::lock_guard l(mu_);
    hold_after_ = after_id;
    released_ = false;
  }
  void Release() {
    {
      // hold_after_ stays set, but with released_ true a later read of the same page no longer
      // waits. Calling this with nothing held does no harm, so the fixture does it at every
      // teardown.
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool Holding() {
    // True only while a ListSince call is actually waiting, so a test that sees it knows the
    // replay has stopped at the chosen page.
    std::lock_guard l(mu_);
    return holding_;
  }

  std::vector<int64_t> ListCalls() { std::lock_guard l(mu_); return list_calls_; }
  std::vector<Marked> MarkCalls() { std::lock_guard l(mu_); return marked_; }
  std::vector<Gap> GapCalls() { std::lock_guard l(mu_); return gaps_; }
  int64_t Counter(std::string_view name) {
    std::lock_guard l(mu_);
    auto it = counters_.find(std::string(name));
    return it == counters_.end() ? 0 : it->second;
  }

  // "mark <session>" and "watermark <session>", in the order the hub asked.
  std::vector<std::string> Events() { std::lock_guard l(mu_); return events_; }

  base::Result<int64_t> GetDeliveredID(std::string_view session) override {
    std::lock_guard l(mu_);
    // Recorded before the failure switch is looked at, so failed reads appear among the events
    // too.
    events_.push_back("watermark " + std::string(session));
    if (fail_watermark_) return base::Fail("database is locked");
    auto it = watermarks_.find(std::string(session));
    return it == watermarks_.end() ? 0 : it->second;
  }

  base::Result<std::vector<store::Message>> ListSince(std::string_view session, int64_t after_id, int limit) override {
    // A unique_lock, because the wait has to give up the mutex: the test can go on reading and
    // changing the fake while a page is held. The call is recorded before the wait and the failure
    // switch is read after it.
    std::unique_lock l(mu_);
    list_calls_.push_back(after_id);
    if (hold_after_ && *hold_after_ == after_id) {
      holding_ = true;
      cv_.wait(l, [&] { return released_; });
      holding_ = false;
    }
    if (fail_list_) return base::Fail("disk I/O error");
    std::vector<store::Message> out;
    std::vector<store::Message> sorted = messages_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& m : sorted) {
      if (m.session_id != session || m.id <= after_id) continue;
      out.push_back(m);
      // A limit of 0 or less returns all matching rows.
      if (limit > 0 && static_cast<int>(out.size()) == limit) break;
    }
    return out;
  }

  // The ids are recorded before the wait and the event after it, so MarkCalls shows marks that
  // have arrived and Events those that have finished. One result is returned per entry, in the
  // order given, and the failure switch fails them all.
  std::vector<base::Result<int64_t>> MarkDelivered(std::span<const SessionMarks> marks, base::TimePoint) override {
    std::unique_lock l(mu_);
    for (const auto& m : marks) marked_.push_back({m.session, m.ids});
    cv_.wait(l, [&] { return !hold_marks_; });
    for (const auto& m : marks) events_.push_back("mark " + m.session);
    std::vector<base::Result<int64_t>> out;
    for (const auto& m : marks) {
      if (fail_mark_) out.push_back(base::Fail("database is locked"));
      else out.push_back(static_cast<int64_t>(m.ids.size()));
    }
    return out;
  }

  base::Result<int64_t> RecordGaps(std::string_view session, int64_t from_id, int64_t to_id,
                                   base::TimePoint) override {
    std::lock_guard l(mu_);
    gaps_.push_back({std::string(session), from_id, to_id});
    // Both ends belong to the gap: 3 to 9 counts 9 - 3 + 1 = 7.
    return to_id - from_id + 1;
  }

  base::Result<void> AddCounter(std::string_view name, int64_t amount) override {
    std::lock_guard l(mu_);
    counters_[std::string(name)] += amount;
    return {};
  }

  base::Result<int64_t> IncrementCounter(std::string_view name) override {
    std::lock_guard l(mu_);
    return ++counters_[std::string(name)];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<store::Message> messages_;
  std::map<std::string, int64_t> watermarks_;
  std::map<std::string, int64_t> counters_;
  bool fail_watermark_ = false;
  bool fail_list_ = false;
  bool fail_mark_ = false;
  bool hold_marks_ = false;
  std::vector<std::string> events_;
  std::optional<int64_t> hold_after_;
  // Starts open, so that reads wait only after HoldPageAfter.
  bool released_ = true;
  bool holding_ = false;
  std::vector<int64_t> list_calls_;
  std::vector<Marked> marked_;
  std::vector<Gap> gaps_;
};

class FakeManager : public SessionManager {
 public:
  void FailSubscribe(std::string text) { std::lock_guard l(mu_); subscribe_error_ = std::move(text); }

  std::vector<std::string> Subscribed() { std::lock_guard l(mu_); return subscribed_; }
  std::vector<std::string> Unsubscribed() { std::lock_guard l(mu_); return unsubscribed_; }
  std::vector<std::string> Alive() { std::lock_guard l(mu_); return alive_; }
  std::vector<std::string> Offline() { std::lock_guard l(mu_); return offline_; }

  base::Result<void> Subscribe(std::string_view session) override {
    std::lock_guard l(mu_);
    // Recorded before the failure, so Subscribed lists refused attempts as well.
    subscribed_.emplace_back(session);
    if (subscribe_error_) return base::Fail(*subscribe_error_);
    return {};
  }
  // Unsubscribe calls wait until Release, as with a NATS server that does not answer.
  void HoldUnsubscribe() { std::lock_guard l(mu_); hold_unsubscribe_ = true; }
  void Release() {
    { std::lock_guard l(mu_); hold_unsubscribe_ = false; }
    cv_.notify_all();
  }

  void Unsubscribe(std::string_view session) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !hold_unsubscribe_; });
    // Recorded after the wait, so Unsubscribed stays empty while calls are held and lists only
    // those that have completed.
    unsubscribed_.emplace_back(session);
  }
  void ReportAlive(std::string_view session) override { std::lock_guard l(mu_); alive_.emplace_back(session); }
  void ReportOffline(std::string_view session) override { std::lock_guard l(mu_); offline_.emplace_back(session); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_unsubscribe_ = false;
  // Optional rather than a plain string, so that even an empty error text makes Subscribe fail.
  std::optional<std::string> subscribe_error_;
  std::vector<std::string> subscribed_, unsubscribed_, alive_, offline_;
};

}  // namespace kiv::wsproxy::testing
