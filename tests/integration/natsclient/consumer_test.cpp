// Session consumers: where a new consumer starts, how it is configured and updated,
// binding, and which session ids are refused.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "harness.h"

namespace kiv::natsclient::test {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

class ConsumerTest : public ServerSuite {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<JsAdmin>(suite_server->Url());
    ASSERT_TRUE(admin_->ok());
  }
  std::unique_ptr<Agent> MakeAgent(const std::function<void(config::Config&)>& tweak = nullptr) {
    auto a = std::make_unique<Agent>(suite_server->Url(), NextPrefix(), tweak);
    EXPECT_TRUE(a->AddStreams(*admin_));
    EXPECT_TRUE(a->Connect());
    return a;
  }
  std::unique_ptr<JsAdmin> admin_;
};

TEST_F(ConsumerTest, FirstTimeSessionStartsAtTheStreamsEndWithTheConfiguredConsumer) {
  auto a = MakeAgent([](config::Config& c) {
    c.consumerAckWaitSeconds = 0;  // falls back to 20 s
    c.consumerInactiveHours = 0;   // falls back to 24 h
  });
  admin_->Publish(a->Subject("s1"), "\"before\"");
  uint64_t last = admin_->Publish(a->Subject("other"), "\"other\"");

  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  auto c = admin_->Consumer(a->Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filter, a->Subject("s1"));
  EXPECT_EQ(c->ack_policy, nats::AckPolicy::kExplicit);
  EXPECT_EQ(c->ack_wait_ns, 20 * kSecond);
  EXPECT_EQ(c->max_deliver, -1);
  EXPECT_EQ(c->max_ack_pending, 1000);
  EXPECT_EQ(c->inactive_ns, 24 * 3600 * kSecond);
  // Starts right after the stream's end as it was at Subscribe.
  EXPECT_EQ(c->deliver_policy, nats::DeliverPolicy::kByStartSequence);
  EXPECT_EQ(c->opt_start_seq, last + 1);

  uint64_t after = admin_->Publish(a->Subject("s1"), "\"after\"");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));
  std::this_thread::sleep_for(200ms);
  auto pushed = a->PushedFor("s1");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].msg.stream_seq, static_cast<int64_t>(after));
}

TEST_F(ConsumerTest, MessagePublishedBetweenSubscribeAndBindIsDelivered) {
  auto a = MakeAgent();
  uint64_t last = admin_->Publish(a->Subject("x"), "1");
  // A clashing consumer holds the bind back until after the publish.
  ASSERT_TRUE(admin_->AddConsumer(a->Stream(), durableName("s1"), a->Subject("not-s1")));
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"订阅待重试", "拒绝绑定"}) == 1; }));
  uint64_t early = admin_->Publish(a->Subject("s1"), "\"early\"");
  ASSERT_EQ(early, last + 1);
  ASSERT_TRUE(admin_->DeleteConsumer(a->Stream(), durableName("s1")));
  // The retry (3 s later) creates the consumer from the sequence captured at Subscribe.
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }, 10s)) << a->LogText();
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(early));
}

// The server ends the waiting pull with "Consumer Deleted": the session binds anew at
// once instead of pulling from a consumer that is gone.
TEST_F(ConsumerTest, ConsumerDeletedUnderAWaitingPullIsBoundAgain) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  std::this_thread::sleep_for(300ms);  // the long poll is waiting
  ASSERT_TRUE(admin_->DeleteConsumer(a->Stream(), durableName("s1")));
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"拉取已中断，将重建订阅", "Consumer Deleted"}) == 1; }, 5s))
      << a->LogText();
  EXPECT_EQ(a->LogCount({"拉取消息失败，稍后重试"}), 0) << a->LogText();
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"已订阅会话", "session=s1"}) == 2; }, 10s)) << a->LogText();
  uint64_t seq = admin_->Publish(a->Subject("s1"), "\"after\"");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }, 10s)) << a->LogText();
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(seq));
}

TEST_F(ConsumerTest, SessionWithStoredSequencesResumesAfterThemWhenItsConsumerWasDeleted) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  admin_->Publish(a->Subject("s1"), "1");
  uint64_t second = admin_->Publish(a->Subject("s1"), "2");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 2; }));
  a->manager().Unsubscribe("s1");
  ASSERT_TRUE(admin_->DeleteConsumer(a->Stream(), durableName("s1")));  // e.g. expired

  uint64_t third = admin_->Publish(a->Subject("s1"), "3");
  uint64_t fourth = admin_->Publish(a->Subject("s1"), "4");
  a->ClearPushed();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 2; })) << a->LogText();
  std::this_thread::sleep_for(200ms);
  auto pushed = a->PushedFor("s1");
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].msg.stream_seq, static_cast<int64_t>(third));
  EXPECT_EQ(pushed[1].msg.stream_seq, static_cast<int64_t>(fourth));
  auto c = admin_->Consumer(a->Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->opt_start_seq, second + 1);
}

TEST_F(ConsumerTest, StartBeyondARebuiltStreamFallsBackToNewMessages) {
  auto a = MakeAgent();
  admin_->Publish(a->Subject("x"), "1");
  // The session remembers sequence 56; the stream now ends far below it.
  ASSERT_TRUE(a->store().UpdateLastStreamSeq("s1", 55, std::chrono::system_clock::now()));
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  EXPECT_EQ(a->LogCount({"起始序号超出 Stream 末尾（Stream 可能被重建），改为只投递新消息", "startSeq=56",
                         "streamLastSeq=1"}),
            1)
      << a->LogText();
  auto c = admin_->Consumer(a->Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deliver_policy, nats::DeliverPolicy::kNew);
  uint64_t seq = admin_->Publish(a->Subject("s1"), "\"new\"");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(seq));
}

TEST_F(ConsumerTest, DeliverAllAppliesAlsoWhenSubscribedBeforeTheConnection) {
  kiv::testing::NatsServer server;  // its own server: Subscribe must find no context
  ASSERT_TRUE(server.Start());
  JsAdmin admin(server.Url());
  Agent a(server.Url(), "da", [](config::Config& c) { c.deliverAll = true; });
  ASSERT_TRUE(a.AddStreams(admin));
  uint64_t old_seq = admin.Publish(a.Subject("s1"), "\"old\"");
  // Subscribed before the connection exists: no start sequence was captured.
  ASSERT_TRUE(a.manager().Subscribe("s1"));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(WaitUntil([&] { return a.PushedCount("s1") == 1; }, 10s)) << a.LogText();
  EXPECT_EQ(a.PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(old_seq));
  auto c = admin.Consumer(a.Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deliver_policy, nats::DeliverPolicy::kAll);
}

// A backlog published before the session's first subscription: with deliverAll the
// first consumer hands over all of it; without, only what comes after Subscribe. A
// session that has stored messages goes on after them either way.
TEST_F(ConsumerTest, FirstConsumerDeliversTheBacklogOnlyWithDeliverAll) {
  struct Case {
    bool deliver_all;
    int stored_upto;  // backlog messages the session stored before (0: none)
    int want_backlog;  // backlog messages that arrive
  };
  constexpr int kBacklog = 300;
  for (const auto& tc : std::vector<Case>{{true, 0, kBacklog}, {false, 0, 0}, {true, 100, kBacklog - 100}}) {
    SCOPED_TRACE("deliverAll=" + std::to_string(tc.deliver_all) + " stored=" + std::to_string(tc.stored_upto));
    auto a = MakeAgent([&](config::Config& c) { c.deliverAll = tc.deliver_all; });
    admin_->Publish(a->Subject("other"), "\"other\"");
    std::vector<uint64_t> backlog;
    for (int i = 0; i < kBacklog; ++i) backlog.push_back(admin_->Publish(a->Subject("s1"), std::to_string(i)));
    ASSERT_NE(backlog.back(), 0u);
    if (tc.stored_upto > 0) {
      ASSERT_TRUE(a->store().UpdateLastStreamSeq("s1", static_cast<int64_t>(backlog[tc.stored_upto - 1]),
                                                 std::chrono::system_clock::now()));
    }

    ASSERT_TRUE(a->manager().Subscribe("s1"));
    ASSERT_TRUE(a->WaitBound(*admin_, "s1")) << a->LogText();
    uint64_t after = admin_->Publish(a->Subject("s1"), "\"after\"");
    const size_t want = static_cast<size_t>(tc.want_backlog) + 1;
    ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") >= want; })) << a->PushedCount("s1");
    std::this_thread::sleep_for(300ms);
    auto pushed = a->PushedFor("s1");
    ASSERT_EQ(pushed.size(), want);
    for (int i = 0; i < tc.want_backlog; ++i) {
      EXPECT_EQ(pushed[i].msg.stream_seq, static_cast<int64_t>(backlog[kBacklog - tc.want_backlog + i]));
    }
    EXPECT_EQ(pushed.back().msg.stream_seq, static_cast<int64_t>(after));
  }
}

// Subscribed while the connection is still being made: the consumer made later
// starts at the subscription's time (less a margin for the server's clock), so what
// was published in between still arrives.
TEST_F(ConsumerTest, SubscribedBeforeTheConnectionStartsAtTheSubscriptionTime) {
  kiv::testing::NatsServer server;  // its own server: Subscribe must find no context
  ASSERT_TRUE(server.Start());
  JsAdmin admin(server.Url());
  Agent a(server.Url(), "st");
  ASSERT_TRUE(a.AddStreams(admin));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(a.manager().Subscribe("s1"));
  const auto after = std::chrono::system_clock::now();
  uint64_t between = admin.Publish(a.Subject("s1"), "\"between\"");
  ASSERT_NE(between, 0u);
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(WaitUntil([&] { return a.PushedCount("s1") == 1; }, 10s)) << a.LogText();
  EXPECT_EQ(a.PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(between));
  auto c = admin.Consumer(a.Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->deliver_policy, nats::DeliverPolicy::kByStartTime);
  auto ns = [](auto t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); };
  EXPECT_GE(c->opt_start_time_ns, ns(before - 6s));
  EXPECT_LE(c->opt_start_time_ns, ns(after - 4s));
}

TEST_F(ConsumerTest, ChangedAckWaitUpdatesTheConsumerAndKeepsItsPosition) {
  auto a = MakeAgent([](config::Config& c) { c.consumerAckWaitSeconds = 20; });
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  admin_->Publish(a->Subject("s1"), "1");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));
  a->manager().Unsubscribe("s1");
  uint64_t while_away = admin_->Publish(a->Subject("s1"), "2");

  a->cfg().Update([](config::Config& c) {
    c.consumerAckWaitSeconds = 60;
    c.pullBatchSize = 800;
  });
  a->ClearPushed();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; })) << a->LogText();
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(while_away));
  EXPECT_EQ(a->LogCount({"已更新消费者配置", "ackWait=1m0s", "maxAckPending=1600"}), 1) << a->LogText();
  auto c = admin_->Consumer(a->Stream(), durableName("s1"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ack_wait_ns, 60 * kSecond);
  EXPECT_EQ(c->max_ack_pending, 1600);
  EXPECT_EQ(c->filter, a->Subject("s1"));
}

TEST_F(ConsumerTest, SubscribingTwiceMakesOneTaskAndOneConsumer) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  // And at the same moment from several threads, for two more sessions (the pages of
  // a browser opening together).
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (!a->manager().Subscribe(i % 2 == 0 ? "s2" : "s3")) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(a->WaitBound(*admin_, s)) << s;
  std::this_thread::sleep_for(300ms);
  auto active = a->manager().ActiveSessions();
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, (std::vector<std::string>{"s1", "s2", "s3"}));
  for (const char* s : {"s1", "s2", "s3"}) {
    EXPECT_EQ(a->LogCount({"已订阅会话", std::string("session=") + s}), 1) << s;
  }
  admin_->Publish(a->Subject("s1"), "1");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->PushedCount("s1"), 1u);
}

TEST_F(ConsumerTest, UnsubscribeKeepsTheConsumerReportsOfflineAndIgnoresUnknownSessions) {
  auto a = MakeAgent();
  a->manager().Unsubscribe("never");
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  auto t0 = std::chrono::steady_clock::now();
  a->manager().Unsubscribe("s1");
  // The long poll is woken, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(a->manager().ActiveSessions().empty());
  EXPECT_TRUE(admin_->Consumer(a->Stream(), durableName("s1")).has_value());
  EXPECT_EQ(a->LogCount({"已取消订阅（保留消费者）", "session=s1"}), 1);
  ASSERT_TRUE(WaitUntil([&] { return !admin_->StreamPayloads(a->ActionsStream()).empty(); }));
  EXPECT_EQ(admin_->StreamPayloads(a->ActionsStream()),
            std::vector<std::string>{R"({"action":"offline","session":"s1"})"});
}

TEST_F(ConsumerTest, CloseStopsEverySessionAndRefusesLaterSubscriptions) {
  auto a = MakeAgent();
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(a->manager().Subscribe(s));
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(a->WaitBound(*admin_, s));
  auto t0 = std::chrono::steady_clock::now();
  a->manager().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(a->manager().ActiveSessions().empty());
  EXPECT_EQ(a->LogCount({"等待投递协程退出超时"}), 0);
  // Consumers stay, nothing is reported.
  for (const char* s : {"s1", "s2", "s3"}) EXPECT_TRUE(admin_->Consumer(a->Stream(), durableName(s)).has_value());
  EXPECT_TRUE(admin_->StreamPayloads(a->ActionsStream()).empty());
  EXPECT_FALSE(a->manager().Subscribe("s4"));
}

TEST_F(ConsumerTest, NoConnectionYetMeansTheBindIsRetried) {
  kiv::testing::NatsServer server;
  ASSERT_TRUE(server.Start());
  JsAdmin admin(server.Url());
  Agent a(server.Url(), "nc");
  ASSERT_TRUE(a.AddStreams(admin));
  ASSERT_TRUE(a.manager().Subscribe("s1"));  // never fails
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"订阅待重试", "session=s1", "NATS 未连接"}) == 1; }));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(a.WaitBound(admin, "s1", 6s)) << a.LogText();
}

// A session id with a "." could never bind (JetStream refuses the name), and ids
// that the replacement maps together must not share a consumer.
TEST_F(ConsumerTest, DottedAndLookAlikeSessionIdsGetTheirOwnConsumers) {
  auto a = MakeAgent();
  // The tail of the hashed name of "user/42" is a valid id too, and must not share it.
  const std::string hashed_tail = durableName("user/42").substr(std::string("kiv-session-").size());
  const std::vector<std::string> ids = {"user.42", "user_42", "user/42", "user 42x", hashed_tail};
  for (const auto& id : ids) {
    if (!ValidateSessionID(id)) continue;
    ASSERT_TRUE(a->manager().Subscribe(id));
  }
  const std::vector<std::string> valid = {"user.42", "user_42", "user/42", hashed_tail};
  for (const auto& id : valid) ASSERT_TRUE(a->WaitBound(*admin_, id)) << id << "\n" << a->LogText();
  for (const auto& id : valid) admin_->Publish(a->Subject(id), "\"for " + id + "\"");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : valid)
      if (a->PushedCount(id) != 1) return false;
    return true;
  })) << a->LogText();
  std::this_thread::sleep_for(300ms);
  for (const auto& id : valid) {
    auto p = a->PushedFor(id);
    ASSERT_EQ(p.size(), 1u) << id;
    EXPECT_EQ(p[0].msg.data, "\"for " + id + "\"");
    auto c = admin_->Consumer(a->Stream(), durableName(id));
    ASSERT_TRUE(c) << id;
    EXPECT_EQ(c->filter, a->Subject(id));
  }
}

TEST_F(ConsumerTest, ConsumerFilteringAnotherSubjectIsNotBound) {
  auto a = MakeAgent();
  ASSERT_TRUE(admin_->AddConsumer(a->Stream(), durableName("s1"), a->Subject("victim")));
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"订阅待重试", "session=s1", "拒绝绑定"}) == 1; }))
      << a->LogText();
  admin_->Publish(a->Subject("victim"), "\"secret\"");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a->PushedCount("s1"), 0u);
  auto stored = a->store().ListSince("s1", 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

// The refusal is not silent: the manager reports it for the session's pages, and a
// page that subscribes while the bind stays refused is refused as well. Once the
// clash is gone the retry binds and the session is served.
TEST_F(ConsumerTest, RefusedBindIsReportedAndRefusesLaterSubscribesUntilItBinds) {
  auto a = MakeAgent();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> failed;
  a->manager().SetOnSubscribeFailed([&](const std::string& session, const base::Error& err) {
    std::lock_guard lock(mu);
    failed.emplace_back(session, err.Text());
  });
  auto reports = [&] {
    std::lock_guard lock(mu);
    return failed;
  };
  ASSERT_TRUE(admin_->AddConsumer(a->Stream(), durableName("s1"), a->Subject("victim")));
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return !reports().empty(); })) << a->LogText();
  const std::string refusal = "消费者 " + durableName("s1") + " 的过滤主题 " + a->Subject("victim") + " 与会话主题 " +
                              a->Subject("s1") + " 不符，拒绝绑定";
  EXPECT_EQ(reports().front(), std::make_pair(std::string("s1"), refusal));

  auto again = a->manager().Subscribe("s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), refusal);

  ASSERT_TRUE(admin_->DeleteConsumer(a->Stream(), durableName("s1")));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1", 8s)) << a->LogText();
  EXPECT_TRUE(a->manager().Subscribe("s1"));
  admin_->Publish(a->Subject("s1"), "1");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ConsumerTest, RefusedSessionIdsNeverSubscribe) {
  auto a = MakeAgent();
  const std::vector<std::string> refused = {"",     "a b",   "a\tb", std::string("a\0b", 3), "*",  ">",
                                            "a.*",  "a.>",   "*.a",  ".a",                   "a.", "a..b",
                                            "a\nb", "a\x7f"};
  for (const auto& id : refused) {
    auto r = a->manager().Subscribe(id);
    ASSERT_FALSE(r) << "accepted: " << id;
    EXPECT_EQ(r.error().Code(), kCodeInvalidSession);
    EXPECT_TRUE(r.error().Text().starts_with("会话 ID 不合法：")) << r.error().Text();
  }
  EXPECT_TRUE(a->manager().ActiveSessions().empty());
}

// A hung server (its socket open, nothing answered) must not hold the callers: the
// hub tells pages "subscribed" and handles "unsubscribe" and pings through these.
// Once the server runs again the new sessions bind and receive what comes.
TEST(FrozenServerTest, SubscribeUnsubscribeAndActionsReturnPromptly) {
  kiv::testing::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  JsAdmin admin(server.Url());
  Agent a(server.Url(), "fz");
  ASSERT_TRUE(a.AddStreams(admin));
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(a.manager().Subscribe("bound"));
  ASSERT_TRUE(a.WaitBound(admin, "bound"));

  server.Freeze();
  auto took = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
  };
  for (const char* s : {"n1", "n2", "n3"}) {
    EXPECT_LT(took([&] { EXPECT_TRUE(a.manager().Subscribe(s)); }), 1s) << s;
  }
  // Two pages of one session at once.
  EXPECT_LT(took([&] {
              std::jthread other([&] { EXPECT_TRUE(a.manager().Subscribe("n4")); });
              EXPECT_TRUE(a.manager().Subscribe("n4"));
            }),
            1s);
  EXPECT_LT(took([&] { a.manager().Unsubscribe("bound"); }), 1s);
  EXPECT_LT(took([&] {
              for (int i = 0; i < 20; ++i) {
                a.manager().ReportAlive("p" + std::to_string(i));
                a.manager().ReportOffline("p" + std::to_string(i));
              }
            }),
            1s);
  server.Thaw();

  for (const char* s : {"n1", "n2", "n3", "n4"}) ASSERT_TRUE(a.WaitBound(admin, s, 15s)) << s << "\n" << a.LogText();
  uint64_t seq = admin.Publish(a.Subject("n1"), "\"after\"");
  ASSERT_TRUE(WaitUntil([&] { return a.PushedCount("n1") == 1; })) << a.LogText();
  EXPECT_EQ(a.PushedFor("n1")[0].msg.stream_seq, static_cast<int64_t>(seq));
  // The "offline" of the unsubscribed session still goes out.
  const std::string offline = R"({"action":"offline","session":"bound"})";
  EXPECT_TRUE(WaitUntil([&] {
    auto all = admin.StreamPayloads(a.ActionsStream());
    return std::find(all.begin(), all.end(), offline) != all.end();
  }, 15s)) << a.LogText();
}

// The address space just above what the process maps now.
std::optional<rlim_t> MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// A session costs no thread of its own: with an address-space limit that leaves no
// room for a thread's stack, subscribing still succeeds and the session binds.
// Thread stacks are mapped memory, so a tight address-space limit refuses a thread
// (a limit on processes does not bind root).
TEST_F(ConsumerTest, SessionSubscribesWhereNoThreadCouldStart) {
  auto a = MakeAgent();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  auto mapped = MappedBytes();
  ASSERT_TRUE(mapped);
  rlimit tight = old;
  tight.rlim_cur = *mapped + (2 << 20);  // less than a thread's stack
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  base::Result<void> r;
  bool thread_refused = false;
  {
    struct Restore {
      rlimit limit;
      ~Restore() { setrlimit(RLIMIT_AS, &limit); }
    } restore{old};
    // The limit does refuse a thread here.
    try {
      std::thread([] {}).join();
    } catch (const std::system_error&) {
      thread_refused = true;
    }
    r = a->manager().Subscribe("s1");
  }
  ASSERT_TRUE(thread_refused);

  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(a->manager().ActiveSessions(), std::vector<std::string>{"s1"});
  EXPECT_EQ(a->LogCount({"启动会话任务失败"}), 0) << a->LogText();
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
}

// Threads of this process, from /proc.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Sessions share the manager's threads: binding many and delivering to each adds
// none, and every session still gets its own message.
TEST_F(ConsumerTest, ThreadCountDoesNotGrowWithTheSessions) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("first"));
  ASSERT_TRUE(a->WaitBound(*admin_, "first"));
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  constexpr int kSessions = 60;
  for (int i = 0; i < kSessions; ++i) ASSERT_TRUE(a->manager().Subscribe("t" + std::to_string(i)));
  for (int i = 0; i < kSessions; ++i) ASSERT_TRUE(a->WaitBound(*admin_, "t" + std::to_string(i)));
  for (int i = 0; i < kSessions; ++i) admin_->Publish(a->Subject("t" + std::to_string(i)), "m" + std::to_string(i));
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_TRUE(WaitUntil([&] { return a->PushedCount(id) == 1; })) << id;
    EXPECT_EQ(a->PushedFor(id).front().msg.data, "m" + std::to_string(i));
  }
  // The actions publisher may have started meanwhile; nothing per session.
  EXPECT_LE(ThreadCount(), before + 1);
}

TEST_F(ConsumerTest, MaxAckPendingIsTwiceTheBatchButAtLeastAThousand) {
  struct Case {
    int batch;
    int64_t want;
  };
  for (const auto& tc : std::vector<Case>{{0, 1000}, {300, 1000}, {500, 1000}, {800, 1600}}) {
    Agent a(suite_server->Url(), NextPrefix(), [&](config::Config& c) { c.pullBatchSize = tc.batch; });
    EXPECT_EQ(ManagerTestPeer::MaxAckPending(a.manager()), tc.want) << tc.batch;
  }
}

}  // namespace
}  // namespace kiv::natsclient::test
