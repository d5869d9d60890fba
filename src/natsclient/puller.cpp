#include "natsclient/puller.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kiv::natsclient::internal {

namespace {

constexpr std::string_view kAckPrefix = "$JS.ACK.";
// The client's deadline is the server's expiry plus this. The server's own answer
// at expiry usually comes first, but not for a request it has partly filled, and a
// window pull must not outlast its window by more than this. What the server sends
// after the deadline waits on the inbox for the next pull.
constexpr std::chrono::milliseconds kExpiryGrace(2);
// While messages flow, the client's reader hands them over one at a time, and a
// fetch that waits for each is woken once per message: system calls and a thread
// switch each time, dear on a busy machine. Once a message has come, the fetch
// naps briefly when nothing is queued and takes what gathered meanwhile without
// waiting; after a few empty looks it waits on the client again.
constexpr std::chrono::microseconds kGatherNap(100);
constexpr int kEmptyLooks = 3;

std::string Header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) == NATS_OK && v != nullptr) return v;
  return {};
}

// A status message of the request: why it ended, or nothing when it does not end it
// (an idle heartbeat).
std::optional<Failure> StatusOf(natsMsg* m) {
  if (natsMsg_IsNoResponders(m)) return Failure{NATS_NO_RESPONDERS, {}, "no responders"};
  std::string status = Header(m, "Status");
  std::string desc = Header(m, "Description");
  if (status == "100") return std::nullopt;
  if (status == "404") return Failure{NATS_NOT_FOUND, {}, desc.empty() ? "No Messages" : desc};
  if (status == "408") return Failure{NATS_TIMEOUT, {}, desc.empty() ? "Request Timeout" : desc};
  if (status == "409" && desc.empty()) desc = "Conflict";
  if (desc.empty()) desc = status.empty() ? "unexpected message on the pull inbox" : "status " + status;
  return Failure{NATS_ERR, {}, desc};
}

}  // namespace

Puller::Puller(natsConnection* nc, std::shared_ptr<jsCtx> js, SubPtr sub, std::string inbox, std::string next)
    : nc_(nc), js_(std::move(js)), sub_(std::move(sub)), inbox_(std::move(inbox)), next_(std::move(next)) {}

Puller::~Puller() { natsSubscription_Unsubscribe(sub_.get()); }

base::Result<std::shared_ptr<Puller>> Puller::Open(natsConnection* nc, std::shared_ptr<jsCtx> js,
                                                   std::string_view stream, std::string_view durable) {
  if (nc == nullptr) return base::Fail("NATS 未连接");
  // Both names become tokens of the request subject.
  for (std::string_view name : {stream, durable}) {
    if (name.empty() || name.find_first_of(".*> \t\r\n") != std::string_view::npos) {
      return base::Fail("流或消费者名称不能用作主题：" + std::string(name));
    }
  }
  natsInbox* raw_inbox = nullptr;
  natsStatus st = natsInbox_Create(&raw_inbox);
  if (st != NATS_OK) return base::Fail(LastFailure(st).ToError());
  std::string inbox = raw_inbox;
  natsInbox_Destroy(raw_inbox);

  natsSubscription* raw = nullptr;
  st = natsConnection_SubscribeSync(&raw, nc, (inbox + ".*").c_str());
  if (st != NATS_OK) return base::Fail(base::Wrap("订阅拉取收件箱失败：", LastFailure(st).ToError()));
  SubPtr sub(raw);
  // The consumer never has more than its max-ack-pending outstanding; the limits only
  // guard memory against a misbehaving server.
  natsSubscription_SetPendingLimits(sub.get(), 1 << 20, 256 << 20);
  std::string next = "$JS.API.CONSUMER.MSG.NEXT." + std::string(stream) + "." + std::string(durable);
  return std::shared_ptr<Puller>(new Puller(nc, std::move(js), std::move(sub), std::move(inbox), std::move(next)));
}

PullBatch Puller::Fetch(int batch, std::chrono::milliseconds wait, bool noWait) {
  PullBatch out;
  if (batch <= 0) return out;
  const std::string reply = inbox_ + "." + std::to_string(++fetchID_);
  std::string body = "{\"batch\":" + std::to_string(batch);
  // With an expiry a no-wait request of this server waits it out when nothing is
  // there; without one it answers at once.
  if (wait.count() > 0 && !noWait) {
    body += ",\"expires\":" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  }
  if (noWait) body += ",\"no_wait\":true";
  body += '}';

  natsStatus st = natsConnection_PublishRequest(nc_, next_.c_str(), reply.c_str(), body.data(),
                                                static_cast<int>(body.size()));
  if (st != NATS_OK) {
    out.failure = LastFailure(st);
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait + kExpiryGrace;
  int empty_looks = kEmptyLooks;  // before the first message: wait
  while (static_cast<int>(out.msgs.size()) < batch) {
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      out.failure = Failure{NATS_TIMEOUT, {}, natsStatus_GetText(NATS_TIMEOUT)};
      break;
    }
    natsMsg* raw = nullptr;
    if (empty_looks < kEmptyLooks) {
      // A timeout of 0 only takes what is queued.
      st = natsSubscription_NextMsg(&raw, sub_.get(), 0);
      if (st == NATS_TIMEOUT) {
        if (++empty_looks < kEmptyLooks) {
          std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kGatherNap, deadline - now));
        }
        continue;
      }
    } else {
      st = natsSubscription_NextMsg(&raw, sub_.get(), left.count());
    }
    if (st != NATS_OK) {
      out.failure = st == NATS_TIMEOUT ? Failure{NATS_TIMEOUT, {}, natsStatus_GetText(NATS_TIMEOUT)} : LastFailure(st);
      break;
    }
    empty_looks = 0;
    MsgPtr m(raw);
    const char* to = natsMsg_GetReply(m.get());
    if (to != nullptr && std::strncmp(to, kAckPrefix.data(), kAckPrefix.size()) == 0) {
      out.msgs.push_back(std::move(m));
      continue;
    }
    // The status of an earlier request says nothing about this one.
    const char* subject = natsMsg_GetSubject(m.get());
    if (subject == nullptr || reply != subject) continue;
    if (auto f = StatusOf(m.get())) {
      out.failure = std::move(f);
      break;
    }
  }
  return out;
}

void Puller::Interrupt() { natsSubscription_Unsubscribe(sub_.get()); }

void Puller::Ack(natsMsg* m) const {
  const char* to = natsMsg_GetReply(m);
  if (to != nullptr) natsConnection_PublishString(nc_, to, "+ACK");
}

void Puller::Ack(const AckHandle& h) const {
  if (!h.reply.empty()) natsConnection_PublishString(nc_, h.reply.c_str(), "+ACK");
}

void Puller::NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const {
  if (h.reply.empty()) return;
  const char* to = h.reply.c_str();
  std::string body = "-NAK {\"delay\":" +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()) + "}";
  natsConnection_PublishString(nc_, to, body.c_str());
}

}  // namespace kiv::natsclient::internal
