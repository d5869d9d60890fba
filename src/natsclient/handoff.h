// The hand-over of stored rows to the hub, shared by the pipeline (rows just stored)
// and the redelivery scan (rows no page acknowledged). Internal to natsclient.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "store/store.h"

namespace kiv::natsclient {

using MessageCallback = std::function<void(const std::string& session_id, const store::Message& msg)>;
using MessagesCallback = std::function<void(const std::string& session_id, const std::vector<store::Message>& msgs)>;

namespace internal {

class Handoff {
 public:
  // Which callback takes a single row. The pipeline hands one new row to onMessage;
  // the redelivery scan hands every group to onMessages when it is set.
  enum class Single { kOnMessage, kOnMessages };

  void SetOnMessage(MessageCallback f) {
    std::lock_guard lock(mu_);
    on_message_ = std::move(f);
  }
  void SetOnMessages(MessagesCallback f) {
    std::lock_guard lock(mu_);
    on_messages_ = std::move(f);
  }

  // Hands the session's rows over in their order: several to onMessages when it is
  // set, else onMessage once per row; a single row as `single` says. Callable from
  // any thread; the callbacks run on the caller's.
  void Deliver(const std::string& session_id, const std::vector<store::Message>& rows, Single single) const {
    if (rows.empty()) return;
    MessageCallback one;
    MessagesCallback many;
    {
      std::lock_guard lock(mu_);
      one = on_message_;
      many = on_messages_;
    }
    if (rows.size() == 1 && single == Single::kOnMessage) {
      if (one) one(session_id, rows.front());
      return;
    }
    if (many) {
      many(session_id, rows);
    } else if (one) {
      for (const auto& r : rows) one(session_id, r);
    }
  }

 private:
  mutable std::mutex mu_;
  MessageCallback on_message_;
  MessagesCallback on_messages_;
};

}  // namespace internal
}  // namespace kiv::natsclient
