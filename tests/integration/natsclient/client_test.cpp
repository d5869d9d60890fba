// The NATS connection: status changes, counted disconnections, retrying, credentials.
#include "harness.h"

namespace kiv::natsclient::test {
namespace {

class StatusRecorder {
 public:
  void Attach(Client& c) {
    c.OnStatusChange([this](Status s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    });
  }
  std::vector<Status> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Status> seen_;
};

TEST(StatusTest, StringNamesOnlyConnected) {
  EXPECT_EQ(String(StatusConnected), "connected");
  EXPECT_EQ(String(StatusDisconnected), "disconnected");
  EXPECT_EQ(String(static_cast<Status>(7)), "disconnected");
}

TEST(ClientTest, StatusFollowsTheServerAndOnlyUnplannedDisconnectsAreCounted) {
  kiv::testing::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  Agent a(server.Url(), "c1");
  StatusRecorder rec;
  rec.Attach(a.client());
  EXPECT_EQ(a.client().Status(), StatusDisconnected);
  EXPECT_EQ(a.client().JS(), nullptr);

  ASSERT_TRUE(a.Connect());
  EXPECT_EQ(a.client().Status(), StatusConnected);
  auto js = a.client().JS();
  ASSERT_NE(js, nullptr);

  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusDisconnected; }));
  // The same context is kept while the connection is down.
  EXPECT_EQ(a.client().JS(), js);
  ASSERT_TRUE(WaitUntil([&] { return a.store().GetCounter(store::kCounterNatsDisconnects).value_or(0) == 1; }));

  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusConnected; }, 15s));
  // The line follows the status change on the client's own thread.
  WaitUntil([&] { return a.LogCount({"NATS 已重连"}) > 0; });
  EXPECT_EQ(a.LogCount({"NATS 已重连"}), 1);
  EXPECT_EQ(a.LogCount({"NATS 连接断开"}), 1);

  a.client().Close();
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusDisconnected; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.store().GetCounter(store::kCounterNatsDisconnects).value_or(-1), 1);
  // Listeners heard each change once, in order.
  EXPECT_EQ(rec.Seen(), (std::vector<Status>{StatusConnected, StatusDisconnected, StatusConnected, StatusDisconnected}));
}

TEST(ClientTest, RunRetriesEveryThreeSecondsAndCancellingEndsTheWait) {
  kiv::testing::NatsServer server;  // not started yet: nothing listens on its port
  Agent a(server.Url(), "c2");
  std::atomic<bool> returned{false};
  std::stop_source stop;
  std::jthread run([&] {
    a.client().Run(stop.get_token());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"NATS 连接失败，3 秒后重试"}) == 1; }));
  ASSERT_TRUE(server.Start()) << server.LogText();
  // The next attempt, 3 s after the first, connects.
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusConnected; }, 6s)) << a.LogText();
  EXPECT_EQ(a.LogCount({"NATS 连接失败，3 秒后重试"}), 1);
  EXPECT_FALSE(returned.load());
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 1s));
}

TEST(ClientTest, CancellingDuringTheRetryWaitEndsRunWithoutAnotherAttempt) {
  kiv::testing::NatsServer server;  // never started
  Agent a(server.Url(), "c3");
  std::atomic<bool> returned{false};
  std::stop_source stop;
  std::jthread run([&] {
    a.client().Run(stop.get_token());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"NATS 连接失败，3 秒后重试"}) == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  EXPECT_EQ(a.LogCount({"NATS 连接失败，3 秒后重试"}), 1);
  EXPECT_EQ(a.client().JS(), nullptr);
}

constexpr std::string_view kNoJetStream = "获取 JetStream 失败（请确认服务器已开启 JetStream）：";

TEST(ClientTest, ServerWithoutJetStreamIsNotAConnectionAndRunRetriesUntilItHasOne) {
  kiv::testing::NatsServer server;
  server.SetJetStream(false);
  ASSERT_TRUE(server.Start()) << server.LogText();
  StatusRecorder rec;  // outlives the client, which reports its close
  Agent a(server.Url(), "c6");
  rec.Attach(a.client());

  auto r = a.client().Connect();
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_TRUE(text.starts_with(kNoJetStream)) << text;
  EXPECT_GT(text.size(), kNoJetStream.size()) << "the cause follows the colon";
  EXPECT_EQ(a.client().Status(), StatusDisconnected);
  EXPECT_EQ(a.client().JS(), nullptr);

  std::stop_source stop;
  std::jthread run([&] { a.client().Run(stop.get_token()); });
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"NATS 连接失败，3 秒后重试", "JetStream"}) >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.client().Status(), StatusDisconnected);
  EXPECT_TRUE(rec.Seen().empty());

  server.Stop();
  server.SetJetStream(true);
  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusConnected; }, 7s)) << a.LogText();
  EXPECT_EQ(rec.Seen(), std::vector<Status>{StatusConnected});
  EXPECT_EQ(a.LogCount({"NATS 连接成功"}), 1);
  // Closing the refused attempts was no lost connection.
  EXPECT_EQ(a.LogCount({"NATS 连接断开"}), 0) << a.LogText();
  EXPECT_EQ(a.store().GetCounter(store::kCounterNatsDisconnects).value_or(0), 0);
  stop.request_stop();
}

TEST(ClientTest, ReconnectionCountsOnlyOnceJetStreamAnswers) {
  kiv::testing::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  StatusRecorder rec;  // outlives the client, which reports its close
  Agent a(server.Url(), "c7");
  rec.Attach(a.client());
  ASSERT_TRUE(a.Connect());

  server.Stop();
  server.SetJetStream(false);
  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"JetStream", std::string(kNoJetStream)}) >= 1; }, 10s))
      << a.LogText();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a.client().Status(), StatusDisconnected);
  EXPECT_EQ(a.LogCount({"msg=\"NATS 已重连\""}), 0) << a.LogText();

  server.Stop();
  server.SetJetStream(true);
  ASSERT_TRUE(server.Start()) << server.LogText();
  ASSERT_TRUE(WaitUntil([&] { return a.client().Status() == StatusConnected; }, 10s)) << a.LogText();
  EXPECT_EQ(a.LogCount({"msg=\"NATS 已重连\""}), 1) << a.LogText();
  EXPECT_EQ(rec.Seen(), (std::vector<Status>{StatusConnected, StatusDisconnected, StatusConnected}));
}

TEST(ClientTest, TokenWinsOverUserAndPassword) {
  kiv::testing::NatsServer server({"--auth", "s3cret-token"});
  ASSERT_TRUE(server.Start()) << server.LogText();
  struct Case {
    std::string token, user, password;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"s3cret-token", "someone", "wrong", true},  // only the token is sent
      {"", "someone", "wrong", false},
      {"not-the-token", "", "", false},
  };
  for (const auto& tc : cases) {
    Agent a(server.Url(), "c4", [&](config::Config& c) {
      c.natsToken = tc.token;
      c.natsUser = tc.user;
      c.natsPassword = tc.password;
    });
    auto r = a.client().Connect();
    EXPECT_EQ(r.has_value(), tc.connects) << "token=" << tc.token << " user=" << tc.user;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("连接 NATS 失败：")) << r.error().Text();
    }
    // Secrets never reach the log.
    EXPECT_EQ(a.LogText().find("s3cret"), std::string::npos);
    EXPECT_EQ(a.LogText().find("wrong"), std::string::npos);
  }
}

TEST(ClientTest, ConnectsThroughACommaSeparatedServerListAndLogsItWithoutCredentials) {
  kiv::testing::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.LogText();
  kiv::testing::NatsServer down;  // a port nobody listens on
  std::string url = "nats://127.0.0.1:" + std::to_string(down.port()) + ", nats://user:pa55word@127.0.0.1:" +
                    std::to_string(server.port());
  Agent a(url, "c5");
  ASSERT_TRUE(a.Connect()) << a.LogText();
  EXPECT_EQ(a.LogCount({"NATS 连接成功", "***@127.0.0.1:" + std::to_string(server.port())}), 1) << a.LogText();
  EXPECT_EQ(a.LogText().find("pa55word"), std::string::npos);
}

TEST(ClientUrlTest, SplitAndRedact) {
  EXPECT_EQ(SplitServers(" nats://a:1 ,, nats://b:2,"), (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://u:p@h:4222", "nats://***@h:4222"},
      {"nats://tok@h:4222/x@y", "nats://***@h:4222/x@y"},
      {"u:p@h:4222", "***@h:4222"},
      {"nats://a:1, nats://u:p@b:2", "nats://a:1,nats://***@b:2"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace kiv::natsclient::test
