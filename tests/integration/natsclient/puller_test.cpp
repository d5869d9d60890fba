// Pull requests over the agent's own inbox: what ends a pull, and messages that
// arrive for a request other than the current one.
#include <set>

#include "harness.h"
#include "natsclient/puller.h"

namespace kiv::natsclient::test {
namespace {

using internal::Puller;

class PullerTest : public ServerSuite {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<JsAdmin>(server_->Url());
    ASSERT_TRUE(admin_->ok());
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, server_->Url().c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc_, nullptr), NATS_OK);
    js_ = internal::ShareJS(js);
    prefix_ = NextPrefix();
    ASSERT_TRUE(admin_->AddStream(Stream(), {prefix_ + ".>"}));
    ASSERT_TRUE(admin_->AddConsumer(Stream(), "d", Subject()));
  }
  void TearDown() override {
    js_.reset();
    natsConnection_Destroy(nc_);
  }
  std::string Stream() const { return prefix_ + "S"; }
  std::string Subject() const { return prefix_ + ".s"; }
  std::shared_ptr<Puller> Open() {
    auto p = Puller::Open(nc_, js_, Stream(), "d");
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p ? *p : nullptr;
  }
  static uint64_t Seq(natsMsg* m) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) != NATS_OK) return 0;
    uint64_t seq = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    return seq;
  }

  std::unique_ptr<JsAdmin> admin_;
  natsConnection* nc_ = nullptr;
  std::shared_ptr<jsCtx> js_;
  std::string prefix_;
};

// The C client's own fetch wrote past its list when an earlier request's messages
// were still queued; here they join later pulls, each pull within its batch, none lost
// or taken twice.
TEST_F(PullerTest, MessagesOfAnEarlierRequestJoinLaterPullsWithinTheirBatch) {
  auto p = Open();
  ASSERT_TRUE(p);
  const std::string payload(1024, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_NE(admin_->Publish(Subject(), payload), 0u);

  // A request on the puller's inbox that it did not make itself: what a pull cut
  // short by its own deadline leaves behind.
  const std::string stray = p->Inbox() + ".0";
  const std::string body = "{\"batch\":300}";
  ASSERT_EQ(natsConnection_PublishRequest(nc_, ("$JS.API.CONSUMER.MSG.NEXT." + Stream() + ".d").c_str(),
                                          stray.c_str(), body.data(), static_cast<int>(body.size())),
            NATS_OK);
  ASSERT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(Stream(), "d");
    return c && c->num_ack_pending == 300;
  }));

  std::vector<internal::MsgPtr> got;
  auto first = p->Fetch(40, 500ms, false);
  EXPECT_EQ(first.msgs.size(), 40u);
  EXPECT_FALSE(first.failure);
  for (auto& m : first.msgs) got.push_back(std::move(m));
  // The rest of the stray request's messages, then this request's own expiry.
  auto second = p->Fetch(500, 300ms, false);
  EXPECT_EQ(second.msgs.size(), 260u);
  ASSERT_TRUE(second.failure);
  EXPECT_EQ(second.failure->status, NATS_TIMEOUT) << second.failure->text;
  for (auto& m : second.msgs) got.push_back(std::move(m));

  std::set<uint64_t> seqs;
  for (auto& m : got) seqs.insert(Seq(m.get()));
  EXPECT_EQ(seqs.size(), 300u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 300u);

  for (auto& m : got) p->Ack(m.get());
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
  auto none = p->Fetch(10, 5s, true);
  EXPECT_TRUE(none.msgs.empty());
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->status, NATS_NOT_FOUND) << none.failure->text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  t0 = std::chrono::steady_clock::now();
  auto expired = p->Fetch(10, 200ms, false);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(expired.msgs.empty());
  ASSERT_TRUE(expired.failure);
  EXPECT_EQ(expired.failure->status, NATS_TIMEOUT);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // Window pulls near their end ask for a few milliseconds.
  for (int ms : {1, 2, 5}) {
    t0 = std::chrono::steady_clock::now();
    auto brief = p->Fetch(10, std::chrono::milliseconds(ms), false);
    auto brief_took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(brief.msgs.empty());
    EXPECT_LT(brief_took, 1s) << ms;
  }

  // A full batch ends the pull without a failure; fewer than asked end at expiry.
  for (int i = 0; i < 5; ++i) admin_->Publish(Subject(), "m" + std::to_string(i));
  auto full = p->Fetch(3, 5s, false);
  EXPECT_EQ(full.msgs.size(), 3u);
  EXPECT_FALSE(full.failure);
  auto rest = p->Fetch(10, 5s, true);
  EXPECT_EQ(rest.msgs.size(), 2u);
  for (auto* batch : {&full, &rest}) {
    for (auto& m : batch->msgs) p->Ack(m.get());
  }

  // Interrupted from another thread: fails at once, and so does every later pull.
  std::jthread interrupter([&] {
    std::this_thread::sleep_for(200ms);
    p->Interrupt();
  });
  t0 = std::chrono::steady_clock::now();
  auto cut = p->Fetch(10, 10s, false);
  ASSERT_TRUE(cut.failure);
  EXPECT_EQ(cut.failure->status, NATS_INVALID_SUBSCRIPTION);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  interrupter.join();
  auto after = p->Fetch(1, 100ms, false);
  ASSERT_TRUE(after.failure);
  EXPECT_EQ(after.failure->status, NATS_INVALID_SUBSCRIPTION);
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
  auto r = p->Fetch(10, 10s, false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(r.msgs.empty());
  ASSERT_TRUE(r.failure);
  EXPECT_NE(r.failure->status, NATS_TIMEOUT) << r.failure->text;
  EXPECT_NE(r.failure->text.find("Consumer Deleted"), std::string::npos) << r.failure->text;
}

TEST_F(PullerTest, ANakWithDelayComesBackAfterTheDelay) {
  auto p = Open();
  ASSERT_TRUE(p);
  admin_->Publish(Subject(), "again");
  auto r = p->Fetch(1, 2s, false);
  ASSERT_EQ(r.msgs.size(), 1u);
  // The message itself is freed before a failed store naks it.
  internal::AckHandle h{natsMsg_GetReply(r.msgs[0].get()), 1};
  r.msgs.clear();
  p->NakWithDelay(h, 1500ms);
  auto t0 = std::chrono::steady_clock::now();
  auto back = p->Fetch(1, 5s, false);
  ASSERT_EQ(back.msgs.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  jsMsgMetaData* meta = nullptr;
  ASSERT_EQ(natsMsg_GetMetaData(&meta, back.msgs[0].get()), NATS_OK);
  EXPECT_EQ(meta->NumDelivered, 2u);
  jsMsgMetaData_Destroy(meta);
  EXPECT_EQ(std::string(natsMsg_GetData(back.msgs[0].get()), natsMsg_GetDataLength(back.msgs[0].get())), "again");
}

// The server does not always answer a request it has partly filled when it expires;
// the pull still ends at its window (it once waited 200 ms more, every few windows).
TEST_F(PullerTest, WindowPullsWhileMessagesFlowEndAtTheirWindow) {
  auto p = Open();
  ASSERT_TRUE(p);
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    natsConnection* pc = nullptr;
    if (natsConnection_ConnectTo(&pc, server_->Url().c_str()) != NATS_OK) return;
    while (!stop) {
      natsConnection_PublishString(pc, Subject().c_str(), "m");
      std::this_thread::sleep_for(1ms);
    }
    natsConnection_Destroy(pc);
  });
  std::vector<double> took_ms;
  size_t received = 0;
  for (int i = 0; i < 60; ++i) {
    auto first = p->Fetch(1, 5s, false);
    for (auto& m : first.msgs) p->Ack(m.get());
    received += first.msgs.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto window = p->Fetch(199, 20ms, false);
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    for (auto& m : window.msgs) p->Ack(m.get());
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
