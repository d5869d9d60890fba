// Re-push of stored, unacknowledged messages, and the action reports.
#include "harness.h"

namespace kiv::natsclient::test {
namespace {

// The fixture below stores and acknowledges its rows at this instant, so a second count in its
// schedules is also the age of the rows.
const base::TimePoint kT0 = base::FromMillis(1'700'000'000'000);

// Redelivery needs no server: the scan reads the store and hands rows to the hub.
// Sessions are subscribed without a connection (their tasks just wait to bind).
class RedeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent gets the same clock object, so a later Set moves the agent's time as well. That
    // lets a schedule of 100 seconds run without waiting for it.
    clock_ = std::make_shared<base::FakeClock>(kT0);
    agent_ = std::make_unique<Agent>("nats://127.0.0.1:1", "r", nullptr, clock_);
  }
  // Stores `n` messages for the session at time `at`; returns their ids.
  std::vector<int64_t> Store(const std::string& session, int n, base::TimePoint at) {
    std::vector<store::IncomingMessage> in;
    // Braced initialisers are evaluated left to right, so the payload is built after the
    // increment: the first row carries sequence 1 and payload "1".
    for (int i = 0; i < n; ++i) in.push_back({"r.s." + session, ++seq_, std::to_string(seq_), false});
    auto r = agent_->store().InsertMessages(session, in, at);
    EXPECT_TRUE(r);
    std::vector<int64_t> ids;
    for (const auto& m : r->messages) ids.push_back(m.id);
    return ids;
  }
  // The span views the parameter itself, one element long. ASSERT_TRUE returns from the function
  // it stands in, so the helper has to return void, and a failure here does not end the calling
  // test.
  void Acknowledge(const std::string& session, int64_t id) {
    ASSERT_TRUE(agent_->store().MarkDeliveredBatch(session, std::span(&id, 1), kT0));
  }
  // Runs one scan per second from `from` to `to` seconds after kT0 and returns the
  // seconds at which `id` was handed out.
  std::vector<int> Schedule(int64_t id, int from, int to, std::chrono::milliseconds ack_wait = 2s) {
    // Both ends are included, so from 5 to 5 is exactly one scan. Time only moves between scans,
    // which makes the result exact to the second.
    std::vector<int> at;
    for (int t = from; t <= to; ++t) {
      clock_->Set(kT0 + std::chrono::seconds(t));
      // Pushes add up over the scans, so a hand-out shows as a count higher than the one taken
      // just before the scan.
      size_t before = Handed(id);
      ManagerTestPeer::Redeliver(agent_->manager(), ack_wait);
      if (Handed(id) > before) at.push_back(t);
    }
    return at;
  }
  // Looks only at what was pushed for "s1"; an id of another session would count as 0 here and
  // give an empty schedule.
  size_t Handed(int64_t id) {
    size_t n = 0;
    for (const auto& p : agent_->PushedFor("s1")) n += p.msg.id == id;
    return n;
  }

  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Agent> agent_;
  // Runs on over all sessions of a test, so with one row in s1 and then one in s2, the row of s2
  // has sequence 2.
  int64_t seq_ = 0;
};

TEST_F(RedeliveryTest, BelowTheWatermarkBacksOffTwoFourEightSixteenThenThirtyTwo) {
  auto ids = Store("s1", 2, kT0);
  Acknowledge("s1", ids[1]);  // a page acknowledged a later message, not this one
  ASSERT_TRUE(agent_->manager().Subscribe("s1"));
  // The row is 5 s old at the first scan, past the ack wait of 2 s, and goes out at once. The gaps
  // after that are 2, 4, 8, 16, 32 and again 32 seconds, so 32 is the ceiling.
  EXPECT_EQ(Schedule(ids[0], 5, 100), (std::vector<int>{5, 7, 11, 19, 35, 67, 99}));
  EXPECT_EQ(Handed(ids[1]), 0u);
  // Seven hand-outs of one row each, so at least seven lines with count=1.
  EXPECT_GE(agent_->LogCount({"ack 超时，重推消息", "session=s1", "count=1"}), 7);
}

TEST_F(RedeliveryTest, AboveTheWatermarkWaitsSixtySecondsWhateverTheAckWait) {
  auto ids = Store("s1", 1, kT0);
  ASSERT_TRUE(agent_->manager().Subscribe("s1"));
  // Nothing is acknowledged, so the row is not below any watermark and the ack wait of 1 ms plays
  // no part: it first goes out at 60 s. The first back-off step of 2 s then gives 62; the next, 4
  // s later, would be 66, beyond the last scan at 64.
  EXPECT_EQ(Schedule(ids[0], 1, 64, 1ms), (std::vector<int>{60, 62}));
}

TEST_F(RedeliveryTest, AcknowledgedRowsLeaveTheScanAndTheirBackoffIsPruned) {
  auto ids = Store("s1", 3, kT0);
  // Acknowledging the last of three puts the first two below the watermark, so both go out in the
  // scan at 5 s and both get a back-off state.
  Acknowledge("s1", ids[2]);
  ASSERT_TRUE(agent_->manager().Subscribe("s1"));
  EXPECT_EQ(Schedule(ids[0], 5, 5), std::vector<int>{5});
  EXPECT_EQ(ManagerTestPeer::BackoffStates(agent_->manager()), 2u);
  Acknowledge("s1", ids[0]);
  // Unacknowledged, this row would have been due again at 7, 11 and 19 s, so the range covers
  // several missed hand-outs. The one state left afterwards belongs to ids[1].
  EXPECT_EQ(Schedule(ids[0], 6, 30), std::vector<int>{});
  EXPECT_EQ(ManagerTestPeer::BackoffStates(agent_->manager()), 1u);
}

TEST_F(RedeliveryTest, ALargeBacklogIsPagedAThousandRowsPerTick) {
  auto ids = Store("s1", 2500, kT0);
  ASSERT_TRUE(agent_->manager().Subscribe("s1"));
  // With nothing acknowledged the rows wait 60 s, so at 61 s the whole backlog is due and only the
  // page size limits a tick.
  clock_->Set(kT0 + 61s);
  struct Tick {
    size_t handed;
    int64_t first_id, last_id, cursor_after;
  };
  // The cursor holds the last id of a full page, and the next tick goes on behind it. The third
  // page has only 500 of 1000 rows, which ends the pass and puts the cursor back to 0.
  const std::vector<Tick> ticks = {
      {1000, ids[0], ids[999], ids[999]},
      {1000, ids[1000], ids[1999], ids[1999]},
      {500, ids[2000], ids[2499], 0},
  };
  for (const auto& tick : ticks) {
    // Cleared each time so that the counts and the ids at both ends belong to one tick. The rows
    // of a tick must also reach the hub as a single group, which GroupSizes checks.
    agent_->ClearPushed();
    ManagerTestPeer::Redeliver(agent_->manager(), 2s);
    auto pushed = agent_->PushedFor("s1");
    ASSERT_EQ(pushed.size(), tick.handed);
    EXPECT_EQ(agent_->GroupSizes(), std::vector<size_t>{tick.handed});
    EXPECT_EQ(pushed.front().msg.id, tick.first_id);
    EXPECT_EQ(pushed.back().msg.id, tick.last_id);
    EXPECT_EQ(ManagerTestPeer::Cursor(agent_->manager()), tick.cursor_after);
  }
  // The pass ended: only the last page's rows keep a back-off state.
  EXPECT_EQ(ManagerTestPeer::BackoffStates(agent_->manager()), 500u);
}

TEST_F(RedeliveryTest, SessionsNotSubscribedHereAreSkippedWithoutBackoff) {
  auto ids = Store("s9", 1, kT0);
  clock_->Set(kT0 + 61s);
  ManagerTestPeer::Redeliver(agent_->manager(), 2s);
  EXPECT_EQ(agent_->PushedCount("s9"), 0u);
  EXPECT_EQ(agent_->LogCount({"跳过重推（本代理无该会话订阅）", "session=s9", "count=1"}), 1);
  EXPECT_EQ(ManagerTestPeer::BackoffStates(agent_->manager()), 0u);
  // Handed out at the first scan after a page subscribes the session.
  ASSERT_TRUE(agent_->manager().Subscribe("s9"));
  // The clock has not moved since the skipped scan. Had that scan taken a back-off step, the row
  // would have to wait 2 s and this scan would hand out nothing.
  ManagerTestPeer::Redeliver(agent_->manager(), 2s);
  EXPECT_EQ(agent_->PushedCount("s9"), 1u);
}

TEST_F(RedeliveryTest, OnlySessionsWithAnOpenPageAreRepushed) {
  std::vector<std::string> online;
  // The callback captures the list by reference, so the assignments to `online` further down take
  // effect at the next scan without registering it again.
  agent_->manager().SetOnlineSessions([&] { return online; });
  auto s1 = Store("s1", 1, kT0);
  auto s2 = Store("s2", 1, kT0);
  ASSERT_TRUE(agent_->manager().Subscribe("s1"));
  ASSERT_TRUE(agent_->manager().Subscribe("s2"));
  clock_->Set(kT0 + 61s);
  ManagerTestPeer::Redeliver(agent_->manager(), 2s);
  EXPECT_EQ(agent_->PushedCount("s1") + agent_->PushedCount("s2"), 0u);
  // A session without a page takes no back-off step: its first page is served at once.
  EXPECT_EQ(ManagerTestPeer::BackoffStates(agent_->manager()), 0u);

  // The clock stays at 61 s from here on. Each session is therefore served in the first scan that
  // finds its page open, which shows that the earlier scans cost it no delay.
  online = {"s2"};
  ManagerTestPeer::Redeliver(agent_->manager(), 2s);
  EXPECT_EQ(agent_->PushedCount("s1"), 0u);
  ASSERT_EQ(agent_->PushedCount("s2"), 1u);
  EXPECT_EQ(agent_->PushedFor("s2")[0].msg.id, s2[0]);
  EXPECT_EQ(agent_->PushedFor("s2")[0].msg.data, std::to_string(2));

  online = {"s1", "s2"};
  // The row of s2 went out in the previous scan and is now backing off, so only s1 is checked.
  ManagerTestPeer::Redeliver(agent_->manager(), 2s);
  ASSERT_EQ(agent_->PushedCount("s1"), 1u);
  EXPECT_EQ(agent_->PushedFor("s1")[0].msg.id, s1[0]);
}

// Uses the real clock and the real task loop, so the times below are waits with some slack instead
// of exact seconds.
TEST(RedeliveryTaskTest, TheOnceASecondTaskHandsOutAfterTheAckWaitAndStopsOnCancel) {
  Agent a("nats://127.0.0.1:1", "rt", [](config::Config& c) { c.ackWaitSeconds = 1; });
  auto now = std::chrono::system_clock::now();
  std::vector<store::IncomingMessage> in = {{"rt.s.s1", 1, "1", false}, {"rt.s.s1", 2, "2", false}};
  auto r = a.store().InsertMessages("s1", in, now);
  ASSERT_TRUE(r);
  int64_t later = r->messages[1].id;
  // Puts the first message below the watermark, where the ack wait of 1 s applies. Without it the
  // row would wait 60 s and the 4 s limit below would fail.
  ASSERT_TRUE(a.store().MarkDeliveredBatch("s1", std::span(&later, 1), now));
  ASSERT_TRUE(a.manager().Subscribe("s1"));

  std::stop_source stop;
  std::atomic<bool> returned{false};
  // The call runs on a thread of its own, and the flag is set only after it has returned, which is
  // how the end of the test sees that the cancellation worked.
  std::jthread task([&] {
    a.manager().StartRedelivery(stop.get_token());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return a.PushedCount("s1") == 1; }, 4s));
  EXPECT_EQ(a.PushedFor("s1")[0].msg.id, r->messages[0].id);
  // Backing off: 2 s pass before the next hand-out.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.PushedCount("s1"), 1u);
  // About 1.2 s of the 2 s back-off have passed, so the second hand-out is due in under a second
  // plus one tick; 3 s leaves room.
  ASSERT_TRUE(WaitUntil([&] { return a.PushedCount("s1") == 2; }, 3s));
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 1s));
}

// Reports go through a real server here, and JsAdmin reads back what the actions stream has
// stored.
class ActionsTest : public ServerSuite {};

TEST_F(ActionsTest, AliveAndOfflineArePublishedAsCompactJson) {
  JsAdmin admin(suite_server->Url());
  Agent a(suite_server->Url(), NextPrefix());
  ASSERT_TRUE(a.AddStreams(admin));
  ASSERT_TRUE(a.Connect());
  a.manager().ReportAlive("s1");
  a.manager().ReportOffline("s1");
  a.manager().ReportAlive("a<b>&\"c\"");
  // Published in order by the manager's own thread.
  ASSERT_TRUE(WaitUntil([&] { return admin.StreamPayloads(a.ActionsStream()).size() >= 3; }));
  EXPECT_EQ(admin.StreamPayloads(a.ActionsStream()),
            (std::vector<std::string>{R"({"action":"alive","session":"s1"})", R"({"action":"offline","session":"s1"})",
                                      R"({"action":"alive","session":"a\u003cb\u003e\u0026\"c\""})"}));
  // Two of the three reports are "alive". The log is waited for separately, as a payload can be in
  // the stream before its line is in the log.
  EXPECT_TRUE(WaitUntil([&] { return a.LogCount({"已发布动作消息", "action=alive"}) == 2; })) << a.LogText();
}

// A page's ping flood must not become an action flood: one "alive" per session per
// second, but an "offline" in between lets the next "alive" through at once.
TEST_F(ActionsTest, AliveGoesOutAtMostOncePerSessionPerSecond) {
  JsAdmin admin(suite_server->Url());
  Agent a(suite_server->Url(), NextPrefix());
  ASSERT_TRUE(a.AddStreams(admin));
  ASSERT_TRUE(a.Connect());
  auto alive = [](const std::string& s) { return R"({"action":"alive","session":")" + s + R"("})"; };
  auto offline = [](const std::string& s) { return R"({"action":"offline","session":")" + s + R"("})"; };

  // Taken before the first report, so the time measured from it is never shorter than the time
  // since any "alive" was let through.
  const auto t0 = std::chrono::steady_clock::now();
  // Alternating the sessions shows that the limit is kept for each one: of 400 calls two go out,
  // one for s1 and one for s2.
  for (int i = 0; i < 200; ++i) {
    a.manager().ReportAlive("s1");
    a.manager().ReportAlive("s2");
  }
  std::vector<std::string> want = {alive("s1"), alive("s2")};
  ASSERT_TRUE(WaitUntil([&] { return admin.StreamPayloads(a.ActionsStream()).size() >= want.size(); }));
  a.manager().ReportOffline("s2");
  a.manager().ReportAlive("s2");
  // Dropped again: the "offline" clears the way for one "alive", and the line above has used it.
  a.manager().ReportAlive("s2");
  want.insert(want.end(), {offline("s2"), alive("s2")});
  ASSERT_TRUE(WaitUntil([&] { return admin.StreamPayloads(a.ActionsStream()).size() >= want.size(); }));
  // Past a full second another "alive" would be allowed, and an extra payload would no longer
  // prove a fault.
  ASSERT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "too slow to tell a second apart";
  // The wait above ends as soon as enough payloads are there; this pause gives a surplus one time
  // to show up before the exact comparison.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(admin.StreamPayloads(a.ActionsStream()), want);

  // A second later the next one goes out.
  std::this_thread::sleep_until(t0 + 1100ms);
  // The limit for s1 began shortly after t0 and has run out by now, so one of these fifty goes out
  // and starts it anew.
  for (int i = 0; i < 50; ++i) a.manager().ReportAlive("s1");
  want.push_back(alive("s1"));
  ASSERT_TRUE(WaitUntil([&] { return admin.StreamPayloads(a.ActionsStream()).size() >= want.size(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(admin.StreamPayloads(a.ActionsStream()), want);
}

TEST_F(ActionsTest, EmptyActionsSubjectPublishesOnTheDefault) {
  JsAdmin admin(suite_server->Url());
  // This stream captures only the default subject, so a payload found in it proves where the
  // report was published.
  ASSERT_TRUE(admin.AddStream("ACTIONS", {"kiv.agent.actions"}));
  Agent a(suite_server->Url(), NextPrefix(), [](config::Config& c) { c.actionsSubject = ""; });
  ASSERT_TRUE(a.Connect());
  a.manager().ReportOffline("s1");
  ASSERT_TRUE(WaitUntil([&] { return !admin.StreamPayloads("ACTIONS").empty(); }));
  EXPECT_EQ(admin.StreamPayloads("ACTIONS"), std::vector<std::string>{R"({"action":"offline","session":"s1"})"});
}

TEST_F(ActionsTest, PublishFailureIsLoggedAndDropped) {
  // No stream takes the message, so the publish fails. The report ends as one log line with its
  // session and action.
  Agent a(suite_server->Url(), NextPrefix());  // no stream captures the actions subject
  ASSERT_TRUE(a.Connect());
  a.manager().ReportAlive("s1");
  EXPECT_TRUE(WaitUntil([&] { return a.LogCount({"发布动作消息失败", "session=s1", "action=alive"}) == 1; }))
      << a.LogText();
}

TEST_F(ActionsTest, BeforeTheFirstConnectionNothingIsPublished) {
  JsAdmin admin(suite_server->Url());
  Agent a(suite_server->Url(), NextPrefix());
  // The stream exists, so its being empty at the end means that the agent held the report back,
  // not that there was nowhere to store it.
  ASSERT_TRUE(a.AddStreams(admin));
  a.manager().ReportAlive("s1");
  // Read without waiting: the line is written before ReportAlive returns.
  EXPECT_EQ(a.LogCount({"NATS 未连接，跳过动作上报", "session=s1", "action=alive"}), 1);
  EXPECT_TRUE(admin.StreamPayloads(a.ActionsStream()).empty());
}

}  // namespace
}  // namespace kiv::natsclient::test
