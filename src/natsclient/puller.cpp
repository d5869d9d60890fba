#include "natsclient/puller.h"

#include <future>

namespace kiv::natsclient::internal {

Puller::Puller(std::shared_ptr<nats::Conn> conn, std::shared_ptr<nats::JetStream> js, std::shared_ptr<nats::Puller> p)
    : conn_(std::move(conn)), js_(std::move(js)), puller_(std::move(p)) {}

base::Result<std::shared_ptr<Puller>> Puller::Open(std::shared_ptr<nats::Conn> conn,
                                                   std::shared_ptr<nats::JetStream> js, std::string_view stream,
                                                   std::string_view durable) {
  if (!conn || !js) return base::Fail("NATS 未连接");
  auto p = nats::Puller::Open(*conn, conn->Executor(), stream, durable, js->Options().api_prefix);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<Puller>(new Puller(std::move(conn), std::move(js), std::move(*p)));
}

Puller::~Puller() = default;

PullBatch Puller::Fetch(int batch, std::chrono::milliseconds wait, bool noWait) {
  nats::FetchOptions o;
  o.batch = batch;
  o.wait = wait;
  o.no_wait = noWait;
  // The callback runs on the connection's thread (or here, when the request cannot
  // be sent); this thread only waits for it.
  auto promise = std::make_shared<std::promise<nats::FetchResult>>();
  auto future = promise->get_future();
  puller_->Fetch(o, [promise](nats::FetchResult r) { promise->set_value(std::move(r)); });
  nats::FetchResult r = future.get();
  PullBatch out;
  out.msgs = std::move(r.msgs);
  out.failure = std::move(r.error);
  return out;
}

void Puller::Interrupt() { puller_->Interrupt(); }

void Puller::Ack(const nats::Msg& m) const { (void)js_->Ack(m.reply); }

void Puller::Ack(const AckHandle& h) const { (void)js_->Ack(h.reply); }

void Puller::NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const {
  (void)js_->NakWithDelay(h.reply, delay);
}

}  // namespace kiv::natsclient::internal
