/*
 * Adapts the NATS library's pull subscription to the pipeline: Open binds one to a stream's
 * durable consumer, Fetch turns each result into a PullBatch, and acknowledgements bypass the
 * subscription, going through the JetStream context by reply subject.
 */
#include "natsclient/puller.h"


namespace kiv::natsclient::internal {

Puller::Puller(std::shared_ptr<nats::Conn> conn, std::shared_ptr<nats::JetStream> js, std::shared_ptr<nats::Puller> p)
    : conn_(std::move(conn)), js_(std::move(js)), puller_(std::move(p)) {}

base::Result<std::shared_ptr<Puller>> Puller::Open(std::shared_ptr<nats::Conn> conn,
                                                   std::shared_ptr<nats::JetStream> js, std::string_view stream,
                                                   std::string_view durable) {
  if (!conn || !js) return base::Fail("NATS 未连接");
  // Both pointers are dereferenced here, so the null check comes first and the moves into the
  // constructor come last.
  auto p = nats::Puller::Open(*conn, conn->Executor(), stream, durable, js->Options().api_prefix);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<Puller>(new Puller(std::move(conn), std::move(js), std::move(*p)));
}

Puller::~Puller() = default;

void Puller::Fetch(int batch, std::chrono::milliseconds wait, bool no_wait, std::function<void(PullBatch)> done) {
  nats::FetchOptions o;
  o.batch = batch;
  o.wait = wait;
  o.no_wait = no_wait;
  // Messages and error are both passed on, since a pull can end early with some messages already
  // received.
  puller_->Fetch(o, [done = std::move(done)](nats::FetchResult r) mutable {
    PullBatch out;
    out.msgs = std::move(r.msgs);
    out.failure = std::move(r.error);
    done(std::move(out));
  });
}

void Puller::Interrupt() { puller_->Interrupt(); }

// The result is dropped, so a caller never learns that an acknowledgement failed to go out.
void Puller::Ack(const nats::Msg& m) const { (void)js_->Ack(m.reply); }

void Puller::Ack(const AckHandle& h) const { (void)js_->Ack(h.reply); }

void Puller::NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const {
  (void)js_->NakWithDelay(h.reply, delay);
}

}  // namespace kiv::natsclient::internal
