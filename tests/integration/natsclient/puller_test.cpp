// Pull requests over the agent's own inbox: what ends a pull, and messages that
// arrive for a request other than the current one.
#include <future>
#include <set>

#include "harness.h"
#include "natsclient/puller.h"

namespace kiv::natsclient::test {
namespace {

using internal::Puller;

// Waits for one fetch of the session puller, which only calls back.
internal::PullBatch FetchNow(Puller& p, int batch, std::chrono::milliseconds wait, bool no_wait) {
  auto promise = std::make_shared<std::promise<internal::PullBatch>>();
  auto future = promise->get_future();
  p.Fetch(batch, wait, no_wait, [promise](internal::PullBatch r) { promise->set_value(std::move(r)); });
  return future.get();
}

class PullerTest : public ServerSuite {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<JsAdmin>(suite_server->Url());
    ASSERT_TRUE(admin_->ok());
    nats::Options o;
    o.servers = suite_server->Url();
    auto c = nats::Conn::Connect(std::move(o));
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = std::move(*c);
    js_ = std::make_shared<nats::JetStream>(*nc_);
    prefix_ = NextPrefix();
    ASSERT_TRUE(admin_->AddStream(Stream(), {prefix_ + ".>"}));
    ASSERT_TRUE(admin_->AddConsumer(Stream(), "d", Subject()));
  }
  void TearDown() override {
    js_.reset();
    if (nc_) nc_->Close();
  }
  std::string Stream() const { return prefix_ + "S"; }
  std::string Subject() const { return prefix_ + ".s"; }
  std::shared_ptr<Puller> Open() {
    auto p = Puller::Open(nc_, js_, Stream(), "d");
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
  static uint64_t Seq(const nats::Msg& m) {
    auto meta = nats::ParseMetadata(m.reply);
    return meta ? meta->stream_seq : 0;
  }

  std::unique_ptr<JsAdmin> admin_;
  std::shared_ptr<nats::Conn> nc_;
  std::shared_ptr<nats::JetStream> js_;
  std::string prefix_;
};

// Messages of an earlier request still arriving join later pulls, each pull within
// its batch, none lost or taken twice (the C client's own fetch once wrote past its
// list here).
TEST_F(PullerTest, MessagesOfAnEarlierRequestJoinLaterPullsWithinTheirBatch) {
  auto p = Open();
  ASSERT_TRUE(p);
  const std::string payload(1024, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_NE(admin_->Publish(Subject(), payload), 0u);

  // A request on the puller's inbox that it did not make itself: what a pull cut
  // short by its own deadline leaves behind.
  const std::string stray = p->Inbox() + ".0";
  const std::string body = "{\"batch\":300}";
  ASSERT_TRUE(nc_->Publish("$JS.API.CONSUMER.MSG.NEXT." + Stream() + ".d", stray, {}, body));
  ASSERT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(Stream(), "d");
    return c && c->num_ack_pending == 300;
  }));

  std::vector<nats::Msg> got;
  auto first = FetchNow(*p, 40, 500ms, false);
  EXPECT_EQ(first.msgs.size(), 40u);
  EXPECT_FALSE(first.failure);
  for (auto& m : first.msgs) got.push_back(std::move(m));
  // The rest of the stray request's messages, then this request's own expiry.
  auto second = FetchNow(*p, 500, 300ms, false);
  EXPECT_EQ(second.msgs.size(), 260u);
  ASSERT_TRUE(second.failure);
  EXPECT_TRUE(second.failure->Is(nats::ErrTimeout())) << second.failure->Text();
  for (auto& m : second.msgs) got.push_back(std::move(m));

  std::set<uint64_t> seqs;
  for (auto& m : got) seqs.insert(Seq(m));
  EXPECT_EQ(seqs.size(), 300u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 300u);

  for (auto& m : got) p->Ack(m);
  EXPECT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(Stream(), "d");
    return c && c->num_ack_pending == 0 && c->num_pending == 0;
  }));
}

TEST_F(PullerTest, WhatEndsAPull) {
  auto p = Open();
  ASSERT_TRUE(p);

  // Nothing there: a no-wait pull says so at once, a waiting one when it expires.
  auto t0 = std::chrono::steady_clock::now();
  auto none = FetchNow(*p, 10, 5s, true);
  EXPECT_TRUE(none.msgs.empty());
  ASSERT_TRUE(none.failure);
  EXPECT_TRUE(none.failure->Is(nats::ErrNoMessages())) << none.failure->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  t0 = std::chrono::steady_clock::now();
  auto expired = FetchNow(*p, 10, 200ms, false);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(expired.msgs.empty());
  ASSERT_TRUE(expired.failure);
  EXPECT_TRUE(expired.failure->Is(nats::ErrTimeout())) << expired.failure->Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // Window pulls near their end ask for a few milliseconds.
  for (int ms : {1, 2, 5}) {
    t0 = std::chrono::steady_clock::now();
    auto brief = FetchNow(*p, 10, std::chrono::milliseconds(ms), false);
    auto brief_took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(brief.msgs.empty());
    EXPECT_LT(brief_took, 1s) << ms;
  }

  // A full batch ends the pull without a failure; fewer than asked end at expiry.
  for (int i = 0; i < 5; ++i) admin_->Publish(Subject(), "m" + std::to_string(i));
  auto full = FetchNow(*p, 3, 5s, false);
  EXPECT_EQ(full.msgs.size(), 3u);
  EXPECT_FALSE(full.failure);
  auto rest = FetchNow(*p, 10, 5s, true);
  EXPECT_EQ(rest.msgs.size(), 2u);
  for (auto* batch : {&full, &rest}) {
    for (auto& m : batch->msgs) p->Ack(m);
  }

  // Interrupted from another thread: fails at once, and so does every later pull.
  std::jthread interrupter([&] {
    std::this_thread::sleep_for(200ms);
    p->Interrupt();
  });
  t0 = std::chrono::steady_clock::now();
  auto cut = FetchNow(*p, 10, 10s, false);
  ASSERT_TRUE(cut.failure);
  EXPECT_TRUE(cut.failure->Is(nats::ErrPullInterrupted())) << cut.failure->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  interrupter.join();
  auto after = FetchNow(*p, 1, 100ms, false);
  ASSERT_TRUE(after.failure);
  EXPECT_TRUE(after.failure->Is(nats::ErrPullInterrupted())) << after.failure->Text();
}

// Deleting the consumer answers the waiting request; the session then binds anew.
TEST_F(PullerTest, DeletingTheConsumerEndsAWaitingPull) {
  auto p = Open();
  ASSERT_TRUE(p);
  std::jthread deleter([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(admin_->DeleteConsumer(Stream(), "d"));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = FetchNow(*p, 10, 10s, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(r.msgs.empty());
  ASSERT_TRUE(r.failure);
  EXPECT_FALSE(r.failure->Is(nats::ErrTimeout())) << r.failure->Text();
  EXPECT_TRUE(r.failure->Is(nats::ErrConsumerDeleted())) << r.failure->Text();
}

TEST_F(PullerTest, ANakWithDelayComesBackAfterTheDelay) {
  auto p = Open();
  ASSERT_TRUE(p);
  admin_->Publish(Subject(), "again");
  auto r = FetchNow(*p, 1, 2s, false);
  ASSERT_EQ(r.msgs.size(), 1u);
  // The message itself is freed before a failed store naks it.
  internal::AckHandle h{r.msgs[0].reply, 1};
  r.msgs.clear();
  p->NakWithDelay(h, 1500ms);
  auto t0 = std::chrono::steady_clock::now();
  auto back = FetchNow(*p, 1, 5s, false);
  ASSERT_EQ(back.msgs.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  auto meta = nats::ParseMetadata(back.msgs[0].reply);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->num_delivered, 2u);
  EXPECT_EQ(back.msgs[0].data, "again");
}

// The server does not always answer a request it has partly filled when it expires;
// the pull still ends at its window (it once waited 200 ms more, every few windows).
TEST_F(PullerTest, WindowPullsWhileMessagesFlowEndAtTheirWindow) {
  auto p = Open();
  ASSERT_TRUE(p);
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    nats::Options o;
    o.servers = suite_server->Url();
    auto pc = nats::Conn::Connect(std::move(o));
    if (!pc) return;
    while (!stop) {
      (void)(*pc)->Publish(Subject(), "", {}, "m");
      std::this_thread::sleep_for(1ms);
    }
    (*pc)->Close();
  });
  std::vector<double> took_ms;
  size_t received = 0;
  for (int i = 0; i < 60; ++i) {
    auto first = FetchNow(*p, 1, 5s, false);
    for (auto& m : first.msgs) p->Ack(m);
    received += first.msgs.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto window = FetchNow(*p, 199, 20ms, false);
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (auto& m : window.msgs) p->Ack(m);
    received += window.msgs.size();
  }
  stop = true;
  std::sort(took_ms.begin(), took_ms.end());
  const double p50 = took_ms[took_ms.size() / 2], p90 = took_ms[took_ms.size() * 9 / 10];
  std::printf("20 ms window pulls: median %.1f ms, 90th percentile %.1f ms, %zu messages\n", p50, p90, received);
  EXPECT_GT(received, 60u);
  // Loose bounds: a busy machine adds its own delays, the fault added 200 ms.
  EXPECT_LT(p50, 70.0);
  EXPECT_LT(p90, 150.0);
}

TEST_F(PullerTest, NamesThatWouldChangeTheRequestSubjectAreRefused) {
  for (const char* bad : {"a.b", "*", ">", "a b", ""}) {
    EXPECT_FALSE(Puller::Open(nc_, js_, bad, "d")) << bad;
    EXPECT_FALSE(Puller::Open(nc_, js_, Stream(), bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv::natsclient::test
