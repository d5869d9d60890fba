#include "nats/pull.h"

#include <tuple>

#include "base/strings.h"
#include "nats/jsapi.h"

namespace kiv::nats {

namespace {

// The client's deadline is the server's expiry plus this. The server's own answer at
// expiry usually comes first, but not for a request it has partly filled, and a window
// pull must not outlast its window by more than this. What the server sends after the
// deadline waits on the inbox for the next fetch.
constexpr std::chrono::milliseconds kExpiryGrace(2);
// How long a no-wait fetch without a wait of its own waits for the server's answer.
constexpr std::chrono::milliseconds kNoWaitDefault(5000);
// Deliveries kept between fetches. The consumer's max_ack_pending bounds them anyway;
// these only guard memory against a misbehaving server. What is dropped is not
// acknowledged and comes again after the consumer's ack wait.
constexpr size_t kMaxQueuedMsgs = 1 << 20;
constexpr size_t kMaxQueuedBytes = size_t{256} << 20;

bool IsDelivery(const Msg& m) { return m.reply.starts_with(kAckPrefix); }

// Why a status message ends the fetch, or nothing when it does not (an idle heartbeat).
std::optional<base::Error> StatusError(const Msg& m) {
  switch (m.status) {
    case 100:
      return std::nullopt;
    case 404:
      return ErrNoMessages();
    case 408:
      return ErrTimeout();
    case 503:
      return ErrNoResponders();
    case 0:
      return base::Error("拉取收件箱收到意外的消息");
    default: {
      if (m.status == 409 && base::EqualFold(m.description, "Consumer Deleted")) return ErrConsumerDeleted();
      std::string desc = m.description;
      if (desc.empty()) desc = m.status == 409 ? "Conflict" : "status " + std::to_string(m.status);
      return base::Error(std::move(desc), "pull_status_" + std::to_string(m.status));
    }
  }
}

}  // namespace

const base::Error& ErrNoMessages() {
  static const base::Error kErr = base::Error::Sentinel("No Messages", "no_messages");
  return kErr;
}

const base::Error& ErrConsumerDeleted() {
  static const base::Error kErr = base::Error::Sentinel("Consumer Deleted", "pull_status_409");
  return kErr;
}

const base::Error& ErrPullInterrupted() {
  static const base::Error kErr = base::Error::Sentinel("拉取已中断", "pull_interrupted");
  return kErr;
}

Puller::Puller(Transport& transport, boost::asio::any_io_executor executor, std::string inbox, std::string next)
    : transport_(transport), timer_(std::move(executor)), inbox_(std::move(inbox)), next_(std::move(next)) {}

base::Result<std::shared_ptr<Puller>> Puller::Open(Transport& transport, boost::asio::any_io_executor executor,
                                                   std::string_view stream, std::string_view durable,
                                                   std::string_view api_prefix) {
  // Both names become tokens of the request subject.
  if (auto r = ValidateName(stream); !r) return base::Fail(r.error());
  if (auto r = ValidateName(durable); !r) return base::Fail(r.error());
  std::string next = std::string(api_prefix) + "CONSUMER.MSG.NEXT." + std::string(stream) + "." + std::string(durable);
  std::shared_ptr<Puller> p(new Puller(transport, std::move(executor), transport.NewInbox(), std::move(next)));
  std::weak_ptr<Puller> weak = p;
  auto sid = transport.Subscribe(p->inbox_ + ".*", [weak](Msg m) {
    if (auto self = weak.lock()) self->OnMsg(std::move(m));
  });
  if (!sid) return base::Fail(base::Wrap("订阅拉取收件箱失败：", sid.error()));
  std::lock_guard lock(p->mu_);
  p->sid_ = *sid;
  return p;
}

Puller::~Puller() {
  FetchDone done;
  FetchResult result;
  uint64_t sid = 0;
  {
    std::lock_guard lock(mu_);
    sid = sid_;
    sid_ = 0;
    if (fetching_) std::tie(done, result) = FinishLocked(ErrPullInterrupted(), 0);
  }
  if (sid != 0) transport_.Unsubscribe(sid);
  if (done) done(std::move(result));
}

std::pair<FetchDone, FetchResult> Puller::FinishLocked(std::optional<base::Error> error, int status) {
  timer_.cancel();
  fetching_ = false;
  reply_.clear();
  FetchResult r;
  r.msgs = std::move(got_);
  got_ = {};
  r.status = status;
  r.error = std::move(error);
  return {std::move(done_), std::move(r)};
}

void Puller::Fetch(const FetchOptions& opts, FetchDone done) {
  auto fail = [&](base::Error err) {
    FetchResult r;
    r.error = std::move(err);
    done(std::move(r));
  };
  if (opts.batch <= 0) return done(FetchResult{});
  if (!opts.no_wait && opts.wait.count() <= 0) return fail(base::Error("拉取需要等待时间"));

  PullRequest req;
  req.batch = opts.batch;
  req.no_wait = opts.no_wait;
  req.max_bytes = opts.max_bytes;
  if (!opts.no_wait) req.expires_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.wait).count();
  const auto deadline = (opts.no_wait && opts.wait.count() <= 0 ? kNoWaitDefault : opts.wait) + kExpiryGrace;

  std::string reply;
  uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    if (interrupted_) {
      lock.unlock();
      return fail(ErrPullInterrupted());
    }
    if (fetching_) {
      lock.unlock();
      return fail(base::Error("上一次拉取尚未结束"));
    }
    id = ++fetch_id_;
    reply = reply_ = inbox_ + "." + std::to_string(id);
    fetching_ = true;
    batch_ = opts.batch;
    done_ = std::move(done);
    // What came after the last fetch ended is older than anything this request brings.
    while (!queued_.empty() && static_cast<int>(got_.size()) < batch_) {
      queued_bytes_ -= queued_.front().data.size();
      got_.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    if (static_cast<int>(got_.size()) >= batch_) {
      auto [d, r] = FinishLocked(std::nullopt, 0);
      lock.unlock();
      return d(std::move(r));
    }
    // Armed before the request goes out, so that no answer finds it unarmed.
    timer_.expires_after(deadline);
    std::weak_ptr<Puller> weak = weak_from_this();
    timer_.async_wait([weak, id](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->OnDeadline(id);
    });
  }

  // Not under the lock: the connection's thread may be waiting for it in OnMsg.
  auto sent = transport_.Publish(next_, reply, {}, EncodePullRequest(req));
  if (!sent) {
    std::unique_lock lock(mu_);
    if (!fetching_ || fetch_id_ != id) return;
    auto [d, r] = FinishLocked(base::Wrap("发送拉取请求失败：", sent.error()), 0);
    lock.unlock();
    d(std::move(r));
  }
}

void Puller::OnMsg(Msg m) {
  std::unique_lock lock(mu_);
  if (interrupted_) return;
  if (IsDelivery(m)) {
    if (!fetching_) {
      if (queued_.size() >= kMaxQueuedMsgs || queued_bytes_ + m.data.size() > kMaxQueuedBytes) return;
      queued_bytes_ += m.data.size();
      queued_.push_back(std::move(m));
      return;
    }
    got_.push_back(std::move(m));
    if (static_cast<int>(got_.size()) < batch_) return;
    auto [d, r] = FinishLocked(std::nullopt, 0);
    lock.unlock();
    return d(std::move(r));
  }
  // The status of an earlier request says nothing about this one.
  if (!fetching_ || m.subject != reply_) return;
  std::optional<base::Error> err = StatusError(m);
  if (!err) return;
  auto [d, r] = FinishLocked(std::move(err), m.status);
  lock.unlock();
  d(std::move(r));
}

void Puller::OnDeadline(uint64_t fetch_id) {
  std::unique_lock lock(mu_);
  if (!fetching_ || fetch_id_ != fetch_id) return;
  auto [d, r] = FinishLocked(ErrTimeout(), 0);
  lock.unlock();
  d(std::move(r));
}

void Puller::Interrupt() {
  FetchDone done;
  FetchResult result;
  uint64_t sid = 0;
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    sid = sid_;
    sid_ = 0;
    queued_.clear();
    queued_bytes_ = 0;
    if (fetching_) std::tie(done, result) = FinishLocked(ErrPullInterrupted(), 0);
  }
  if (sid != 0) transport_.Unsubscribe(sid);
  if (done) done(std::move(result));
}

}  // namespace kiv::nats
