/*
 * Turns each JetStream operation into a request on the transport and hands the decoded answer to a
 * callback. An asynchronous method checks the names that go into the subject, builds subject and
 * body, and passes them to Request, which sends them and decodes the reply; Publish follows the
 * same path with its own subject and headers. A synchronous method runs its asynchronous twin
 * inside Await, which blocks on a future. The acknowledgement methods expect no answer: they check
 * the reply subject and publish a short body. PublishWindow builds on Publish and bounds the
 * unanswered messages, using counters shared by publishing threads and callbacks.
 */
#include "nats/jetstream.h"

#include <future>

namespace kiv::nats {

using base::Fail;
using base::Result;

namespace {

// The synchronous forms wait this much longer than the request itself: the transport
// answers every request by its time-out, so this only guards against a transport
// that fails to.
constexpr std::chrono::seconds kSyncGrace(5);

// Runs `start` on the calling thread with a callback that fulfils a promise, then blocks on the
// future. Because `start` has returned before the wait begins, the callers' lambdas may capture
// their arguments by reference.
template <typename T>
Result<T> Await(std::chrono::milliseconds timeout, const std::function<void(Done<T>)>& start) {
  // Shared for two reasons: std::function needs a copyable callable, which a promise is not, and a
  // callback that comes after Await has given up must still find the promise alive.
  auto p = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> f = p->get_future();
  // set_value throws if called twice, so this relies on each asynchronous form calling its
  // callback exactly once.
  start([p](Result<T> r) { p->set_value(std::move(r)); });
  // With the default time-out of 5000 ms this gives up after 10 s. An answer arriving later is
  // stored in the shared state and dropped with it.
  if (f.wait_for(timeout + kSyncGrace) != std::future_status::ready) return Fail(ErrTimeout());
  return f.get();
}

// The stream is checked first, so when both names are bad the error is about the stream.
Result<void> ValidateNames(std::string_view stream, std::string_view durable) {
  if (auto r = ValidateName(stream); !r) return r;
  return ValidateName(durable);
}

// Where an acknowledgement may go: a subject JetStream handed out, not one a
// crafted message could point anywhere else.
Result<void> ValidateAckReply(std::string_view reply) {
  // The prefix alone is refused, as is a trailing dot, which would leave an empty last token.
  // back() is reached only after the size check, so an empty reply is never indexed.
  bool ok = reply.starts_with(kAckPrefix) && reply.size() > kAckPrefix.size() && reply.back() != '.';
  for (char c : reply) {
    // Wildcards are not valid in a subject one publishes to, and a space or line break would end
    // the subject early in the text protocol. The cast keeps bytes from 0x80 up from comparing as
    // negative.
    if (c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) ok = false;
  }
  if (ok && reply.find("..") != std::string_view::npos) ok = false;
  // The subject came with a message, so at most 256 bytes of it are copied into the error.
  if (!ok) return Fail("不是 JetStream 的确认主题：" + std::string(reply.substr(0, 256)));
  return {};
}

}  // namespace

JetStream::JetStream(Transport& transport, JetStreamOptions opts) : transport_(transport), opts_(std::move(opts)) {}

// The common path of the API requests. The callback captures `decode` and `done` but not `this`,
// and each branch calls `done` once; decoding therefore runs on whichever thread delivers the
// reply.
template <typename T>
void JetStream::Request(std::string subject, std::string body,
                        std::function<Result<T>(std::string_view)> decode, Done<T> done) {
  transport_.Request(std::move(subject), {}, std::move(body), opts_.timeout,
                     [decode = std::move(decode), done = std::move(done)](Result<Msg> r) {
                       if (!r) return done(Fail(r.error()));
                       // The API answers in JSON; a bare status (other than no responders,
                       // which the transport reports) is no answer.
                       if (r->status != 0 && r->data.empty()) {
                         return done(Fail("JetStream 应答状态 " + std::to_string(r->status) +
                                          (r->description.empty() ? "" : " " + r->description)));
                       }
                       done(decode(r->data));
                     });
}

void JetStream::GetAccountInfo(Done<AccountInfo> done) {
  Request<AccountInfo>(opts_.api_prefix + "INFO", {}, DecodeAccountInfo, std::move(done));
}

Result<AccountInfo> JetStream::GetAccountInfo() {
  return Await<AccountInfo>(opts_.timeout, [&](Done<AccountInfo> d) { GetAccountInfo(std::move(d)); });
}

void JetStream::GetStreamInfo(std::string_view stream, Done<StreamInfo> done) {
  // The name becomes a token of the subject, so it is checked before the subject is built; on
  // failure `done` runs here, before the method returns.
  if (auto r = ValidateName(stream); !r) return done(Fail(r.error()));
  Request<StreamInfo>(opts_.api_prefix + "STREAM.INFO." + std::string(stream), {}, DecodeStreamInfo, std::move(done));
}

Result<StreamInfo> JetStream::GetStreamInfo(std::string_view stream) {
  // `stream` is only a view, but the asynchronous form copies it into the subject before it
  // returns.
  return Await<StreamInfo>(opts_.timeout, [&](Done<StreamInfo> d) { GetStreamInfo(stream, std::move(d)); });
}

void JetStream::AddStream(const StreamConfig& cfg, Done<StreamInfo> done) {
  if (auto r = ValidateName(cfg.name); !r) return done(Fail(r.error()));
  // The configuration is encoded here, so `cfg` need not outlive the call even though the answer
  // comes later.
  Request<StreamInfo>(opts_.api_prefix + "STREAM.CREATE." + cfg.name, EncodeStreamConfig(cfg), DecodeStreamInfo,
                      std::move(done));
}

Result<StreamInfo> JetStream::AddStream(const StreamConfig& cfg) {
  return Await<StreamInfo>(opts_.timeout, [&](Done<StreamInfo> d) { AddStream(cfg, std::move(d)); });
}

void JetStream::GetConsumerInfo(std::string_view stream, std::string_view durable, Done<ConsumerInfo> done) {
  if (auto r = ValidateNames(stream, durable); !r) return done(Fail(r.error()));
  Request<ConsumerInfo>(opts_.api_prefix + "CONSUMER.INFO." + std::string(stream) + "." + std::string(durable), {},
                        DecodeConsumerInfo, std::move(done));
}

Result<ConsumerInfo> JetStream::GetConsumerInfo(std::string_view stream, std::string_view durable) {
  return Await<ConsumerInfo>(opts_.timeout,
                             [&](Done<ConsumerInfo> d) { GetConsumerInfo(stream, durable, std::move(d)); });
}

// CONSUMER.CREATE.<stream>.<durable> (servers from 2.9 on): the durable's name is in
// the subject, so an account's permissions can be given per consumer. The older
// CONSUMER.DURABLE.CREATE form is left to servers this agent does not support.
void JetStream::CreateOrUpdate(std::string_view stream, const ConsumerConfig& cfg, ConsumerAction action,
                               Done<ConsumerInfo> done) {
  // Both AddConsumer and UpdateConsumer come through here and differ only in `action`. An empty
  // durable_name fails this check, which is how the name is made mandatory.
  if (auto r = ValidateNames(stream, cfg.durable_name); !r) return done(Fail(r.error()));
  Request<ConsumerInfo>(opts_.api_prefix + "CONSUMER.CREATE." + std::string(stream) + "." + cfg.durable_name,
                        EncodeConsumerRequest(stream, cfg, action), DecodeConsumerInfo, std::move(done));
}

void JetStream::AddConsumer(std::string_view stream, const ConsumerConfig& cfg, Done<ConsumerInfo> done) {
  CreateOrUpdate(stream, cfg, ConsumerAction::kCreate, std::move(done));
}

Result<ConsumerInfo> JetStream::AddConsumer(std::string_view stream, const ConsumerConfig& cfg) {
  return Await<ConsumerInfo>(opts_.timeout, [&](Done<ConsumerInfo> d) { AddConsumer(stream, cfg, std::move(d)); });
}

void JetStream::UpdateConsumer(std::string_view stream, const ConsumerConfig& cfg, Done<ConsumerInfo> done) {
  CreateOrUpdate(stream, cfg, ConsumerAction::kUpdate, std::move(done));
}

Result<ConsumerInfo> JetStream::UpdateConsumer(std::string_view stream, const ConsumerConfig& cfg) {
  return Await<ConsumerInfo>(opts_.timeout,
                             [&](Done<ConsumerInfo> d) { UpdateConsumer(stream, cfg, std::move(d)); });
}

void JetStream::DeleteConsumer(std::string_view stream, std::string_view durable, Done<void> done) {
  if (auto r = ValidateNames(stream, durable); !r) return done(Fail(r.error()));
  // There is no value to hand back, but the answer is still decoded: an API error or a missing
  // success flag becomes a failure.
  Request<void>(opts_.api_prefix + "CONSUMER.DELETE." + std::string(stream) + "." + std::string(durable), {},
                DecodeDeleteResponse, std::move(done));
}

Result<void> JetStream::DeleteConsumer(std::string_view stream, std::string_view durable) {
  return Await<void>(opts_.timeout, [&](Done<void> d) { DeleteConsumer(stream, durable, std::move(d)); });
}

void JetStream::GetMsg(std::string_view stream, uint64_t seq, Done<StoredMsg> done) {
  if (auto r = ValidateName(stream); !r) return done(Fail(r.error()));
  Request<StoredMsg>(opts_.api_prefix + "STREAM.MSG.GET." + std::string(stream), EncodeMsgGetRequest(seq),
                     DecodeStoredMsg, std::move(done));
}

Result<StoredMsg> JetStream::GetMsg(std::string_view stream, uint64_t seq) {
  return Await<StoredMsg>(opts_.timeout, [&](Done<StoredMsg> d) { GetMsg(stream, seq, std::move(d)); });
}

void JetStream::Publish(std::string subject, std::vector<Header> headers, std::string data, Done<PubAck> done) {
  // Bypasses Request because that helper sends no headers. The subject belongs to the caller and
  // gets no name check, as it may have several tokens.
  transport_.Request(std::move(subject), std::move(headers), std::move(data), opts_.timeout,
                     [done = std::move(done)](Result<Msg> r) {
                       if (!r) return done(Fail(r.error()));
                       // As in Request, a bare status is reported as a failure and not passed to
                       // the decoder, which would complain about unparsable JSON instead.
                       if (r->status != 0 && r->data.empty()) {
                         return done(Fail("JetStream 发布确认状态 " + std::to_string(r->status) +
                                          (r->description.empty() ? "" : " " + r->description)));
                       }
                       done(DecodePubAck(r->data));
                     });
}

Result<PubAck> JetStream::Publish(std::string subject, std::vector<Header> headers, std::string data) {
  return Await<PubAck>(opts_.timeout, [&](Done<PubAck> d) {
    // Moving out of the captured parameters is fine because Await calls this lambda once.
    Publish(std::move(subject), std::move(headers), std::move(data), std::move(d));
  });
}

Result<void> JetStream::Ack(std::string_view reply) {
  if (auto r = ValidateAckReply(reply); !r) return r;
  // Success means the transport took the message. It carries no reply subject, so nothing comes
  // back.
  return transport_.Publish(reply, {}, {}, kAckBody);
}

// A zero delay makes NakBody return the plain body without a JSON part.
Result<void> JetStream::Nak(std::string_view reply) { return NakWithDelay(reply, std::chrono::nanoseconds(0)); }

Result<void> JetStream::NakWithDelay(std::string_view reply, std::chrono::nanoseconds delay) {
  if (auto r = ValidateAckReply(reply); !r) return r;
  return transport_.Publish(reply, {}, {}, NakBody(delay.count()));
}

Result<void> JetStream::Term(std::string_view reply) {
  if (auto r = ValidateAckReply(reply); !r) return r;
  return transport_.Publish(reply, {}, {}, kTermBody);
}

// ---- PublishWindow -----------------------------------------------------------------

PublishWindow::PublishWindow(JetStream& js, size_t max_pending)
    : js_(js), max_pending_(max_pending > 0 ? max_pending : 1), state_(std::make_shared<State>()) {}

// Waits without a limit until each outstanding callback has run, so it depends on the transport
// answering every request, if only with a time-out.
PublishWindow::~PublishWindow() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending == 0; });
}

void PublishWindow::Publish(std::string subject, std::vector<Header> headers, std::string data) {
  {
    std::unique_lock lock(state_->mu);
    // Blocks while the window is full. The constructor raises a maximum of 0 to 1, because with 0
    // this condition could never hold.
    state_->cv.wait(lock, [&] { return state_->pending < max_pending_; });
    // Counted before sending: the answer can arrive before js_.Publish returns, and decrementing
    // an unsigned count still at 0 would wrap it round.
    ++state_->pending;
  }
  // Called with the mutex released, since a callback that runs at once on this thread locks the
  // same mutex. It holds the State and not `this`: once `pending` reaches 0 the destructor may
  // finish while the callback is still unlocking.
  js_.Publish(std::move(subject), std::move(headers), std::move(data), [st = state_](Result<PubAck> r) {
    std::lock_guard lock(st->mu);
    --st->pending;
    if (r) {
      ++st->acked;
    } else {
      ++st->failed;
      // Later failures raise the count but leave the first text in place.
      if (st->first_error.empty()) st->first_error = r.error().Text();
    }
    // Wakes all waiters because their conditions differ: Publish needs one free place, while Wait
    // and the destructor need none pending. Waking just one could pick a thread that must go on
    // waiting.
    st->cv.notify_all();
  });
}

bool PublishWindow::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Returns true at once when nothing is pending. Other threads that keep publishing can hold the
  // count above 0 until the time-out.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->pending == 0; });
}

uint64_t PublishWindow::Acked() const {
  std::lock_guard lock(state_->mu);
  return state_->acked;
}

uint64_t PublishWindow::Failed() const {
  std::lock_guard lock(state_->mu);
  return state_->failed;
}

std::string PublishWindow::FirstError() const {
  std::lock_guard lock(state_->mu);
  return state_->first_error;
}

}  // namespace kiv::nats
