// A Transport that records what the JetStream layer sends and lets the test answer:
// requests wait in `requests` until the test calls Answer/Fail (or `responder`
// answers them as they come), and Deliver hands a message to the subscriptions whose
// subject matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nats/msg.h"

namespace kiv::nats::testing {

class FakeTransport : public Transport {
 public:
  struct Published {
    std::string subject;
    std::string reply;
    std::vector<Header> headers;
    std::string data;
  };
  struct PendingRequest {
    std::string subject;
    std::vector<Header> headers;
    std::string data;
    std::chrono::milliseconds timeout{0};
    RequestDone done;
  };

  base::Result<void> Publish(std::string_view subject, std::string_view reply, const std::vector<Header>& headers,
                             std::string_view data) override {
    std::lock_guard lock(mu_);
    if (publish_error) return base::Fail(*publish_error);
    published.push_back({std::string(subject), std::string(reply), headers, std::string(data)});
    return {};
  }

  void Request(std::string subject, std::vector<Header> headers, std::string data, std::chrono::milliseconds timeout,
               RequestDone done) override {
    std::function<void(PendingRequest&)> answer;
    PendingRequest r{std::move(subject), std::move(headers), std::move(data), timeout, std::move(done)};
    {
      std::lock_guard lock(mu_);
      answer = responder;
      if (!answer) {
        requests.push_back(std::move(r));
        cv_.notify_all();
        return;
      }
      answered.push_back({r.subject, r.headers, r.data, r.timeout, nullptr});
    }
    answer(r);
  }

  base::Result<uint64_t> Subscribe(std::string subject, MsgHandler handler) override {
    std::lock_guard lock(mu_);
    if (subscribe_error) return base::Fail(*subscribe_error);
    subs[++next_sid_] = {std::move(subject), std::move(handler)};
    return next_sid_;
  }

  void Unsubscribe(uint64_t sid) override {
    std::lock_guard lock(mu_);
    subs.erase(sid);
    unsubscribed.push_back(sid);
  }

  std::string NewInbox() override { return "_INBOX.fake" + std::to_string(++inboxes_); }

  // Hands `m` to every subscription whose subject (with a trailing ".*" token) matches
  // the subject it is sent to: its own, or the reply subject of the request that
  // brought it (as JetStream's deliveries to a pull request).
  void Deliver(const Msg& m) { DeliverTo(m.subject, m); }
  void DeliverTo(const std::string& to, const Msg& m) {
    std::vector<MsgHandler> handlers;
    {
      std::lock_guard lock(mu_);
      for (const auto& [sid, sub] : subs) {
        if (Matches(sub.first, to)) handlers.push_back(sub.second);
      }
    }
    for (auto& h : handlers) h(m);
  }

  // Waits until `n` requests are waiting for an answer.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests.size() >= n; });
  }

  // Answers the oldest waiting request.
  void Answer(Msg reply) { Take()(std::move(reply)); }
  void Fail(const base::Error& err) { Take()(base::Fail(err)); }

  size_t Waiting() {
    std::lock_guard lock(mu_);
    return requests.size();
  }

  std::vector<Published> published;
  std::vector<PendingRequest> requests;  // waiting for an answer
  std::vector<PendingRequest> answered;  // answered by `responder` (done moved out)
  std::map<uint64_t, std::pair<std::string, MsgHandler>> subs;
  std::vector<uint64_t> unsubscribed;
  std::function<void(PendingRequest&)> responder;
  std::optional<base::Error> publish_error;
  std::optional<base::Error> subscribe_error;

 private:
  static bool Matches(const std::string& pattern, const std::string& subject) {
    if (pattern.size() >= 2 && pattern.ends_with(".*")) {
      std::string prefix = pattern.substr(0, pattern.size() - 1);
      return subject.starts_with(prefix) && subject.size() > prefix.size() &&
             subject.find('.', prefix.size()) == std::string::npos;
    }
    return pattern == subject;
  }

  RequestDone Take() {
    std::lock_guard lock(mu_);
    RequestDone d = std::move(requests.front().done);
    requests.erase(requests.begin());
    return d;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_sid_ = 0;
  uint64_t inboxes_ = 0;
};

// A reply message carrying `data`.
inline Msg Reply(std::string data) {
  Msg m;
  m.subject = "_INBOX.reply";
  m.data = std::move(data);
  return m;
}

}  // namespace kiv::nats::testing
