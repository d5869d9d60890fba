// Fetch, store, acknowledge and hand-over against a real nats-server.
#include <algorithm>
#include <numeric>

#include "harness.h"

namespace kiv::natsclient::test {
namespace {

// Each test gets a fresh admin connection, but the server and its streams are shared, so isolation
// comes from the new prefix MakeAgent takes for each agent.
class PipelineTest : public ServerSuite {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<JsAdmin>(suite_server->Url());
    ASSERT_TRUE(admin_->ok());
  }
  std::unique_ptr<Agent> MakeAgent(const std::function<void(config::Config&)>& tweak = nullptr) {
    auto a = std::make_unique<Agent>(suite_server->Url(), NextPrefix(), tweak);
    // The streams must exist before a test subscribes, as the agent does not create them. EXPECT
    // is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(a->AddStreams(*admin_));
    EXPECT_TRUE(a->Connect());
    return a;
  }
  // Makes the session's next consumer start right after the stream's current end,
  // so that messages published before Subscribe are fetched in one go.
  void StartAfterCurrentEnd(Agent& a, const std::string& session) {
    uint64_t last = admin_->StreamLastSeq(a.Stream());
    // An empty stream has no sequence to record, so a filler makes one. It goes to another
    // session's subject, which keeps it out of the tested session. On a new stream the filler gets
    // 1, and the session's consumer then starts at 2.
    if (last == 0) last = admin_->Publish(a.Subject("zz-filler"), "x");
    // Must come before Subscribe, which is where the recorded position is used. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(a.store().UpdateLastStreamSeq(session, static_cast<int64_t>(last), std::chrono::system_clock::now()));
  }
  std::unique_ptr<JsAdmin> admin_;
};

TEST_F(PipelineTest, PublishedMessagesAreStoredAckedAndHandedOverInOrderOnce) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));

  std::vector<uint64_t> seqs;
  for (int i = 0; i < 20; ++i) seqs.push_back(admin_->Publish(a->Subject("s1"), "{\"n\":" + std::to_string(i) + "}"));
  // Uses >= so that a duplicate does not make the wait itself time out; the exact count after the
  // pause below is what catches it.
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") >= 20; })) << a->LogText();
  // Nothing more arrives later: each message is handed over once.
  std::this_thread::sleep_for(300ms);
  auto pushed = a->PushedFor("s1");
  ASSERT_EQ(pushed.size(), 20u);
  for (size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(pushed[i].msg.stream_seq, static_cast<int64_t>(seqs[i]));
    EXPECT_EQ(pushed[i].msg.data, "{\"n\":" + std::to_string(i) + "}");
    EXPECT_TRUE(pushed[i].msg.is_json);
    EXPECT_EQ(pushed[i].msg.subject, a->Subject("s1"));
    EXPECT_EQ(pushed[i].msg.status, "received");
    // Row ids must rise along with the stream sequences, so reading by id gives the publishing
    // order.
    if (i > 0) {
      EXPECT_GT(pushed[i].msg.id, pushed[i - 1].msg.id);
    }
  }
  auto stored = a->store().ListSince("s1", 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 20u);
  // Polled, because the acknowledgements may reach the server later than the hand-over reaches the
  // test.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(a->Stream(), durableName("s1"));
    return c && c->num_ack_pending == 0 && c->num_pending == 0;
  }));
}

TEST_F(PipelineTest, ABoundSessionKeepsReceivingAcrossAServerRestart) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  admin_->Publish(a->Subject("s1"), "1");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }));

  // The test's connection is closed before the restart and made anew afterwards, so only the
  // agent's client has to reconnect by itself.
  admin_.reset();
  ASSERT_TRUE(suite_server->Restart()) << suite_server->LogText();
  // Waits for the agent before publishing. The session is not subscribed again: the existing task
  // has to resume pulling on its own.
  ASSERT_TRUE(WaitUntil([&] { return a->client().Status() == StatusConnected; }, 15s));
  admin_ = std::make_unique<JsAdmin>(suite_server->Url());
  ASSERT_TRUE(admin_->ok());
  uint64_t seq = admin_->Publish(a->Subject("s1"), "2");
  ASSERT_NE(seq, 0u);
  // Exactly 2 also means that message 1, handed over before the restart, is not handed over again.
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 2; }, 15s)) << a->LogText();
  EXPECT_EQ(a->PushedFor("s1")[1].msg.stream_seq, static_cast<int64_t>(seq));
}

TEST_F(PipelineTest, NonJsonPayloadIsStoredAsText) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  admin_->Publish(a->Subject("s1"), "plain <text>");
  // An empty payload is an ordinary message and counts as text, not JSON. The invalid marker has
  // an empty body too, but is told apart by its header.
  admin_->Publish(a->Subject("s1"), "");
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 2; }));
  auto pushed = a->PushedFor("s1");
  EXPECT_EQ(pushed[0].msg.data, "plain <text>");
  EXPECT_FALSE(pushed[0].msg.is_json);
  EXPECT_EQ(pushed[1].msg.data, "");
  EXPECT_FALSE(pushed[1].msg.is_json);
}

TEST_F(PipelineTest, StoreFailureIsNegativelyAcknowledgedAndRedeliveredUntilStored) {
  // With a window of 0 each message is stored alone, hence "count=1" in the log lines awaited
  // below.
  auto a = MakeAgent([](config::Config& c) { c.dbFlushIntervalMs = 0; });
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  // Installed after the session is bound, from a second connection: each insert into messages now
  // aborts, while the rest of the database keeps working.
  ASSERT_TRUE(ExecSql(a->DbPath(),
                      "CREATE TRIGGER fail_insert BEFORE INSERT ON messages "
                      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));

  uint64_t seq = admin_->Publish(a->Subject("s1"), "{\"k\":1}");
  // Delivery 1 fails and is redelivered after 1 s, delivery 2 after 2 s.
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"消息入库失败，整批 Nak 等待重投", "count=1"}) >= 2; }, 8s))
      << a->LogText();
  EXPECT_EQ(a->PushedCount("s1"), 0u);
  // The failures come at about 0 s and 1 s, and the second asks for a 2 s delay. Dropping the
  // trigger within that gap lets delivery 3 succeed; dropping it later would only move success to
  // delivery 4, another 4 s on.
  ASSERT_TRUE(ExecSql(a->DbPath(), "DROP TRIGGER fail_insert;"));

  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }, 10s)) << a->LogText();
  std::this_thread::sleep_for(300ms);
  auto pushed = a->PushedFor("s1");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].msg.stream_seq, static_cast<int64_t>(seq));
  // A successful store must also end in an acknowledgement, or the server would go on redelivering
  // the message.
  EXPECT_TRUE(WaitUntil([&] {
    auto c2 = admin_->Consumer(a->Stream(), durableName("s1"));
    return c2 && c2->num_ack_pending == 0;
  }));
}

TEST(NakDelayTest, GrowsWithTheDeliveryCountUpToThirtySeconds) {
  // The delay doubles from 1 s: deliveries 1 to 5 give 1, 2, 4, 8 and 16. The sixth would be 32
  // and is cut to 30. A count of 0 is treated like 1, and 50 checks that a large count stays at
  // the cap instead of overflowing.
  const std::vector<std::pair<uint64_t, int>> cases = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {50, 30}};
  for (const auto& [delivered, seconds] : cases) {
    EXPECT_EQ(ManagerTestPeer::NakDelay(delivered), std::chrono::seconds(seconds)) << delivered;
  }
}

TEST_F(PipelineTest, AlreadyStoredMessageIsAcknowledgedButNotHandedOver) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  a->manager().Unsubscribe("s1");  // the consumer stays, with its position
  // Published while nobody is pulling, so it waits on the server until the second Subscribe and
  // the row can be put in the store first.
  uint64_t seq = admin_->Publish(a->Subject("s1"), "{\"dup\":true}");
  // The store already holds this (session, stream sequence), as after a crash
  // between commit and acknowledgement.
  store::IncomingMessage in{a->Subject("s1"), static_cast<int64_t>(seq), "{\"dup\":true}", true};
  ASSERT_TRUE(a->store().InsertMessages("s1", std::span(&in, 1), std::chrono::system_clock::now()));

  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->LogCount({"去重跳过已入库消息", "duplicates=1"}) == 1; })) << a->LogText();
  ASSERT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(a->Stream(), durableName("s1"));
    // Both parts are needed: the delivered sequence shows that the message was fetched, and zero
    // outstanding shows that it was acknowledged, not merely still waiting.
    return c && c->delivered_stream_seq == seq && c->num_ack_pending == 0;
  }));
  EXPECT_EQ(a->PushedCount("s1"), 0u);
  // A group with nothing new in it is still acknowledged and logged, with count=0.
  EXPECT_EQ(a->LogCount({"消息已入库并 ack", "count=0", "duplicates=1"}), 1);
}

TEST_F(PipelineTest, InvalidMarkerRetiresTheSessionAfterStoringWhatCameBefore) {
  // The 500 ms window, with all four messages published before Subscribe, lets m1, m2, the marker
  // and m3 arrive together, so the marker falls in the middle of a fetch.
  auto a = MakeAgent([](config::Config& c) { c.dbFlushIntervalMs = 500; });
  StartAfterCurrentEnd(*a, "s1");
  uint64_t m1 = admin_->Publish(a->Subject("s1"), "\"m1\"");
  uint64_t m2 = admin_->Publish(a->Subject("s1"), "\"m2\"");
  uint64_t marker = admin_->Publish(a->Subject("s1"), "", {{"X-KIV-Event", "invalid"}});
  uint64_t m3 = admin_->Publish(a->Subject("s1"), "\"m3\"");
  ASSERT_TRUE(m1 && m2 && marker && m3);

  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->Invalid().size() == 1; })) << a->LogText();

  auto pushed = a->PushedFor("s1");
  // m3 may already have been fetched along with the marker, but it must be neither stored nor
  // handed over.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].msg.stream_seq, static_cast<int64_t>(m1));
  EXPECT_EQ(pushed[1].msg.stream_seq, static_cast<int64_t>(m2));
  EXPECT_EQ(a->GroupSizes(), std::vector<size_t>{2});
  auto stored = a->store().ListSince("s1", 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  auto last = a->store().LastStreamSeq("s1");
  ASSERT_TRUE(last);
  // The position moves past the marker although the marker is not stored as a message. With the
  // filler at 1, m1 and m2 get 2 and 3, the marker 4 and m3 5. A position left at 3 would make the
  // next subscription meet the marker again and retire the session once more.
  EXPECT_EQ(*last, static_cast<int64_t>(marker));
  EXPECT_FALSE(admin_->Consumer(a->Stream(), durableName("s1")).has_value());
  EXPECT_TRUE(a->manager().ActiveSessions().empty());
  ASSERT_TRUE(WaitUntil([&] { return !admin_->StreamPayloads(a->ActionsStream()).empty(); }));
  EXPECT_EQ(admin_->StreamPayloads(a->ActionsStream()),
            std::vector<std::string>{R"({"action":"offline","session":"s1"})"});
  // Leaves time for a second invalid hand-off, which would make the list longer than one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a->Invalid(), std::vector<std::string>{"s1"});

  // A later subscription starts after the marker: m3 comes through the new consumer.
  a->ClearPushed();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; })) << a->LogText();
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(m3));
}

TEST_F(PipelineTest, OnlyTheExactHeaderNameAndValueMarkASessionInvalid) {
  auto a = MakeAgent();
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  // Each entry differs in one respect: header case, value case, header case again, and extra
  // characters after the value. All four must pass as ordinary messages and leave the session
  // active.
  const std::vector<std::pair<std::string, std::string>> near_misses = {
      {"x-kiv-event", "invalid"}, {"X-KIV-Event", "Invalid"}, {"X-Kiv-Event", "invalid"}, {"X-KIV-Event", "invalidated"}};
  for (const auto& h : near_misses) admin_->Publish(a->Subject("s1"), "{}", {h});
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == near_misses.size(); })) << a->LogText();
  EXPECT_TRUE(a->Invalid().empty());
  EXPECT_EQ(a->manager().ActiveSessions(), std::vector<std::string>{"s1"});
}

struct GroupCase {
  int window_ms;
  int flush_max;
  int published;
  std::vector<size_t> groups;  // sizes of onMessages calls
  int single_calls;            // onMessage calls
};

class GroupingTest : public PipelineTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupingTest, MessagesWaitingAtOnceAreStoredInGroups) {
  const GroupCase& tc = GetParam();
  auto a = MakeAgent([&](config::Config& c) {
    c.dbFlushIntervalMs = tc.window_ms;
    c.dbFlushMax = tc.flush_max;
  });
  // The backlog has to exist before Subscribe; messages trickling in would split the groups by
  // timing and make the expected sizes unstable.
  StartAfterCurrentEnd(*a, "s1");
  for (int i = 0; i < tc.published; ++i) ASSERT_NE(admin_->Publish(a->Subject("s1"), std::to_string(i)), 0u);

  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == static_cast<size_t>(tc.published); }, 20s))
      << a->LogText();
  std::this_thread::sleep_for(200ms);
  // With a limit of 200, 450 waiting messages split into 200, 200 and 50, all through the group
  // callback. With window 0, three messages give three single calls and no group.
  EXPECT_EQ(a->GroupSizes(), tc.groups);
  EXPECT_EQ(a->OneCalls(), tc.single_calls);
  auto pushed = a->PushedFor("s1");
  // Order must hold across group borders too, not just inside a group.
  for (int i = 0; i < tc.published; ++i) EXPECT_EQ(pushed[i].msg.data, std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(Windows, GroupingTest,
                         ::testing::Values(GroupCase{0, 200, 3, {}, 3},  // window 0: one transaction each
                                           GroupCase{500, 200, 450, {200, 200, 50}, 0}),
                         [](const ::testing::TestParamInfo<GroupCase>& info) {
                           // The name is built from the window alone, and gtest needs unique
                           // names, so a new case with the same window would need more in its
                           // name.
                           return "window" + std::to_string(info.param.window_ms) + "ms";
                         });

TEST_F(PipelineTest, LargeMessagesArePulledAFewMegabytesAtATime) {
  auto a = MakeAgent([](config::Config& c) { c.dbFlushIntervalMs = 500; });
  StartAfterCurrentEnd(*a, "s1");
  // 80 messages of 256 KiB make 20 MiB, which needs at least five pulls of 4 MiB.
  const int published = 80;
  for (int i = 0; i < published; ++i) {
    // Each payload is one repeated letter chosen by its index, so the first byte is enough to
    // check the order below: message 0 is all "a", message 27 all "b".
    std::string data(256 * 1024, 'a' + static_cast<char>(i % 26));
    ASSERT_NE(admin_->Publish(a->Subject("s1"), data), 0u);
  }
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == static_cast<size_t>(published); }, 30s))
      << a->LogText();
  // 4 MiB of 256 KiB messages: 16 per pull, where the configured batch would take all.
  size_t total = 0;
  for (size_t n : a->GroupSizes()) {
    EXPECT_LE(n, 16u);
    total += n;
  }
  // A message stored alone goes through the single callback and is missing from GroupSizes, so
  // both counts are added.
  EXPECT_EQ(total + static_cast<size_t>(a->OneCalls()), static_cast<size_t>(published));
  auto pushed = a->PushedFor("s1");
  for (int i = 0; i < published; ++i) EXPECT_EQ(pushed[i].msg.data[0], 'a' + static_cast<char>(i % 26));
}

TEST_F(PipelineTest, StoppingWhileAGroupIsCollectedStoresNothingOfIt) {
  auto a = MakeAgent([](config::Config& c) {
    // The window is long enough for the test to see the message outstanding and unsubscribe before
    // the group closes. The 1 s ack wait keeps the later redelivery quick.
    c.dbFlushIntervalMs = 3000;
    c.consumerAckWaitSeconds = 1;
  });
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));
  uint64_t seq = admin_->Publish(a->Subject("s1"), "\"late\"");
  // Fetched (outstanding on the consumer) but still inside its 3-second window.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = admin_->Consumer(a->Stream(), durableName("s1"));
    return c && c->num_ack_pending == 1;
  }));
  a->manager().Unsubscribe("s1");
  auto stored = a->store().ListSince("s1", 0, 0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  EXPECT_EQ(a->PushedCount("s1"), 0u);

  // Unacknowledged, it comes again after the consumer's ack wait and is stored once.
  a->cfg().Update([](config::Config& c) { c.dbFlushIntervalMs = 0; });
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") == 1; }, 10s)) << a->LogText();
  // The same stream sequence shows that this is the earlier message redelivered, not a new one.
  EXPECT_EQ(a->PushedFor("s1")[0].msg.stream_seq, static_cast<int64_t>(seq));
}

// One message published to an idle, long-polling session must not wait for a batch
// to fill or for pullMaxWaitSeconds: it is committed and handed over within the
// grouping window plus a few milliseconds.
class LatencyTest : public PipelineTest, public ::testing::WithParamInterface<int> {};

TEST_P(LatencyTest, OneMessageOnAnIdleSessionArrivesWithinTheWindow) {
  const int window_ms = GetParam();
  auto a = MakeAgent([&](config::Config& c) {
    c.dbFlushIntervalMs = window_ms;
    // A long poll and a large batch make a wrong wait obvious: a pull that held one message until
    // 200 had come would take about 10 s, far beyond either bound.
    c.pullMaxWaitSeconds = 10;
    c.pullBatchSize = 200;
  });
  ASSERT_TRUE(a->manager().Subscribe("s1"));
  ASSERT_TRUE(a->WaitBound(*admin_, "s1"));

  std::vector<double> samples;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);  // idle: the long poll is waiting on the server
    size_t before = a->PushedCount("s1");
    // Taken before the publish, so a sample includes the round trip to the server as well as the
    // window and the commit.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NE(admin_->Publish(a->Subject("s1"), "{\"i\":" + std::to_string(i) + "}"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return a->PushedCount("s1") > before; }, 15s));
    // Uses the time recorded inside the hand-off callback, so the 10 ms polling of WaitUntil does
    // not add to the sample.
    auto at = a->PushedFor("s1").back().at;
    samples.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // The third of five sorted samples, so one or two slow messages do not move it; they are held to
  // the looser bound on the maximum.
  double median = samples[samples.size() / 2];
  double worst = samples.back();
  std::printf("latency window=%dms: median %.1f ms, max %.1f ms over %zu messages\n", window_ms, median, worst,
              samples.size());
  // A pull for a whole batch would take pullMaxWaitSeconds (10 s). On a quiet machine
  // the typical message lands within a few milliseconds of the window (printed above);
  // the bounds leave room for a CI machine busy with parallel tests, and still fail
  // by far for a pull that waits out its expiry.
  EXPECT_LE(median, window_ms + 50.0);
  // For a 20 ms window the limits are 70 ms for the median and 1020 ms for the slowest.
  EXPECT_LE(worst, window_ms + 1000.0);
}

// 0 covers storing without grouping; 20 and 200 check that the delay follows the configured
// window.
INSTANTIATE_TEST_SUITE_P(Windows, LatencyTest, ::testing::Values(0, 20, 200));

}  // namespace
}  // namespace kiv::natsclient::test
