// The hub over real loopback sockets, with the store and the session consumers
// replaced by in-memory fakes.
#include <atomic>
#include <chrono>
#include <limits>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "app/adapters.h"
#include "buildinfo/buildinfo.h"
#include "support/descriptors.h"
#include "support/fake_updater.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "unit/wsproxy/fakes.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy {
namespace {

using namespace std::chrono_literals;
using kiv::testing::WsClient;
using testing::FakeManager;
using testing::FakeStore;
using testing::Msg;
using testing::WaitFor;
namespace json = boost::json;

// A missing key and a value of another type both give an empty string. An empty object therefore
// fails the comparison in the test instead of crashing it.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
int64_t Int(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  // Boost.JSON stores whole numbers that fit as int64; a fraction or a larger number has another
  // kind and gives 0 here, just like a missing key.
  return v && v->is_int64() ? v->get_int64() : 0;
}
// Ids of a "message" or "messages" frame.
std::vector<int64_t> Ids(const json::object& o) {
  // The hub uses the single form for one message and the list form for several, so tests that only
  // care about ids read both through here. Frames of other types give an empty list.
  if (Str(o, "type") == "message") return {Int(o, "messageId")};
  std::vector<int64_t> out;
  if (auto* v = o.if_contains("messages"); v && v->is_array()) {
    for (const auto& item : v->get_array()) out.push_back(Int(item.get_object(), "messageId"));
  }
  return out;
}

// Runs a real server and hub for each test, with the fakes behind them. Tests act from three
// sides: as a page through Open and Sync, as the session consumers by calling the hub directly,
// and as the store through the fake's switches.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(config::Default()); }

  void Start(config::Config c) {
    // Port 0 lets the system choose a free one. It is read back and put into the configuration
    // before the hub is made, because the hub answers only requests whose Host carries its own
    // port.
    auto acc = httpserver::Listen(io_.Context(), 0);
    ASSERT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    c.port = port_;
    cfg_ = std::make_shared<config::SharedConfig>(c);
    auto logger = logging::NewTestLogger([this](std::string_view line) {
      // Lines arrive from the hub's threads while the test searches them, hence the lock here and
      // in Logged.
      std::lock_guard l(log_mu_);
      log_.emplace_back(line);
    });
    hub_ = NewHub(cfg_, store_iface_ ? store_iface_ : store_, manager_, logger);
    httpserver::Router routes;
    routes.Handle("/ws", hub_->Handler());
    srv_ = std::make_unique<httpserver::Server>(io_.Context(), std::move(*acc), std::move(routes), logging::Discard());
    srv_->Start();
  }

  void TearDown() override {
    // The gates open first: a replay or an unsubscribe still waiting in a fake would keep hub work
    // from ending. After that the server stops, the hub closes, and the I/O queue is drained last.
    store_->Release();
    manager_->Release();
    srv_->Shutdown(0ms);
    hub_->Close();
    StopIo(io_);
  }

 public:
  // Stops the pool and runs what is left in its queue here, so that every connection
  // object ends while the server it points at still exists.
  static void StopIo(httpserver::IoPool& io) {
    io.Stop();
    // A stopped io_context returns from run at once until it is restarted. The two seconds bound
    // the drain in case some handler never finishes.
    io.Context().restart();
    io.Context().run_for(2s);
  }

 protected:

  std::unique_ptr<WsClient> Open(const std::string& query, WsClient::Options opt = {}) {
    return WsClient::Connect(port_, "/ws?" + query, std::move(opt));
  }

  // Opens a page of `session` and reads its "subscribed" and "natsStatus" frames.
  std::unique_ptr<WsClient> OpenPage(const std::string& session = "s1") {
    auto c = Open("sessionId=" + session);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. Callers check the pointer themselves.
    EXPECT_TRUE(c);
    if (!c) return c;
    EXPECT_EQ(Str(c->NextJSON(), "type"), "subscribed");
    EXPECT_EQ(Str(c->NextJSON(), "type"), "natsStatus");
    return c;
  }

  // Sends "ping" and returns the frames that came before the "pong". Frames of a
  // page are handled in order, so everything it sent earlier has been applied, but
  // for the delivery marks, which reach the store after.
  std::vector<json::object> Sync(WsClient& c) {
    EXPECT_TRUE(c.Send(R"({"type":"ping"})"));
    std::vector<json::object> before;
    for (;;) {
      auto o = c.NextJSON();
      // An empty object means that no frame came. Without this exit the loop would never end on a
      // closed connection.
      if (o.empty()) {
        ADD_FAILURE() << "no pong";
        return before;
      }
      if (Str(o, "type") == "pong") return before;
      before.push_back(std::move(o));
    }
  }

  // Counts connections that ended abnormally; a page that unsubscribes or is closed by the hub on
  // purpose leaves it unchanged.
  int64_t Disconnects() { return store_->Counter(store::kCounterWsDisconnects); }

  bool Logged(std::string_view text) {
    std::lock_guard l(log_mu_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before the server and the hub, so it is destroyed after them and its context outlives
  // both.
  httpserver::IoPool io_{2};
  uint16_t port_ = 0;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<MessageStore> store_iface_;  // replaces the fake when set before Start
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<httpserver::Server> srv_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(HubTest, HandshakeFramesThenReplayThenLive) {
  for (int i = 1; i <= 3; ++i) store_->Add(Msg(i));
  // Same id but another session: it must not turn up in the replay of s1, where id 2 has other
  // data.
  store_->Add(Msg(2, "other", false, "s2"));
  auto c = Open("sessionId=s1");
  ASSERT_TRUE(c);

  const config::Config d = config::Default();
  auto sub = c->NextJSON();
  // The serialized text is compared, which pins the order of the keys and the absence of further
  // ones. With nothing to resume from, lastMessageId is left out.
  EXPECT_EQ(json::serialize(sub),
            std::string(R"({"type":"subscribed","sessionId":"s1","heartbeatInterval":10000,"autoAck":true,"version":")") +
                buildinfo::Version + R"(","os":")" + std::string(buildinfo::OS) + R"(","arch":")" +
                std::string(buildinfo::Arch) + R"(","updateConfig":{"url":"","appId":")" + d.updateAppId +
                R"(","intervalMinutes":)" + std::to_string(d.updateIntervalMinutes) +
                R"(,"prerelease":false,"autoUpdate":true}})");
  EXPECT_EQ(json::serialize(c->NextJSON()), R"({"type":"natsStatus","connected":false})");
  // The three stored messages are short and come in a single list frame.
  auto replay = c->NextJSON();
  EXPECT_EQ(Str(replay, "type"), "messages");
  EXPECT_EQ(Ids(replay), (std::vector<int64_t>{1, 2, 3}));
  // The page may see the frame before the line is written.
  EXPECT_TRUE(WaitFor([&] { return Logged("session=s1 count=3 lastMessageId=3 source=replay"); }));

  // Handshake done: subscribed once, reported alive, online.
  EXPECT_TRUE(Sync(*c).empty());
  EXPECT_EQ(manager_->Subscribed(), std::vector<std::string>{"s1"});
  // Reported alive at the handshake and again for our ping.
  EXPECT_TRUE(WaitFor([&] { return manager_->Alive() == std::vector<std::string>{"s1", "s1"}; }));
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s1"});

  // With is_json set, the data goes into the frame as a JSON object instead of a quoted string.
  hub_->onMessage("s1", Msg(4, R"({"k":"v"})", true));
  auto live = c->NextJSON();
  EXPECT_EQ(json::serialize(live), R"({"type":"message","sessionId":"s1","messageId":4,"data":{"k":"v"},"timestamp":1700000000004})");
}

TEST_F(HubTest, UpdateSettingsInSubscribedFollowTheConfiguration) {
  // Changed after the hub was started, so the values can reach the page only if the handshake
  // reads the shared configuration anew.
  cfg_->Update([](config::Config& c) {
    c.updateUrl = "https://updates.example/api";
    c.updateAppId = "app";
    c.updateIntervalMinutes = 15;
    c.updatePrerelease = true;
    c.autoUpdate = false;
    c.autoAck = false;
    c.wsReadTimeoutSeconds = 10;
  });
  auto c = Open("sessionId=s1");
  ASSERT_TRUE(c);
  auto sub = c->NextJSON();
  EXPECT_EQ(json::serialize(sub.at("updateConfig")),
            R"({"url":"https://updates.example/api","appId":"app","intervalMinutes":15,"prerelease":true,"autoUpdate":false})");
  EXPECT_EQ(sub.at("autoAck"), json::value(false));
  // The interval follows from the read timeout: 10 seconds give 3000 ms, so three heartbeats (3, 6
  // and 9 s) fit before the timeout.
  EXPECT_EQ(Int(sub, "heartbeatInterval"), 3000);
}

TEST_F(HubTest, UpdateCommandsGoToTheUpdaterAndItsNewsToEveryPage) {
  auto u = std::make_shared<kiv::testing::FakeUpdater>();
  u->last = std::make_shared<updater::LastUpdate>(
      updater::LastUpdate{.Stage = "completed", .Version = "1.0.19", .ActualVersion = "1.0.19", .At = 5});
  u->available = updater::AvailableUpdate{.Version = "1.0.20", .URL = "http://h/p2", .Size = 9};
  // Must come before the page opens, because the last and the available update are delivered
  // inside "subscribed". Fields that are not set, such as the missing hash here, are left out of
  // the JSON.
  hub_->SetUpdater(u);
  auto c = Open("sessionId=s1");
  ASSERT_TRUE(c);
  auto sub = c->NextJSON();
  EXPECT_EQ(json::serialize(sub.at("lastUpdate")),
            R"({"stage":"completed","version":"1.0.19","actualVersion":"1.0.19","at":5})");
  EXPECT_EQ(json::serialize(sub.at("availableUpdate")), R"({"version":"1.0.20","url":"http://h/p2","size":9})");
  EXPECT_EQ(Str(c->NextJSON(), "type"), "natsStatus");
  auto other = OpenPage("s2");

  ASSERT_TRUE(c->Send(R"({"type":"update","url":"http://h/p","version":"1.0.19","sha256":"ab","os":"linux","force":true,"requestId":"u1"})"));
  // The reply repeats the request's id, version and URL. Progress -1 is sent as it is, before any
  // size is known.
  EXPECT_EQ(json::serialize(c->NextJSON()),
            R"({"type":"updateStatus","requestId":"u1","version":"1.0.19","stage":"downloading","progress":-1,"url":"http://h/p"})");
  {
    // The hub fills in started on one of its own threads, so the fake's fields are read and
    // changed under its lock.
    auto l = u->Lock();
    ASSERT_TRUE(u->started);
    EXPECT_EQ(u->started->OS, "linux");
    EXPECT_TRUE(u->started->Force);
  }
  EXPECT_TRUE(Logged("收到更新请求"));
  // The log line tells whether a hash was given, not the hash itself.
  EXPECT_TRUE(Logged("sha256=true"));

  // Without a requestId an accepted install has no direct reply.
  ASSERT_TRUE(c->Send(R"({"type":"update","url":"http://h/p","sha256":"ab"})"));
  EXPECT_TRUE(Sync(*c).empty());
  {
    auto l = u->Lock();
    // A StartError carries its own code to the page, here "update_busy". The plain error used
    // further down has none and is reported as "update_failed".
    u->refusal = updater::StartError(updater::kCodeBusy, "已有更新正在进行");
  }
  ASSERT_TRUE(c->Send(R"({"type":"update","requestId":"u2"})"));
  EXPECT_EQ(json::serialize(c->NextJSON()),
            R"({"type":"error","code":"update_busy","error":"已有更新正在进行","requestId":"u2"})");
  {
    auto l = u->Lock();
    u->refusal = base::Error("磁盘已满");
  }
  ASSERT_TRUE(c->Send(R"({"type":"update","requestId":"u3"})"));
  EXPECT_EQ(json::serialize(c->NextJSON()), R"({"type":"error","code":"update_failed","error":"磁盘已满","requestId":"u3"})");

  hub_->BroadcastUpdateStatus(updater::Status{.Stage = "downloading", .Progress = 50, .Downloaded = 5, .Total = 10});
  hub_->BroadcastUpdateAvailable(updater::AvailableUpdate{.Version = "1.0.21", .URL = "http://h/p3", .SHA256 = "cd"});
  // Neither broadcast names a session, so both pages get the two frames, in the order they were
  // sent and without a requestId.
  for (auto* page : {c.get(), other.get()}) {
    EXPECT_EQ(json::serialize(page->NextJSON()),
              R"({"type":"updateStatus","stage":"downloading","progress":50,"downloaded":5,"total":10})");
    EXPECT_EQ(json::serialize(page->NextJSON()),
              R"({"type":"updateAvailable","availableUpdate":{"version":"1.0.21","url":"http://h/p3","sha256":"cd"}})");
  }
}

TEST_F(HubTest, SettingsCommandGoesThroughTheHook) {
  std::mutex mu;
  std::vector<UpdateConfigPatch> patches;
  std::optional<base::Error> refuse;
  // The hook runs on a hub thread, so the patches and the refusal it shares with the test are
  // guarded by mu. The lock is released again before the test waits for frames.
  hub_->SetUpdateConfigHook([&](const UpdateConfigPatch& p) -> base::Result<UpdateConfigPayload> {
    std::lock_guard l(mu);
    patches.push_back(p);
    if (refuse) return base::Fail(*refuse);
    return UpdateConfigPayload{"http://u", "app", p.intervalMinutes.value_or(5), false, true};
  });
  auto c = OpenPage("s1");
  auto other = OpenPage("s2");

  ASSERT_TRUE(c->Send(R"({"type":"setUpdateConfig","config":{"intervalMinutes":10},"requestId":"r1"})"));
  const std::string settings = R"("updateConfig":{"url":"http://u","appId":"app","intervalMinutes":10,"prerelease":false,"autoUpdate":true})";
  // The page that asked gets two frames: first the broadcast that goes to all pages, then its own
  // reply with the requestId. The other page gets just the broadcast.
  EXPECT_EQ(json::serialize(c->NextJSON()), R"({"type":"updateConfig",)" + settings + "}");
  EXPECT_EQ(json::serialize(c->NextJSON()), R"({"type":"updateConfig","requestId":"r1",)" + settings + "}");
  EXPECT_EQ(json::serialize(other->NextJSON()), R"({"type":"updateConfig",)" + settings + "}");
  EXPECT_TRUE(Logged("自动更新配置已更新"));

  // No "config": the hook runs with a patch that changes nothing.
  ASSERT_TRUE(c->Send(R"({"type":"setUpdateConfig","requestId":"r2"})"));
  EXPECT_EQ(Str(c->NextJSON(), "type"), "updateConfig");
  EXPECT_EQ(Str(c->NextJSON(), "requestId"), "r2");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(patches.size(), 2u);
    // Fields missing in the request stay unset in the patch. That is how the hook tells "leave as
    // it is" from a value.
    EXPECT_EQ(patches[0].intervalMinutes, 10);
    EXPECT_FALSE(patches[0].url);
    EXPECT_FALSE(patches[1].intervalMinutes || patches[1].url || patches[1].appId || patches[1].prerelease ||
                 patches[1].autoUpdate);
    refuse = base::Error("updateUrl 必须是 http/https 地址：ftp://x");
  }
  ASSERT_TRUE(c->Send(R"({"type":"setUpdateConfig","config":{"url":"ftp://x"},"requestId":"r3"})"));
  // A refusal is answered to the requesting page alone, with the hook's text passed on unchanged.
  EXPECT_EQ(json::serialize(c->NextJSON()),
            R"({"type":"error","code":"invalid_update_config","error":"updateUrl 必须是 http/https 地址：ftp://x","requestId":"r3"})");
  // The other page heard the second change and nothing of the refused one.
  auto rest = Sync(*other);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(Str(rest[0], "type"), "updateConfig");
}

TEST_F(HubTest, StartIdIsTheLargerOfSinceIdAndWatermark) {
  struct Case {
    std::string session;  // session "x" holds the ids base+1..base+6, base = 100 * (x - 'a' + 1)
    std::string since;
    int64_t watermark;
    bool watermark_fails;
    int64_t want_start;
  };
  // The larger value wins: sinceId 302 against watermark 305 starts at 305. Text that is no number
  // and negative values count as nothing given. When the watermark cannot be read, sinceId alone
  // decides, so "f" starts at 603 and not 605. A number too large for int64 becomes its maximum,
  // and nothing is replayed.
  const Case cases[] = {
      {"a", "", 0, false, 0},
      {"b", "&sinceId=204", 0, false, 204},
      {"c", "&sinceId=302", 305, false, 305},
      {"d", "&sinceId=abc", 403, false, 403},
      {"e", "&sinceId=-5", 0, false, 0},
      {"f", "&sinceId=603", 605, true, 603},
      {"g", "&sinceId=99999999999999999999", 0, false, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.session);
    // Gives each session its own range of ids: 'c' is the third letter, so its ids are 301 to 306
    // and a start of 305 leaves only 306.
    const int64_t base = 100 * (tc.session[0] - 'a' + 1);
    for (int i = 1; i <= 6; ++i) store_->Add(Msg(base + i, "", false, tc.session));
    store_->SetWatermark(tc.session, tc.watermark);
    store_->FailWatermark(tc.watermark_fails);
    auto c = Open("sessionId=" + tc.session + tc.since);
    ASSERT_TRUE(c);
    auto sub = c->NextJSON();
    EXPECT_EQ(Int(sub, "lastMessageId"), tc.want_start);
    // Int gives 0 for a missing key too, so the key itself is checked: a start of 0 is not sent at
    // all.
    EXPECT_EQ(sub.contains("lastMessageId"), tc.want_start != 0);
    EXPECT_EQ(Str(c->NextJSON(), "type"), "natsStatus");
    std::vector<int64_t> replayed;
    for (const auto& f : Sync(*c)) {
      for (int64_t id : Ids(f)) replayed.push_back(id);
    }
    std::vector<int64_t> expected;
    for (int i = 1; i <= 6; ++i) {
      if (base + i > tc.want_start) expected.push_back(base + i);
    }
    EXPECT_EQ(replayed, expected);
    store_->FailWatermark(false);
  }
  EXPECT_TRUE(Logged("读取重放水位失败"));
}

TEST_F(HubTest, ReplayInPagesAndLiveFramesDuringReplayArriveOnceAfterIt) {
  for (int i = 1; i <= 1200; ++i) store_->Add(Msg(i));
  // Holds the read of the second page. By then the first 500 rows have been read, and whatever
  // arrives now has to wait behind the rest of the replay.
  store_->HoldPageAfter(500);
  auto c = OpenPage();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return store_->Holding(); }));

  // While the second page is being read: messages the replay will cover, one it
  // will not, and a broadcast.
  hub_->onMessages("s1", {Msg(600), Msg(601)});
  // A batch that straddles the end of the replay: 1200 has been replayed by the time it is sent
  // and must be dropped from it, while 1300 must survive.
  hub_->onMessages("s1", {Msg(1200), Msg(1300)});
  hub_->onMessage("s1", Msg(1301));
  // The broadcast is buffered behind the messages, so its frame marks the end of the stream for
  // the loop below.
  hub_->SetNatsConnected(true);
  store_->Release();

  std::vector<int64_t> ids;
  std::vector<size_t> replay_frame_sizes;
  json::object status;
  while (status.empty()) {
    auto f = c->NextJSON();
    ASSERT_FALSE(f.empty()) << "stream ended early after " << ids.size() << " ids";
    if (Str(f, "type") == "natsStatus") {
      status = f;
      break;
    }
    // Frames are counted as replay only until 1200 ids have come, which keeps the live frames with
    // 1300 and 1301 out of the sizes.
    if (ids.size() < 1200) replay_frame_sizes.push_back(Ids(f).size());
    for (int64_t id : Ids(f)) ids.push_back(id);
  }
  std::vector<int64_t> want;
  for (int i = 1; i <= 1200; ++i) want.push_back(i);
  want.push_back(1300);
  want.push_back(1301);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(replay_frame_sizes, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(status.at("connected"), json::value(true));
  // Each read starts at the last id of the page before. The third returns 200 rows, fewer than a
  // full page, and so ends the replay without a fourth read.
  EXPECT_EQ(store_->ListCalls(), (std::vector<int64_t>{0, 500, 1000}));
  EXPECT_TRUE(Sync(*c).empty());
}

TEST_F(HubTest, EmptyReplaySwitchesToStreamingAtTheStartId) {
  // Nothing is stored, so the replay finds no last id of its own. The start id has to take that
  // place, or the buffered 9 and 10 would be sent again to a page that already has them.
  store_->SetWatermark("s1", 10);
  store_->HoldPageAfter(10);
  auto c = OpenPage();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return store_->Holding(); }));
  hub_->onMessage("s1", Msg(9));
  hub_->onMessage("s1", Msg(10));
  hub_->onMessage("s1", Msg(11));
  store_->Release();
  auto f = c->NextJSON();
  EXPECT_EQ(Ids(f), std::vector<int64_t>{11});
  EXPECT_TRUE(Sync(*c).empty());
}

TEST_F(HubTest, MessagesReachEveryPageOfTheSessionOnlyBatched) {
  auto a = OpenPage("s1");
  auto b = OpenPage("s1");
  auto other = OpenPage("s2");
  ASSERT_TRUE(a && b && other);

  std::vector<store::Message> batch;
  for (int i = 1; i <= 100; ++i) batch.push_back(Msg(i, std::string(1000, 'x')));
  hub_->onMessages("s1", batch);
  for (auto* page : {a.get(), b.get()}) {
    std::vector<size_t> sizes;
    std::vector<int64_t> ids;
    for (const auto& f : Sync(*page)) {
      EXPECT_EQ(Str(f, "type"), "messages");
      sizes.push_back(Ids(f).size());
      for (int64_t id : Ids(f)) ids.push_back(id);
    }
    // The batch is split by size: 100 messages of 1000 bytes go out as 46 + 46 + 8, while the
    // replay test gets 500 short ones in one frame.
    EXPECT_EQ(sizes, (std::vector<size_t>{46, 46, 8}));
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
  EXPECT_TRUE(Sync(*other).empty());

  // An empty batch and sessions without pages must pass without effect. The batch of one that
  // follows goes out as a plain "message".
  hub_->onMessages("s1", {});
  hub_->onMessages("nobody", {Msg(1), Msg(2)});
  hub_->onMessage("nobody", Msg(3));
  hub_->onMessages("s1", {Msg(200)});
  auto single = Sync(*a);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(Str(single[0], "type"), "message");
}

TEST_F(HubTest, AcknowledgementsMarkDeliveredInOrder) {
  // marked without a value means that the store must not be called at all, and duplicates is what
  // the frame adds to the counter.
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::vector<int64_t>> marked;
    int64_t duplicates;
  };
  std::string many = R"({"type":"ack","messageIds":[)";
  std::vector<int64_t> first1000;
  for (int i = 1; i <= 1500; ++i) {
    many += (i > 1 ? "," : "") + std::to_string(i);
    if (i <= 1000) first1000.push_back(i);
  }
  many += "]}";
  // One id reported as a duplicate 100,000 times counts as the 1000 a frame may carry.
  std::string flood = R"({"type":"ack","duplicateMessageIds":[)";
  // The same id is repeated on purpose: the limit counts entries, not distinct ids.
  for (int i = 0; i < 100000; ++i) flood += i > 0 ? ",5" : "5";
  flood += "]}";
  // 999 plain ids leave room for one of the three duplicates.
  std::string nearly = R"({"type":"ack","messageIds":[)";
  std::vector<int64_t> nearly_marked;
  for (int i = 1; i <= 999; ++i) {
    nearly += (i > 1 ? "," : "") + std::to_string(i);
    nearly_marked.push_back(i);
  }
  nearly += R"(],"duplicateMessageIds":[2000,2001,2002]})";
  nearly_marked.push_back(2000);
  // Marks are expected with the list first, then the single id, then the duplicates, so 7 comes
  // after 5 and 6. Repeated ids are kept, and keys match in any case. Ids of 0 or below are left
  // out when given as messageId.
  const Case cases[] = {
      {"single and list", R"({"type":"ack","messageId":7,"messageIds":[5,6]})", std::vector<int64_t>{5, 6, 7}, 0},
      {"duplicates only", R"({"type":"ack","duplicateMessageIds":[3]})", std::vector<int64_t>{3}, 1},
      {"nothing to mark", R"({"type":"ack","messageId":0,"messageIds":[]})", std::nullopt, 0},
      {"negative single id ignored", R"({"type":"ack","messageId":-4,"messageIds":[2]})", std::vector<int64_t>{2}, 0},
      {"keys in other case", R"({"TYPE":"ack","MessageIds":[9],"DuplicateMessageIds":[8,8]})",
       std::vector<int64_t>{9, 8, 8}, 2},
      {"first 1000 of 1500", many, first1000, 0},
      {"duplicates beyond 1000 ids", flood, std::vector<int64_t>(1000, 5), 1000},
      {"duplicates after 999 plain ids", nearly, nearly_marked, 1},
  };
  auto c = OpenPage();
  ASSERT_TRUE(c);
  int64_t dup_total = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one page and one store, so each looks at the calls made after this point,
    // and the duplicate counter is compared with a running total.
    const size_t before = store_->MarkCalls().size();
    ASSERT_TRUE(c->Send(tc.payload));
    EXPECT_TRUE(Sync(*c).empty()) << "an ack is never answered";
    // Marks reach the store after the frame is handled, on a worker of their own.
    if (tc.marked) {
      EXPECT_TRUE(WaitFor([&] { return store_->MarkCalls().size() > before; }));
    }
    auto calls = store_->MarkCalls();
    if (tc.marked) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().session, "s1");
      EXPECT_EQ(calls.back().ids, *tc.marked);
    } else {
      // Nothing can be waited for when no call is expected, so this is checked right after the
      // page has answered the ping.
      EXPECT_EQ(calls.size(), before);
    }
    dup_total += tc.duplicates;
    EXPECT_EQ(store_->Counter(store::kCounterDuplicateMessages), dup_total);
  }

  // A failing store leaves the page connected and unanswered.
  store_->FailMark(true);
  ASSERT_TRUE(c->Send(R"({"type":"ack","messageId":11})"));
  EXPECT_TRUE(Sync(*c).empty());
  EXPECT_TRUE(WaitFor([&] { return Logged("标记送达失败"); }));
  EXPECT_EQ(Disconnects(), 0);
}

// A page's frames are read on while its acknowledgements wait for the store, and
// what a session's pages acknowledge meanwhile goes to the store in one mark.
TEST_F(HubTest, SlowMarksHoldNoPageAndPagesShareTheNextMark) {
  auto a = OpenPage();
  auto b = OpenPage();
  ASSERT_TRUE(a && b);
  store_->HoldMarks(true);
  ASSERT_TRUE(a->Send(R"({"type":"ack","messageIds":[1,2]})"));
  // Makes sure the first mark is held inside the store. Acknowledgements sent earlier than this
  // could still join it and spoil the counts below.
  ASSERT_TRUE(WaitFor([&] { return store_->MarkCalls().size() == 1; }));
  ASSERT_TRUE(a->Send(R"({"type":"ack","messageIds":[3]})"));
  ASSERT_TRUE(b->Send(R"({"type":"ack","messageIds":[1,2,3]})"));
  // Both pages answer their pings while the store holds the mark, which shows that reading frames
  // does not wait for it.
  EXPECT_TRUE(Sync(*a).empty());
  EXPECT_TRUE(Sync(*b).empty());
  EXPECT_EQ(store_->MarkCalls().size(), 1u);
  store_->HoldMarks(false);
  ASSERT_TRUE(WaitFor([&] { return store_->MarkCalls().size() == 2; }));
  // Leaves time for a third call to show up, in case the queued ids were sent separately.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto calls = store_->MarkCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<int64_t>{1, 2}));
  // The two pages' frames may be handled in either order, so the ids are sorted first. The 3
  // appears twice, once from each page, because joining does not remove duplicates.
  std::sort(calls[1].ids.begin(), calls[1].ids.end());
  EXPECT_EQ(calls[1].ids, (std::vector<int64_t>{1, 2, 3, 3}));
}

// A page that opens a session starts at the watermark that what its other pages
// acknowledged just before leaves: those marks, queued or in the store, go first.
TEST_F(HubTest, OpeningAPageWaitsForTheSessionsMarks) {
  auto a = OpenPage();
  ASSERT_TRUE(a);
  store_->HoldMarks(true);
  ASSERT_TRUE(a->Send(R"({"type":"ack","messageIds":[1,2]})"));
  ASSERT_TRUE(WaitFor([&] { return store_->MarkCalls().size() == 1; }));
  // Leaves one mark held in the store and another queued behind it; the new page has to wait for
  // both.
  ASSERT_TRUE(a->Send(R"({"type":"ack","messageIds":[3]})"));
  EXPECT_TRUE(Sync(*a).empty());
  std::unique_ptr<WsClient> b;
  // Opened on a thread of its own, because the handshake cannot finish until the marks are let go,
  // and this thread has to do that.
  std::thread opener([&] { b = OpenPage(); });
  // Gives the handshake time to reach the watermark read, should it fail to wait. In that case a
  // mark would be the last event instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  store_->HoldMarks(false);
  opener.join();
  ASSERT_TRUE(b);
  auto events = store_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "watermark s1");
  // Together with the last event being the watermark read, this shows that both marks finished
  // before the new page's start was chosen.
  EXPECT_EQ(std::count(events.begin(), events.end(), "mark s1"), 2);
  auto calls = store_->MarkCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ids, std::vector<int64_t>{3});
}

TEST_F(HubTest, RefusedAndUnknownPageFrames) {
  struct Case {
    const char* name;
    std::string payload;
    bool binary;
    std::string reply;
  };
  // Type values are matched exactly, though keys are not. A JSON null counts as a message without
  // a type, while an array is malformed. A frame that cannot be decoded gets no requestId back
  // even if it holds one, but a refused command does.
  const Case cases[] = {
      {"type in other case", R"({"type":"Ack","messageId":1})", false,
       R"({"type":"error","code":"unknown_type","error":"未知消息类型"})"},
      {"empty type", R"({"type":""})", false, R"({"type":"error","code":"unknown_type","error":"未知消息类型"})"},
      {"null payload", "null", false, R"({"type":"error","code":"unknown_type","error":"未知消息类型"})"},
      {"array payload", "[1]", false, R"({"type":"error","code":"bad_request","error":"消息格式错误"})"},
      {"string id", R"({"type":"ack","messageId":"7","requestId":"x"})", false,
       R"({"type":"error","code":"bad_request","error":"消息格式错误"})"},
      {"fraction id", R"({"type":"ack","messageId":1.5})", false,
       R"({"type":"error","code":"bad_request","error":"消息格式错误"})"},
      {"not JSON", "hello", false, R"({"type":"error","code":"bad_request","error":"消息格式错误"})"},
      {"binary ping", R"({"type":"ping"})", true, R"({"type":"pong"})"},
      {"update without updater", R"({"type":"update","url":"http://x/a.zip","version":"9.9.9","requestId":"u1"})", false,
       R"({"type":"error","code":"update_unavailable","error":"当前版本不支持自动更新","requestId":"u1"})"},
      {"settings without hook", R"({"type":"setUpdateConfig","config":{"intervalMinutes":10},"requestId":"r2"})", false,
       R"({"type":"error","code":"update_unavailable","error":"当前版本不支持自动更新配置","requestId":"r2"})"},
      {"settings without request id", R"({"type":"setUpdateConfig"})", false,
       R"({"type":"error","code":"update_unavailable","error":"当前版本不支持自动更新配置"})"},
  };
  auto c = OpenPage();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sent in the frame kind the case asks for; a binary frame is parsed just like a text one.
    ASSERT_TRUE(c->Send(tc.payload, tc.binary));
    auto reply = c->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, tc.reply);
  }
  EXPECT_TRUE(Sync(*c).empty());
  // None of these errors costs the page its connection.
  EXPECT_FALSE(c->Closed());
}

TEST_F(HubTest, GapReportsWithAValidRangeAreRecorded) {
  auto c = OpenPage();
  ASSERT_TRUE(c);
  // A range counts when it starts at 1 or later and does not end before it starts. So 5 to 4 is
  // dropped, and 5 to 5 is a gap of one message.
  const char* payloads[] = {
      R"({"type":"gap","fromId":0,"toId":5})",
      R"({"type":"gap","fromId":-2,"toId":5})",
      R"({"type":"gap","fromId":5,"toId":4})",
      R"({"type":"gap","fromId":5,"toId":5})",
      R"({"type":"gap","fromId":3,"toId":9})",
  };
  for (const char* p : payloads) ASSERT_TRUE(c->Send(p));
  EXPECT_TRUE(Sync(*c).empty());
  auto gaps = store_->GapCalls();
  // Sync has returned, so all five frames have been handled, and the refused three can be ruled
  // out without a wait.
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(std::tie(gaps[0].session, gaps[0].from, gaps[0].to), std::make_tuple(std::string("s1"), int64_t{5}, int64_t{5}));
  EXPECT_EQ(std::tie(gaps[1].from, gaps[1].to), std::make_tuple(int64_t{3}, int64_t{9}));
  EXPECT_TRUE(Logged("页面报告消息跳号，已记录"));
}

TEST_F(HubTest, SilentPagesAreDroppedAfterTheReadTimeout) {
  // Set before the pages open. The one-second timeout also gives the shortest heartbeat, 1000 ms,
  // instead of a fraction of a second.
  cfg_->Update([](config::Config& c) { c.wsReadTimeoutSeconds = 1; });
  auto silent = Open("sessionId=s1");
  auto talker = Open("sessionId=s1");
  ASSERT_TRUE(silent && talker);
  EXPECT_EQ(Int(silent->NextJSON(), "heartbeatInterval"), 1000);

  // Data messages keep the talker alive past several time-outs.
  const auto start = std::chrono::steady_clock::now();
  // Pings come every 300 ms, well within the one-second timeout, over more than two timeouts.
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    ASSERT_TRUE(talker->Send(R"({"type":"ping"})"));
    std::this_thread::sleep_for(300ms);
    talker->Pending();
  }
  EXPECT_TRUE(silent->WaitClosed(1s));
  EXPECT_FALSE(talker->Closed());
  EXPECT_EQ(Disconnects(), 1);
  // The session goes offline with its last page, so one dropped page of two must not be reported.
  EXPECT_TRUE(manager_->Offline().empty()) << "another page of the session is still open";

  // Now the talker goes quiet too: it was the last page.
  EXPECT_TRUE(talker->WaitClosed(3s));
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 2 && manager_->Offline().size() == 1; }));
  EXPECT_EQ(manager_->Offline(), std::vector<std::string>{"s1"});
  EXPECT_TRUE(hub_->OnlineSessions().empty());
  EXPECT_TRUE(Logged("正常关闭=false"));
}

TEST_F(HubTest, UnsubscribeClosesOnlyThatPage) {
  auto a = OpenPage();
  auto b = OpenPage();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(R"({"type":"unsubscribe"})"));
  EXPECT_TRUE(a->WaitClosed());
  // Readable without a wait, because the consumer is stopped before the page's connection is
  // closed.
  EXPECT_EQ(manager_->Unsubscribed(), std::vector<std::string>{"s1"});
  EXPECT_TRUE(Sync(*b).empty());
  EXPECT_FALSE(b->Closed());
  // The session stays online through the page that remains, and a close the page asked for counts
  // as no disconnect.
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s1"});
  EXPECT_EQ(Disconnects(), 0);
  EXPECT_TRUE(manager_->Offline().empty());
  // The page may see the close before the hub has written its line.
  EXPECT_TRUE(WaitFor([&] { return Logged("正常关闭=true"); }));
}

// Unsubscribing waits for the NATS server; pages that unsubscribe while it does not
// answer must not hold the workers that serve every other page's frames.
TEST_F(HubTest, UnsubscribesWaitingForNatsHoldNoOtherPage) {
  manager_->HoldUnsubscribe();
  std::vector<std::unique_ptr<WsClient>> leaving;
  // Two more than the store workers, each with a session of its own, so a blocking unsubscribe on
  // those workers would take them all.
  for (int i = 0; i < Hub::kStoreWorkerThreads + 2; ++i) {
    leaving.push_back(OpenPage("u" + std::to_string(i)));
    ASSERT_TRUE(leaving.back());
  }
  auto other = OpenPage("s2");
  ASSERT_TRUE(other);
  for (auto& page : leaving) ASSERT_TRUE(page->Send(R"({"type":"unsubscribe"})"));
  // Lets the unsubscribe calls reach the manager and block there before the other page is timed.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sync(*other).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The fake records a call only once it is let go, so an empty list shows that the calls were
  // still waiting while the other page was served.
  EXPECT_TRUE(manager_->Unsubscribed().empty());

  manager_->Release();
  // Each page closes once its session's consumer is stopped.
  for (auto& page : leaving) EXPECT_TRUE(page->WaitClosed(2s));
  EXPECT_EQ(manager_->Unsubscribed().size(), leaving.size());
  EXPECT_FALSE(other->Closed());
}

TEST_F(HubTest, InvalidSessionIsNotifiedAndClosedShortlyAfter) {
  auto a = OpenPage();
  auto b = OpenPage();
  auto other = OpenPage("s2");
  ASSERT_TRUE(a && b && other);
  // Brings both pages past their replay, so the next frame they read is the one sent by onInvalid.
  ASSERT_TRUE(Sync(*a).empty());
  ASSERT_TRUE(Sync(*b).empty());

  const auto start = std::chrono::steady_clock::now();
  hub_->onInvalid("s1");
  // The session is gone from the list as soon as onInvalid returns, before its sockets have
  // closed.
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s2"});
  for (auto* page : {a.get(), b.get()}) {
    EXPECT_EQ(page->Next(), std::optional<std::string>(R"({"type":"invalid","sessionId":"s1"})"));
    EXPECT_TRUE(page->WaitClosed(2s));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The close comes a little after the frame, which gives the page time to read why. The lower
  // bound checks that pause and the upper one that it stays short.
  EXPECT_GE(elapsed, 140ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_FALSE(other->Closed());
  // The hub ended these pages on purpose, so they count neither as disconnects nor as a session
  // going offline.
  EXPECT_EQ(Disconnects(), 0);
  EXPECT_TRUE(manager_->Offline().empty());
}

TEST_F(HubTest, FailedSubscriptionSendsErrorAndDrops) {
  manager_->FailSubscribe("创建消费者失败：boom");
  auto c = Open("sessionId=s1");
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  // The error takes the place of "subscribed" and is the first frame the page sees.
  EXPECT_EQ(c->Next(), std::optional<std::string>(
                           R"({"type":"error","sessionId":"s1","code":"subscribe_failed","error":"创建消费者失败：boom"})"));
  EXPECT_TRUE(c->WaitClosed(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
  // The page never came online, so the manager hears neither that it is alive nor that it went
  // offline, although the connection counts as a disconnect.
  EXPECT_TRUE(manager_->Offline().empty());
  EXPECT_TRUE(manager_->Alive().empty());
  EXPECT_TRUE(hub_->OnlineSessions().empty());
  EXPECT_TRUE(Logged("订阅失败"));
}

// A consumer that could not be bound after the page was told "subscribed" (its name
// taken by a consumer of another subject): the session's pages hear it.
TEST_F(HubTest, LaterSubscribeFailureReachesTheSessionsPages) {
  auto a = OpenPage();
  auto b = OpenPage();
  auto other = OpenPage("s2");
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(Sync(*a).empty());
  ASSERT_TRUE(Sync(*b).empty());

  hub_->OnSubscribeFailed("s1", base::Error("消费者 c 的过滤主题 x 与会话主题 y 不符，拒绝绑定"));
  // As with an invalid session, its pages leave the list at once and are closed only after the
  // error frame.
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s2"});
  for (auto* page : {a.get(), b.get()}) {
    EXPECT_EQ(page->Next(),
              std::optional<std::string>(R"({"type":"error","sessionId":"s1","code":"subscribe_failed",)"
                                         R"("error":"消费者 c 的过滤主题 x 与会话主题 y 不符，拒绝绑定"})"));
    EXPECT_TRUE(page->WaitClosed(2s));
  }
  EXPECT_FALSE(other->Closed());
  EXPECT_TRUE(Sync(*other).empty());
  EXPECT_TRUE(Logged("订阅失败"));
  // A session without pages: nothing to tell.
  hub_->OnSubscribeFailed("s3", base::Error("x"));
}

TEST_F(HubTest, ReplayFailureDropsTheConnection) {
  // Only the history read fails. The watermark is still readable, so the handshake gets as far as
  // "subscribed" before the connection is dropped.
  store_->FailList(true);
  auto c = Open("sessionId=s1");
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(c->NextJSON(), "type"), "subscribed");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
  EXPECT_TRUE(Logged("补发历史失败，断开连接待重连重放"));
}

TEST_F(HubTest, HandshakeBufferOverflowDropsTheConnection) {
  // The page has nothing to resume from, so its replay starts after id 0. Holding that read keeps
  // the page in the handshake phase, where broadcasts are buffered.
  store_->HoldPageAfter(0);
  auto c = OpenPage();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return store_->Holding(); }));
  FramePtr f = MakeFrame(ServerMessage{.type = "natsStatus", .connected = true});
  // Fills the buffer exactly to its limit, which must still be accepted; the single frame after
  // the checks is the one too many.
  for (size_t i = 0; i < Hub::kHandshakeBufferSize; ++i) hub_->broadcast(f);
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s1"});
  EXPECT_EQ(Disconnects(), 0);
  hub_->broadcast(f);
  // Checked without waiting: the page is taken off the list inside the broadcast call that
  // overflows.
  EXPECT_TRUE(hub_->OnlineSessions().empty());
  // The replay is still waiting in the store and has to return before the connection can end.
  store_->Release();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
  EXPECT_TRUE(Logged("握手期缓冲已满，断开连接触发重连补发"));
}

TEST_F(HubTest, FullSendQueueDropsOnlyTheSlowPage) {
  auto slow = OpenPage("s1");
  auto fine = OpenPage("s2");
  ASSERT_TRUE(slow && fine);
  ASSERT_TRUE(Sync(*slow).empty());
  // The slow page stops reading: the socket buffers fill up, then its send queue.
  const store::Message big = Msg(1, std::string(16 * 1024, 'z'));
  // The limit only keeps the loop finite: 20000 messages of 16 KiB are about 312 MiB. The same id
  // is sent again and again, so the queue can fill only because live messages are not filtered by
  // id once the replay is over.
  for (int i = 0; i < 20000 && Disconnects() == 0; ++i) hub_->onMessage("s1", big);
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
  EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s2"});
  EXPECT_TRUE(WaitFor([&] { return manager_->Offline() == std::vector<std::string>{"s1"}; }));
  EXPECT_TRUE(Logged("发送队列已满，断开连接触发重连补发"));
  // The page of the other session was served throughout and has received none of the large
  // messages.
  EXPECT_TRUE(Sync(*fine).empty());
}

// Large messages fill the byte bound long before the frame count: a page that
// stops reading is dropped with a few dozen of them queued, not two thousand.
TEST_F(HubTest, QueuesAreBoundedByBytes) {
  const store::Message big = Msg(1, std::string(1 << 20, 'z'));
  struct Case {
    const char* name;
    bool during_handshake;  // the replay is held, so frames wait in the handshake buffer
    int most;               // frames sent at most before the drop must have happened
  };
  const Case cases[] = {
      {"send queue", false, 64},
      {"handshake buffer", true, static_cast<int>(Hub::kHandshakeBufferBytes >> 20) + 1},
  };
  int64_t drops = 0;  // every abnormal close counts, the fine pages' ends too
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Holds the replays of both pages opened next. The big messages go to s1 alone, so only the
    // slow page's buffer fills.
    if (tc.during_handshake) store_->HoldPageAfter(0);
    auto slow = OpenPage("s1");
    auto fine = OpenPage("s2");
    ASSERT_TRUE(slow && fine);
    if (tc.during_handshake) {
      ASSERT_TRUE(WaitFor([&] { return store_->Holding(); }));
    } else {
      ASSERT_TRUE(Sync(*slow).empty());
    }
    // Loopback socket buffers take a few megabytes before the queue grows.
    for (int i = 0; i < tc.most && Disconnects() == drops; ++i) {
      hub_->onMessage("s1", big);
      // A short pause between sends lets the hub record the drop, so the loop can stop soon after
      // it.
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(WaitFor([&] { return Disconnects() == drops + 1; }));
    EXPECT_EQ(hub_->OnlineSessions(), std::vector<std::string>{"s2"});
    store_->Release();
    EXPECT_TRUE(Sync(*fine).empty());
    // Goes away without unsubscribing, which counts as a second abnormal close; hence two per
    // case.
    fine.reset();
    drops += 2;
    // Waits for the count to settle, because the next case measures its own drop from this number.
    ASSERT_TRUE(WaitFor([&] { return Disconnects() == drops; }));
  }
  EXPECT_TRUE(Logged("发送队列已满，断开连接触发重连补发"));
  EXPECT_TRUE(Logged("握手期缓冲已满，断开连接触发重连补发"));
}

// After large messages a replay page holds fewer rows, so that one page of them is
// not hundreds of megabytes.
TEST_F(HubTest, ReplayPagesOfLargeMessagesHoldFewerRows) {
  // 256 KiB each, so the 40 messages hold 10 MiB. With short messages they would all fit in one
  // page of 500 rows.
  const size_t size = 256 << 10;
  for (int i = 1; i <= 40; ++i) store_->Add(Msg(i, std::string(size, 'r')));
  std::vector<int64_t> want(40);
  std::iota(want.begin(), want.end(), 1);
  auto replayed = [](WsClient& c) {
    std::vector<int64_t> ids;
    while (ids.size() < 40) {
      auto f = c.NextJSON();
      // Stops when no more frames come, so a replay that is too short fails the comparison instead
      // of hanging.
      if (f.empty()) break;
      for (int64_t id : Ids(f)) ids.push_back(id);
    }
    return ids;
  };
  {
    // The first replay of a fresh hub knows nothing yet of the messages' size.
    auto first = OpenPage();
    ASSERT_TRUE(first);
    EXPECT_EQ(replayed(*first), want);
  }
  // Separates the reads of the first replay from those of the second, whose page size is the one
  // under test.
  const size_t before = store_->ListCalls().size();
  auto c = OpenPage();
  ASSERT_TRUE(c);
  EXPECT_EQ(replayed(*c), want);
  auto calls = store_->ListCalls();
  // Rows whose data alone would fill a page's byte allowance. A real page must stay below that,
  // since each row takes more than its data.
  const int64_t rows = static_cast<int64_t>(Hub::kReplayPageBytes / size);
  EXPECT_GT(calls.size() - before, 2u) << "pages of fewer rows than the 40 stored";
  // Starts one past the first read of the second replay, so each difference lies within that
  // replay. The ids run without holes, so the distance between two start ids is the number of rows
  // in the page.
  for (size_t i = before + 1; i < calls.size(); ++i) {
    EXPECT_LT(calls[i] - calls[i - 1], rows) << "a page of more rows than " << Hub::kReplayPageBytes << " bytes allow";
  }
}

#ifndef _WIN32
// A connection's timers on the hub's workers needed descriptors of their own the
// first time (a fresh agent aborted when a crowd of pages had taken them all); the
// hub has them from the start.
TEST_F(HubTest, PagesNeedNoDescriptorsBeyondTheirSocket) {
  if (kiv::testing::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the address sanitizer needs descriptors of its own";
  kiv::testing::RawClient page;
  {
    // Uses up the descriptors but leaves one, so anything beyond the accepted socket that needs
    // its own would fail now. They are given back at the end of the block.
    kiv::testing::DescriptorExhaustion gone(1);  // the one the accept takes
    ASSERT_TRUE(gone.Exhausted());
    ASSERT_TRUE(page.Connect(port_));
    ASSERT_TRUE(page.Send("GET /ws?sessionId=s1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    // The 101 shows the upgrade was answered, and the session in the list shows that the handshake
    // went on past it without further descriptors.
    EXPECT_TRUE(page.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 101"));
    EXPECT_TRUE(WaitFor([&] { return hub_->OnlineSessions() == std::vector<std::string>{"s1"}; }));
  }
  // With descriptors free again, an ordinary page must get its full handshake from the same hub.
  auto again = OpenPage();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Sync(*again).empty());
}
#endif

TEST_F(HubTest, NatsStateGoesToEveryPage) {
  auto a = OpenPage("s1");
  auto b = OpenPage("s2");
  ASSERT_TRUE(a && b);
  hub_->SetNatsConnected(true);
  for (auto* page : {a.get(), b.get()}) {
    EXPECT_EQ(page->Next(), std::optional<std::string>(R"({"type":"natsStatus","connected":true})"));
  }
  // Opened after the change: the state is kept, so a new page learns it in its handshake instead
  // of waiting for the next broadcast.
  auto c = Open("sessionId=s3");
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(c->NextJSON(), "type"), "subscribed");
  EXPECT_EQ(c->Next(), std::optional<std::string>(R"({"type":"natsStatus","connected":true})"));
}

TEST_F(HubTest, PageMessagesUpToOneMebibyte) {
  auto c = OpenPage();
  ASSERT_TRUE(c);
  std::string prefix = R"({"type":"ping","pad":")";
  // The 2 is for the closing quote and brace, which brings the frame to exactly the limit. Further
  // down, subtracting 1 instead makes it one byte too long.
  std::string exact = prefix + std::string(Hub::kReadLimit - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), Hub::kReadLimit);
  ASSERT_TRUE(c->Send(exact));
  EXPECT_EQ(c->Next(), std::optional<std::string>(R"({"type":"pong"})"));

  std::string over = prefix + std::string(Hub::kReadLimit - prefix.size() - 1, 'p') + "\"}";
  // The result is ignored, because the hub may close the connection while the frame is still being
  // sent.
  c->Send(over);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == 1; }));
}

TEST_F(HubTest, HostHeaderAndSessionIdAreCheckedBeforeTheUpgrade) {
  // A complete upgrade request, so that the Host or the session id is the only thing the hub can
  // object to. The foreign Origin is sent along and must make no difference.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://anything.example\r\n";
  const std::string here = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string target;
    std::string host;
    std::string status;
    std::string body;
  };
  // The session id is checked after URL decoding: "%20" and "+" both arrive as a blank and "%3E"
  // as ">". An id must also be usable as part of a NATS subject, which rules out wildcards and
  // empty tokens.
  const Case cases[] = {
      {"foreign host", "/ws?sessionId=s1", "evil.example:" + std::to_string(port_), "403", "禁止访问"},
      {"other port", "/ws?sessionId=s1", "127.0.0.1:" + std::to_string(port_ + 1), "403", "禁止访问"},
      {"no session", "/ws", here, "400", "缺少 sessionId 参数"},
      {"empty session", "/ws?sessionId=&sinceId=3", here, "400", "缺少 sessionId 参数"},
      {"wildcard token", "/ws?sessionId=a.*", here, "400", "会话 ID 不合法：不能包含通配符主题段"},
      {"tail wildcard", "/ws?sessionId=a.%3E", here, "400", "会话 ID 不合法"},
      {"blank", "/ws?sessionId=a%20b", here, "400", "会话 ID 不合法：不能包含空白或控制字符"},
      {"plus is a blank", "/ws?sessionId=a+b", here, "400", "会话 ID 不合法"},
      {"empty token", "/ws?sessionId=a..b", here, "400", "会话 ID 不合法：不能包含空的主题段"},
      {"leading dot", "/ws?sessionId=.a", here, "400", "会话 ID 不合法"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string answer = kiv::testing::HttpRequest(port_, "GET", tc.target, tc.host, upgrade);
    // The first 12 characters are "HTTP/1.1 " and the three-digit status. The body is searched for
    // a part of the text only, which allows a longer explanation.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + tc.status) << answer;
    EXPECT_NE(answer.find(tc.body), std::string::npos) << answer;
  }
  // All of these were turned away before any consumer was started.
  EXPECT_TRUE(manager_->Subscribed().empty());

  // A request that is no upgrade is answered with a client error by the library.
  std::string plain = kiv::testing::HttpRequest(port_, "GET", "/ws?sessionId=s1", here);
  EXPECT_EQ(plain.substr(0, 10), "HTTP/1.1 4") << plain;

  // localhost and [::1] with our port are fine, from any Origin.
  WsClient::Options by_name;
  // Changes only the Host header; the connection still goes to the same port.
  by_name.host = "localhost:" + std::to_string(port_);
  by_name.headers["Origin"] = "https://site.example";
  auto c = Open("sessionId=s1", by_name);
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(c->NextJSON(), "type"), "subscribed");
  WsClient::Options v6;
  // An IPv6 address stands in brackets in the Host header, so its own colons must not be mistaken
  // for the start of the port.
  v6.host = "[::1]:" + std::to_string(port_);
  EXPECT_TRUE(Open("sessionId=s1", v6));

  WsClient::Refusal refusal;
  WsClient::Options evil;
  evil.host = "attacker.example:" + std::to_string(port_);
  EXPECT_FALSE(WsClient::Connect(port_, "/ws?sessionId=s1", evil, &refusal));
  EXPECT_EQ(refusal.status, 403);
}

// Pushes and acknowledgements are small writes a few milliseconds apart: with
// Nagle's algorithm on, each waited for the peer's delayed ACK of the one before.
TEST(HttpServerSocketTest, AcceptedConnectionsSendWithoutDelay) {
  httpserver::IoPool io(1);
  auto acc = httpserver::Listen(io.Context(), 0);
  ASSERT_TRUE(acc);
  const uint16_t port = acc->local_endpoint().port();
  // Holds -1 until the handler has run, then 1 or 0 for the option being on or off, or -2 if it
  // could not be read. The test can thus tell a failure from "off".
  std::atomic<int> seen{-1};
  httpserver::Router routes;
  routes.Fallback([&seen](std::shared_ptr<httpserver::Exchange> ex) {
    // Taking the stream over gives access to the accepted socket itself. The handler closes it
    // without an answer, which ends the client's request.
    auto stream = ex->TakeStream();
    boost::asio::ip::tcp::no_delay opt;
    boost::beast::error_code ec;
    stream.socket().get_option(opt, ec);
    seen = ec ? -2 : (opt.value() ? 1 : 0);
    stream.socket().close(ec);
  });
  httpserver::Server srv(io.Context(), std::move(*acc), std::move(routes), logging::Discard());
  srv.Start();
  (void)kiv::testing::HttpRequest(port, "GET", "/ws", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(WaitFor([&] { return seen.load() != -1; }, 5s));
  EXPECT_EQ(seen.load(), 1);
  srv.Shutdown(0ms);
  // This test has no fixture, so it drains the queue itself while the server, a local object here,
  // still exists.
  HubTest::StopIo(io);
}

TEST_F(HubTest, CloseEndsPagesQuietlyAndRefusesNewOnes) {
  auto a = OpenPage();
  ASSERT_TRUE(a);
  // Teardown calls Close once more, so a second call has to be harmless.
  hub_->Close();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(hub_->OnlineSessions().empty());
  EXPECT_EQ(Disconnects(), 0);
  EXPECT_TRUE(manager_->Offline().empty());
  WsClient::Refusal refusal;
  EXPECT_FALSE(WsClient::Connect(port_, "/ws?sessionId=s1", {}, &refusal));
  // The HTTP server is still running, so the refusal comes from the closed hub, as a 503 before
  // any upgrade.
  EXPECT_EQ(refusal.status, 503);
}

// Runs the same fixture over a real database. The fake store still exists but gets no calls from
// the hub, so counters are read from db_ and not through Disconnects.
class RealStoreHubTest : public HubTest {
 protected:
  // Does not call the base SetUp, which would start the hub on the fake: store_iface_ has to be
  // set before Start.
  void SetUp() override {
    auto opened = store::Store::Open(dir_ / "data.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    store_iface_ = app::NewStoreAdapter(db_.get());
    Start(config::Default());
  }
  void TearDown() override {
    // The adapter holds a plain pointer to the database, so the hub must be finished before the
    // database is closed.
    HubTest::TearDown();
    (void)db_->Close();
  }

  std::vector<int64_t> Insert(const std::string& session, int n, uint64_t first_seq) {
    std::vector<store::IncomingMessage> in;
    for (int i = 0; i < n; ++i) {
      // Sequence numbers run on from first_seq, and the data carries the index, so the fifth
      // message of a call holds {"n":4}.
      in.push_back({"kiv.session." + session, static_cast<int64_t>(first_seq + i), R"({"n":)" + std::to_string(i) + "}", true});
    }
    auto r = db_->InsertMessages(session, in, std::chrono::system_clock::now());
    EXPECT_TRUE(r);
    std::vector<int64_t> ids;
    if (r) {
      for (const auto& m : r->messages) ids.push_back(m.id);
    }
    return ids;
  }

  // Declared before db_, so the database object is destroyed before the directory that holds its
  // file.
  kiv::testing::TempDir dir_;
  std::unique_ptr<store::Store> db_;
};

TEST_F(RealStoreHubTest, AcknowledgedMessagesAreDeliveredAndNotReplayedAgain) {
  auto ids = Insert("s1", 5, 1);
  // Messages of another session, which must show up neither in the replay nor in the delivered
  // count.
  Insert("s2", 2, 1);
  ASSERT_EQ(ids.size(), 5u);
  auto c = OpenPage();
  ASSERT_TRUE(c);
  std::vector<int64_t> replayed;
  for (const auto& f : Sync(*c)) {
    for (int64_t id : Ids(f)) replayed.push_back(id);
  }
  EXPECT_EQ(replayed, ids);

  // The page acknowledges the first three; the fourth is reported twice.
  ASSERT_TRUE(c->Send(R"({"type":"ack","messageIds":[)" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) +
                      "," + std::to_string(ids[2]) + "]}"));
  ASSERT_TRUE(c->Send(R"({"type":"ack","duplicateMessageIds":[)" + std::to_string(ids[3]) + "]}"));
  ASSERT_TRUE(c->Send(R"({"type":"gap","fromId":1,"toId":)" + std::to_string(ids[4]) + "}"));
  EXPECT_TRUE(Sync(*c).empty());
  // Marks reach the store after the page's ping is answered, so the watermark has to be waited
  // for. It ends at the fourth id, because a duplicate report counts as an acknowledgement.
  EXPECT_TRUE(WaitFor([&] { return db_->GetDeliveredID("s1").value_or(-1) == ids[3]; }));
  EXPECT_EQ(db_->GetDeliveredID("s1").value_or(-1), ids[3]);
  EXPECT_EQ(db_->GetCounter(store::kCounterDuplicateMessages).value_or(-1), 1);
  // Three plain acknowledgements and one duplicate make four delivered; the reported gap adds
  // nothing here.
  EXPECT_EQ(db_->GetCounter(store::kCounterDeliveredMessages).value_or(-1), 4);
  c.reset();
  // Dropping the client without unsubscribing is an abnormal close, and the hub must have noticed
  // it before the next page opens.
  ASSERT_TRUE(WaitFor([&] { return db_->GetCounter(store::kCounterWsDisconnects).value_or(0) == 1; }));

  // A new page starts above the watermark and gets only the fifth message.
  auto again = Open("sessionId=s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(Int(again->NextJSON(), "lastMessageId"), ids[3]);
  EXPECT_EQ(Str(again->NextJSON(), "type"), "natsStatus");
  auto rest = again->NextJSON();
  // The timestamp is copied from the frame itself, because the real store was given the current
  // time. All other fields are compared exactly.
  EXPECT_EQ(json::serialize(rest), R"({"type":"message","sessionId":"s1","messageId":)" + std::to_string(ids[4]) +
                                       R"(,"data":{"n":4},"timestamp":)" + std::to_string(Int(rest, "timestamp")) + "}");
}

}  // namespace
}  // namespace kiv::wsproxy
