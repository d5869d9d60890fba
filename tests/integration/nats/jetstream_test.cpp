// The JetStream layer and the puller against a real nats-server -js, over nats::Conn:
// what the server really answers, which the unit tests' fakes only imitate.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "nats/jetstream.h"
#include "nats/jsapi.h"
#include "nats/pull.h"
#include "support/nats_server.h"
#include "support/wait.h"

namespace kiv::nats {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using Clock = std::chrono::steady_clock;

using testing::WaitFor;

// A server with JetStream (unless told otherwise), a connection to it and its
// JetStream context.
struct Fixture {
  explicit Fixture(bool jetstream = true) {
    server.SetJetStream(jetstream);
    started = server.Start();
    EXPECT_TRUE(started) << server.LogText();
    if (!started) return;
    Options o;
    o.servers = server.Url();
    o.no_randomize = true;
    auto c = Conn::Connect(o);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn = *c;
    js = std::make_unique<JetStream>(*conn, JetStreamOptions{.timeout = 2000ms});
  }
  ~Fixture() {
    js.reset();
    if (conn) conn->Close();
  }
  bool ok() const { return js != nullptr; }

  // A stream "S" on "s.>", holding `bodies` as s.1, s.2, ...
  void Stream(const std::vector<std::string>& bodies) {
    StreamConfig sc;
    sc.name = "S";
    sc.subjects = {"s.>"};
    auto si = js->AddStream(sc);
    ASSERT_TRUE(si) << si.error().Text();
    for (size_t i = 0; i < bodies.size(); ++i) {
      auto ack = js->Publish("s." + std::to_string(i + 1), {}, bodies[i]);
      ASSERT_TRUE(ack) << ack.error().Text();
    }
  }

  void Consumer(const std::string& durable, int64_t ack_wait_ns = 0) {
    ConsumerConfig cc;
    cc.durable_name = durable;
    cc.ack_wait_ns = ack_wait_ns;
    auto ci = js->AddConsumer("S", cc);
    ASSERT_TRUE(ci) << ci.error().Text();
  }

  std::shared_ptr<Puller> Pull(const std::string& durable) {
    auto p = Puller::Open(*conn, conn->Executor(), "S", durable);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }

  int64_t AckPending(const std::string& durable) {
    auto ci = js->GetConsumerInfo("S", durable);
    return ci ? ci->num_ack_pending : -1;
  }

  NatsServer server;
  bool started = false;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<JetStream> js;
};

FetchResult FetchSync(Puller& p, FetchOptions opts) {
  auto done = std::make_shared<std::promise<FetchResult>>();
  auto f = done->get_future();
  p.Fetch(opts, [done](FetchResult r) { done->set_value(std::move(r)); });
  if (f.wait_for(opts.wait + 10s) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch never ended";
    return {};
  }
  return f.get();
}

FetchOptions NoWait(int batch) {
  FetchOptions o;
  o.batch = batch;
  o.no_wait = true;
  return o;
}

FetchOptions Waiting(int batch, std::chrono::milliseconds wait) {
  FetchOptions o;
  o.batch = batch;
  o.wait = wait;
  return o;
}

std::vector<std::string> Bodies(const FetchResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.msgs) out.push_back(m.data);
  return out;
}

TEST(JetStreamServer, AccountCheckTellsJetStreamFromNone) {
  Fixture with;
  ASSERT_TRUE(with.ok());
  auto info = with.js->GetAccountInfo();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->streams, 0);

  Fixture without(false);
  ASSERT_TRUE(without.ok());
  auto none = without.js->GetAccountInfo();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoResponders())) << none.error().Text();
}

TEST(JetStreamServer, StreamsAndConsumersOfEachDeliverPolicyReadBack) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  auto missing = f.js->GetStreamInfo("S");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsStreamNotFound(missing.error())) << missing.error().Text();

  ASSERT_NO_FATAL_FAILURE(f.Stream({"a"}));
  std::this_thread::sleep_for(20ms);
  const int64_t between = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(f.js->Publish("s.2", {}, "b"));
  ASSERT_TRUE(f.js->Publish("s.3", {}, "c"));

  auto si = f.js->GetStreamInfo("S");
  ASSERT_TRUE(si) << si.error().Text();
  EXPECT_EQ(si->config.name, "S");
  EXPECT_EQ(si->config.subjects, std::vector<std::string>{"s.>"});
  EXPECT_EQ(si->config.storage, StorageType::kFile);
  EXPECT_FALSE(si->config.other.empty());
  EXPECT_EQ(si->state.messages, 3u);
  EXPECT_EQ(si->state.first_seq, 1u);
  EXPECT_EQ(si->state.last_seq, 3u);

  struct Case {
    std::string durable;
    DeliverPolicy policy;
    uint64_t start_seq;
    int64_t start_time_ns;
    uint64_t pending;  // what the consumer has left to deliver of a, b, c
  };
  const std::vector<Case> cases = {
      {"all", DeliverPolicy::kAll, 0, 0, 3},
      {"new", DeliverPolicy::kNew, 0, 0, 0},
      {"byseq", DeliverPolicy::kByStartSequence, 2, 0, 2},
      {"bytime", DeliverPolicy::kByStartTime, 0, between, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durable);
    ConsumerConfig cc;
    cc.durable_name = c.durable;
    cc.deliver_policy = c.policy;
    cc.opt_start_seq = c.start_seq;
    cc.opt_start_time_ns = c.start_time_ns;
    auto created = f.js->AddConsumer("S", cc);
    ASSERT_TRUE(created) << created.error().Text();
    auto ci = f.js->GetConsumerInfo("S", c.durable);
    ASSERT_TRUE(ci) << ci.error().Text();
    EXPECT_EQ(ci->stream_name, "S");
    EXPECT_EQ(ci->name, c.durable);
    EXPECT_EQ(ci->config.durable_name, c.durable);
    EXPECT_EQ(ci->config.deliver_policy, c.policy);
    EXPECT_EQ(ci->config.opt_start_seq, c.start_seq);
    EXPECT_EQ(ci->config.opt_start_time_ns, c.start_time_ns);
    EXPECT_EQ(ci->config.ack_policy, AckPolicy::kExplicit);
    EXPECT_EQ(ci->num_pending, c.pending);

    // An update made from the info changes what was changed and keeps the rest. A 2.9
    // server refuses any change to a consumer with a start time (it compares the times
    // by reference) but takes the same config again, which it compares by value: so
    // that one goes back exactly as the server sent it.
    ConsumerConfig changed = ci->config;
    const int64_t max_ack_pending = c.start_time_ns != 0 ? ci->config.max_ack_pending : 77;
    changed.max_ack_pending = max_ack_pending;
    auto updated = f.js->UpdateConsumer("S", changed);
    ASSERT_TRUE(updated) << updated.error().Text();
    EXPECT_EQ(updated->config.max_ack_pending, max_ack_pending);
    EXPECT_EQ(updated->config.deliver_policy, c.policy);
    EXPECT_EQ(updated->config.opt_start_seq, c.start_seq);
    EXPECT_EQ(updated->config.opt_start_time_ns, c.start_time_ns);
  }
  auto si2 = f.js->GetStreamInfo("S");
  ASSERT_TRUE(si2);
  EXPECT_EQ(si2->state.consumer_count, static_cast<int64_t>(cases.size()));

  ASSERT_TRUE(f.js->DeleteConsumer("S", "new"));
  auto gone = f.js->GetConsumerInfo("S", "new");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsConsumerNotFound(gone.error())) << gone.error().Text();
}

TEST(JetStreamServer, PublishDeduplicatesGetMsgReadsHeadersAndWindowStoresAll) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_NO_FATAL_FAILURE(f.Stream({}));

  auto first = f.js->Publish("s.x", {{"Nats-Msg-Id", "m-1"}, {"X-Kind", "greeting"}}, "hello");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->stream, "S");
  EXPECT_EQ(first->seq, 1u);
  EXPECT_FALSE(first->duplicate);
  auto again = f.js->Publish("s.x", {{"Nats-Msg-Id", "m-1"}}, "hello");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->seq, 1u);

  auto nobody = f.js->Publish("elsewhere", {}, "x");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(ErrNoResponders())) << nobody.error().Text();

  auto stored = f.js->GetMsg("S", 1);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->subject, "s.x");
  EXPECT_EQ(stored->seq, 1u);
  EXPECT_EQ(stored->data, "hello");
  EXPECT_GT(stored->time_ns, 0);
  std::string kind, id;
  for (const auto& h : stored->headers) {
    if (h.name == "X-Kind") kind = h.value;
    if (h.name == "Nats-Msg-Id") id = h.value;
  }
  EXPECT_EQ(kind, "greeting");
  EXPECT_EQ(id, "m-1");
  auto none = f.js->GetMsg("S", 99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoMessageFound(none.error())) << none.error().Text();

  constexpr int kMany = 500;
  {
    PublishWindow window(*f.js, 16);
    for (int i = 0; i < kMany; ++i) window.Publish("s.w", {}, std::to_string(i));
    ASSERT_TRUE(window.Wait(20s));
    EXPECT_EQ(window.Acked(), static_cast<uint64_t>(kMany));
    EXPECT_EQ(window.Failed(), 0u) << window.FirstError();
  }
  auto si = f.js->GetStreamInfo("S");
  ASSERT_TRUE(si);
  EXPECT_EQ(si->state.messages, 1u + kMany);
}

TEST(JetStreamServer, PullEndsOnBatchOrTheServersStatus) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_NO_FATAL_FAILURE(f.Stream({"1", "2", "3", "4", "5"}));
  ASSERT_NO_FATAL_FAILURE(f.Consumer("d"));
  auto p = f.Pull("d");
  ASSERT_TRUE(p);

  auto full = FetchSync(*p, NoWait(3));
  EXPECT_EQ(Bodies(full), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(full.status, 0);
  EXPECT_FALSE(full.error);

  // Fewer than asked: what is there, then the server's end of the request at once
  // (a 2.9 server says 408 after a partial batch), not the client's deadline.
  auto start = Clock::now();
  auto rest = FetchSync(*p, NoWait(10));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(Bodies(rest), (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(rest.status == 404 || rest.status == 408) << rest.status;
  ASSERT_TRUE(rest.error);
  for (const auto& m : full.msgs) ASSERT_TRUE(f.js->Ack(m.reply));
  for (const auto& m : rest.msgs) ASSERT_TRUE(f.js->Ack(m.reply));

  auto empty = FetchSync(*p, NoWait(5));
  EXPECT_TRUE(empty.msgs.empty());
  EXPECT_EQ(empty.status, 404);
  ASSERT_TRUE(empty.error);
  EXPECT_TRUE(empty.error->Is(ErrNoMessages()));

  // A waiting request on an empty consumer ends by its expiry.
  start = Clock::now();
  auto expired = FetchSync(*p, Waiting(5, 300ms));
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_TRUE(expired.msgs.empty());
  // The server's 408, or the client's deadline just after it when that answer is late.
  EXPECT_TRUE(expired.status == 408 || expired.status == 0) << expired.status;
  ASSERT_TRUE(expired.error);
  EXPECT_TRUE(expired.error->Is(ErrTimeout())) << expired.error->Text();

  // A waiting request picks up what comes while it waits.
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    (void)f.js->Publish("s.6", {}, "6");
  });
  auto waited = FetchSync(*p, Waiting(1, 3s));
  EXPECT_EQ(Bodies(waited), std::vector<std::string>{"6"});
  EXPECT_FALSE(waited.error);
}

TEST(JetStreamServer, PullEndsWithConflictWhenTheConsumerIsDeleted) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_NO_FATAL_FAILURE(f.Stream({}));
  ASSERT_NO_FATAL_FAILURE(f.Consumer("d"));
  auto p = f.Pull("d");
  ASSERT_TRUE(p);

  std::jthread deleter([&] {
    ASSERT_TRUE(WaitFor([&] {
      auto ci = f.js->GetConsumerInfo("S", "d");
      return ci && ci->num_waiting == 1;
    }));
    EXPECT_TRUE(f.js->DeleteConsumer("S", "d"));
  });
  auto start = Clock::now();
  auto r = FetchSync(*p, Waiting(5, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.status, 409);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code(), "pull_status_409");
  EXPECT_EQ(r.error->Text(), "Consumer Deleted");

  // Gone: nobody answers the next pull (the server's API subscription takes the
  // subject, so there is no 503 either); the fetch ends by its own deadline.
  start = Clock::now();
  auto gone = FetchSync(*p, Waiting(5, 500ms));
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(gone.status, 0);
  ASSERT_TRUE(gone.error);
  EXPECT_TRUE(gone.error->Is(ErrTimeout())) << gone.error->Text();
}

TEST(JetStreamServer, DeliveriesToAnEndedRequestGoToTheNextFetch) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_NO_FATAL_FAILURE(f.Stream({}));
  ASSERT_NO_FATAL_FAILURE(f.Consumer("d"));
  auto p = f.Pull("d");
  ASSERT_TRUE(p);

  // A request whose fetch is over, still waiting on the server: what it brings comes
  // in between fetches.
  PullRequest old;
  old.batch = 10;
  old.expires_ns = std::chrono::nanoseconds(400ms).count();
  ASSERT_TRUE(f.conn->Publish("$JS.API.CONSUMER.MSG.NEXT.S.d", p->Inbox() + ".0", {}, EncodePullRequest(old)));
  ASSERT_TRUE(WaitFor([&] {
    auto ci = f.js->GetConsumerInfo("S", "d");
    return ci && ci->num_waiting == 1;
  }));
  ASSERT_TRUE(f.js->Publish("s.1", {}, "late-1"));
  ASSERT_TRUE(f.js->Publish("s.2", {}, "late-2"));
  ASSERT_TRUE(WaitFor([&] { return f.AckPending("d") == 2; }));

  // Taken first; the old request's expiry status does not end this fetch.
  auto start = Clock::now();
  auto r = FetchSync(*p, Waiting(5, 1s));
  EXPECT_GE(Clock::now() - start, 990ms);
  EXPECT_EQ(Bodies(r), (std::vector<std::string>{"late-1", "late-2"}));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrTimeout())) << r.error->Text();

  auto full = FetchSync(*p, NoWait(1));
  EXPECT_TRUE(full.msgs.empty());
  EXPECT_EQ(full.status, 404);
}

TEST(JetStreamServer, AckNakWithDelayAndTerm) {
  Fixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_NO_FATAL_FAILURE(f.Stream({"acked", "naked", "termed"}));
  // Short, so that a message term failed to stop would come again within the test.
  ASSERT_NO_FATAL_FAILURE(f.Consumer("d", std::chrono::nanoseconds(800ms).count()));
  auto p = f.Pull("d");
  ASSERT_TRUE(p);

  auto r = FetchSync(*p, NoWait(3));
  ASSERT_EQ(Bodies(r), (std::vector<std::string>{"acked", "naked", "termed"}));
  for (size_t i = 0; i < r.msgs.size(); ++i) {
    auto md = ParseMetadata(r.msgs[i].reply);
    ASSERT_TRUE(md) << md.error().Text();
    EXPECT_EQ(md->stream, "S");
    EXPECT_EQ(md->consumer, "d");
    EXPECT_EQ(md->num_delivered, 1u);
    EXPECT_EQ(md->stream_seq, i + 1);
  }
  EXPECT_EQ(f.AckPending("d"), 3);

  ASSERT_TRUE(f.js->Ack(r.msgs[0].reply));
  EXPECT_TRUE(WaitFor([&] { return f.AckPending("d") == 2; }));

  const auto naked_at = Clock::now();
  ASSERT_TRUE(f.js->NakWithDelay(r.msgs[1].reply, 400ms));
  ASSERT_TRUE(f.js->Term(r.msgs[2].reply));
  EXPECT_TRUE(WaitFor([&] { return f.AckPending("d") == 1; }));
  // Not before its delay.
  auto early = FetchSync(*p, NoWait(3));
  EXPECT_TRUE(early.msgs.empty());
  EXPECT_EQ(early.status, 404);

  // The nak'd message comes again, delivered a second time.
  auto again = FetchSync(*p, Waiting(1, 2s));
  ASSERT_EQ(Bodies(again), std::vector<std::string>{"naked"});
  EXPECT_GE(Clock::now() - naked_at, 350ms);
  auto md = ParseMetadata(again.msgs[0].reply);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->stream_seq, 2u);
  EXPECT_EQ(md->num_delivered, 2u);
  ASSERT_TRUE(f.js->Ack(again.msgs[0].reply));

  // The termed one never does, though its ack wait passes meanwhile.
  auto none = FetchSync(*p, Waiting(1, 1200ms));
  EXPECT_TRUE(none.msgs.empty()) << Bodies(none).front();
  EXPECT_TRUE(WaitFor([&] { return f.AckPending("d") == 0; }));
  auto ci = f.js->GetConsumerInfo("S", "d");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->num_pending, 0u);
  EXPECT_EQ(ci->num_redelivered, 0);
  EXPECT_EQ(ci->ack_floor.stream_seq, 3u);

  ASSERT_FALSE(f.js->Ack("s.1"));
}

}  // namespace
}  // namespace kiv::nats
