// The dashboard's JSON API over a real HTTP server and a real store, with the NATS
// side, the autostart switch and the updater as fakes.
#include "dashboard/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "buildinfo/buildinfo.h"
#include "support/fake_updater.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kiv::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kiv::testing::FakeUpdater;

using kiv::testing::WaitFor;
// The switch is a plain flag, so no test touches the real autostart entry of the machine.
class FakeAutostart : public autostart::Manager {
 public:
  base::Result<void> Enable() override {
    // A failure returns before the flag changes, so a refused call leaves the earlier state in
    // place, as LoggingAndAutostartSwitches relies on.
    if (fail) return base::Fail("注册表写入失败");
    enabled = true;
    return {};
  }
  base::Result<void> Disable() override {
    if (fail) return base::Fail("注册表写入失败");
    enabled = false;
    return {};
  }
  bool Enabled() override { return enabled; }
  // Both flags are atomic because requests are served off the test thread, which meanwhile sets or
  // reads them.
  std::atomic<bool> enabled{false};
  std::atomic<bool> fail{false};
};

// A status of 0 means that the reply was too short to hold a status line.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  // A body that is not JSON becomes a null value instead of an error here; as_object() or
  // as_array() on it then throws, and the test fails at that point.
  boost::json::value JSON() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

// Takes a whole reply as text. In "HTTP/1.1 200 OK" the three status digits start at index 9,
// after "HTTP/1.1 ", so "200" is read. The body is what follows the blank line, kept byte for byte
// so that tests can compare exact text.
Answer Parse(const std::string& raw) {
  Answer a;
  // Twelve characters are the least that hold the protocol, a space and three digits; anything
  // shorter, such as an empty reply, keeps status 0.
  if (raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  const size_t end = raw.find("\r\n\r\n");
  // With no blank line, end is npos: the whole text counts as headers and the body stays empty.
  a.headers = raw.substr(0, end);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  return a;
}

// SetUp builds the config file, store and log manager, but each test calls Start itself. That gap
// is where a test seeds the store, sets updater_ or swaps log_mgr_, since Start hands these to the
// server.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_path_ = dir_ / "config.json";
    config::Config c = config::Default();
    // The log folder lies in the temporary directory too, so switching file logging on writes
    // nothing outside it.
    c.logDir = dir_ / "logs";
    // The same record goes to disk and into cfg_, so FileConfig() equals cfg_->Get() until a
    // request changes something.
    ASSERT_TRUE(config::Save(c, cfg_path_));
    cfg_ = std::make_shared<config::SharedConfig>(c);
    auto st = store::Store::Open(dir_ / "data.db");
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    auto lm = logging::Manager::New(c.logDir, logging::ParseLevel(c.logLevel), false, base::DefaultClock(),
                                    [](std::string_view) {});
    ASSERT_TRUE(lm);
    log_mgr_ = std::move(*lm);
  }

  // Builds the dashboard server and puts a real HTTP listener before it. It may run again in one
  // test once the earlier pair is shut down; the new pair then takes the current cfg_path_ and a
  // new port.
  void Start() {
    // The server gets raw pointers to the store, the log manager and auto_, and callbacks that
    // capture the fixture. These must outlive it, and replacing store_ or log_mgr_ after this call
    // would leave it with a dangling pointer.
    server_ = Server::New(
        cfg_, cfg_path_, store_.get(), [this] { return connected_.load(); },
        [this] {
          // The callback can run on a serving thread while the test assigns the list, so it copies
          // under the lock.
          std::lock_guard l(mu_);
          return active_;
        },
        log_mgr_.get(), &auto_,
        [this] {
          std::lock_guard l(mu_);
          return online_;
        },
        [this] { ++restarts_; });
    // With updater_ left null no updater is set, which is the case the 503 update_unavailable
    // answers depend on.
    if (updater_) server_->SetUpdater(updater_);
    server_->SetOnConfigApplied([this] { ++applied_; });
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // number has to be read before the acceptor is moved into the HTTP server below.
    auto acc = httpserver::Listen(io_.Context(), 0);
    ASSERT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    httpserver::Router routes;
    // The same handler takes both the API prefix and the fallback, so an unknown API path and a
    // missing file end in the same place.
    routes.Prefix("/api/", server_->Handler());
    routes.Fallback(server_->Handler());
    http_ = std::make_unique<httpserver::Server>(io_.Context(), std::move(*acc), std::move(routes), logging::Discard());
    http_->Start();
  }

  // Incoming requests are stopped first, then the server behind them, then the I/O they run on.
  // The null checks cover a test that ended before Start had built either one.
  void TearDown() override {
    if (http_) http_->Shutdown(0ms);
    if (server_) server_->Close();
    io_.Stop();
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& headers = "") {
    std::optional<std::string> b;
    // PUT and POST pass a body even when it is empty, which is how the empty-body case reaches the
    // server; other methods pass none unless the test gives one.
    if (!body.empty() || method == "PUT" || method == "POST") b = body;
    return Parse(kiv::testing::HttpRequest(port_, method, target, "", headers, b));
  }

  // Stores n messages for one session in a single batch, with sequences first_seq to first_seq + n
  // - 1. For n = 3 and the default start these are 1, 2 and 3, with payloads {"n":0}, {"n":1} and
  // {"n":2}.
  void AddMessages(const std::string& session, int n, int64_t first_seq = 1) {
    std::vector<store::IncomingMessage> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back({"kiv.session." + session, first_seq + i, "{\"n\":" + std::to_string(i) + "}", true});
    }
    ASSERT_TRUE(store_->InsertMessages(session, batch, std::chrono::system_clock::now()));
  }

  // Reads the record back from disk, to show what was saved apart from what is in memory. A load
  // failure is reported and yields a default-constructed record, so the caller's comparison still
  // runs.
  config::Config FileConfig() {
    auto c = config::Load(cfg_path_);
    EXPECT_TRUE(c);
    return c ? *c : config::Config{};
  }

  kiv::testing::TempDir dir_;
  std::string cfg_path_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<logging::Manager> log_mgr_;
  FakeAutostart auto_;
  std::shared_ptr<FakeUpdater> updater_;
  std::atomic<bool> connected_{false};
  // Guards active_ and online_, which the server's callbacks read.
  std::mutex mu_;
  std::vector<std::string> active_;
  std::vector<std::string> online_;
  std::atomic<int> restarts_{0};
  std::atomic<int> applied_{0};

  // Declared before server_ and http_ because members are destroyed in reverse order: the HTTP
  // server goes first, then the dashboard server, then the pool they use.
  httpserver::IoPool io_{1};
  std::shared_ptr<Server> server_;
  std::unique_ptr<httpserver::Server> http_;
  uint16_t port_ = 0;
};

constexpr std::string_view kNoCacheHeader = "Cache-Control: no-store, no-cache, must-revalidate";

TEST_F(DashboardTest, StatusBeforeTheFirstConnectionAndWithoutUpdater) {
  Start();
  // Only one of the two counters is raised, so the 3 and the 0 checked below also show that they
  // are not mixed up.
  ASSERT_TRUE(store_->AddCounter(store::kCounterNatsDisconnects, 3));
  Answer a = Call("GET", "/api/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find(kNoCacheHeader), std::string::npos);
  EXPECT_NE(a.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(a.body.ends_with("}\n"));
  auto o = a.JSON().as_object();
  EXPECT_EQ(o.at("connected"), false);
  EXPECT_EQ(o.at("status"), "disconnected");
  EXPECT_EQ(o.at("version"), buildinfo::Version);
#ifdef _WIN32
  EXPECT_EQ(o.at("os"), "windows");
#else
  EXPECT_EQ(o.at("os"), "linux");
#endif
  EXPECT_EQ(o.at("arch"), "amd64");
  EXPECT_EQ(o.at("natsUrl"), cfg_->Get().natsUrl.c_str());
  EXPECT_EQ(o.at("disconnects"), 3);
  EXPECT_EQ(o.at("wsDisconnects"), 0);
  // Without an updater the object still exists but holds the stage alone, so a reader of the
  // status can rely on update.stage.
  EXPECT_EQ(boost::json::serialize(o.at("update")), R"({"stage":"idle"})");

  connected_ = true;
  o = Call("POST", "/api/status").JSON().as_object();  // any method
  EXPECT_EQ(o.at("connected"), true);
  EXPECT_EQ(o.at("status"), "connected");
}

TEST_F(DashboardTest, StatusCarriesTheUpdatersState) {
  updater_ = std::make_shared<FakeUpdater>();
  updater_->status = updater::Status{.Stage = "downloading", .Progress = 40, .Downloaded = 400, .Total = 1000};
  updater_->check = updater::CheckState{.At = 1700000000000, .Result = "已是最新版本"};
  // An interval of 90 seconds is reported as intervalMinutes 1: whole minutes, with the remaining
  // 30 seconds dropped.
  updater_->site = updater::SiteConfig{.URL = "http://127.0.0.1:8090", .AppID = "kiv-nats-agent",
                                       .Interval = std::chrono::seconds(90), .AutoUpdate = true};
  updater_->last = std::make_shared<updater::LastUpdate>(updater::LastUpdate{.Stage = "completed", .Version = "1.0.19"});
  updater_->available = updater::AvailableUpdate{.Version = "1.0.20", .URL = "http://x/p"};
  Start();
  const std::string update = boost::json::serialize(Call("GET", "/api/status").JSON().as_object().at("update"));
  // Comparing text instead of parsed values also fixes the key order and which empty fields
  // appear: the top level shows empty version, url and error, while lastUpdate leaves its unset
  // fields out.
  EXPECT_EQ(update,
            R"({"stage":"downloading","progress":40,"downloaded":400,"total":1000,"version":"","url":"","error":"",)"
            R"("check":{"at":1700000000000,"result":"已是最新版本"},)"
            R"("config":{"url":"http://127.0.0.1:8090","appId":"kiv-nats-agent","intervalMinutes":1,"prerelease":false,"autoUpdate":true},)"
            R"("lastUpdate":{"stage":"completed","version":"1.0.19"},"available":{"version":"1.0.20","url":"http://x/p"}})");
}

TEST_F(DashboardTest, StatsAndSubscriptionsWithActiveAndOnline) {
  AddMessages("s1", 3);
  AddMessages("s2", 2);
  ASSERT_TRUE(store_->MarkDeliveredBatch("s1", std::vector<int64_t>{1}, std::chrono::system_clock::now()));
  {
    std::lock_guard l(mu_);
    // "gone" has no stored messages. It still counts among the active subscriptions, giving 2, but
    // gets no row in the list, which comes from the store.
    active_ = {"s1", "gone"};
    online_ = {"s2"};
  }
  Start();
  EXPECT_EQ(Call("GET", "/api/subscriptions").status, 200);
  auto stats = Call("GET", "/api/stats").JSON().as_object();
  EXPECT_EQ(stats.at("overall").as_object().at("totalMessages"), 5);
  EXPECT_EQ(stats.at("overall").as_object().at("delivered"), 1);
  EXPECT_EQ(stats.at("activeSubscriptions"), 2);
  EXPECT_EQ(stats.at("onlineSessions"), 1);

  auto list = Call("GET", "/api/subscriptions").JSON().as_array();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    // The size and the keys at positions 0, 6 and 7 pin the shape of a row: the session first, the
    // two live flags after the stored figures.
    ASSERT_EQ(o.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(
                  {std::string(o.begin()[0].key()), std::string(o.begin()[6].key()), std::string(o.begin()[7].key())}),
              (std::vector<std::string>{"sessionId", "active", "online"}));
    seen[std::string(o.at("sessionId").as_string())] = {o.at("active").as_bool(), o.at("online").as_bool()};
  }
  EXPECT_EQ(seen["s1"], std::make_pair(true, false));
  EXPECT_EQ(seen["s2"], std::make_pair(false, true));
}

TEST_F(DashboardTest, EmptyStoreListsNoSubscriptions) {
  Start();
  Answer a = Call("GET", "/api/subscriptions");
  EXPECT_EQ(a.status, 200);
  // An empty store must give an empty array and not null, so that a client can loop over the
  // answer unchecked.
  EXPECT_EQ(a.body, "[]\n");
}

// A limit or offset that is not a number, or is negative, falls back to 100 and 0. One too large
// for an integer acts as a very large number instead: as a limit it returns all 150 rows, as an
// offset it skips them all.
TEST_F(DashboardTest, HistoryLimitOffsetAndNotFoundShapes) {
  AddMessages("s1", 150);
  // Inserted after the 150 rows of s1, these two get ids 151 and 152, so the newest row of this
  // session is 152.
  AddMessages("a", 2);
  Start();
  // With limit=10&offset=145, 145 of the 150 rows are skipped and 5 remain, ids 5 down to 1, so
  // count and first_id are both 5. An encoded slash is decoded before the path is split:
  // a%2Fmessages reads as session "a" plus "messages" and answers, while a%2Fb/messages has one
  // part too many and gives 404.
  struct Case {
    std::string target;
    int status;
    int count;         // rows, when 200
    int64_t first_id;  // id of the first row, when any
  };
  // s1's rows have ids 1..150; newest first.
  const Case cases[] = {
      {"/api/subscriptions/s1/messages", 200, 100, 150},
      {"/api/subscriptions/s1/messages?limit=abc&offset=-5", 200, 100, 150},
      {"/api/subscriptions/s1/messages?limit=0", 200, 0, 0},
      {"/api/subscriptions/s1/messages?limit=10&offset=145", 200, 5, 5},
      {"/api/subscriptions/s1/messages?limit=-1", 200, 100, 150},
      {"/api/subscriptions/s1/messages?limit=99999999999999999999", 200, 150, 150},
      {"/api/subscriptions/s1/messages?offset=99999999999999999999", 200, 0, 0},
      {"/api/subscriptions/s1/messages?limit=5&offset=x", 200, 5, 150},
      {"/api/subscriptions/none/messages", 200, 0, 0},
      {"/api/subscriptions/s1", 404, 0, 0},
      {"/api/subscriptions/s1/", 404, 0, 0},
      {"/api/subscriptions/s1/messages/x", 404, 0, 0},
      {"/api/subscriptions/s1/other", 404, 0, 0},
      {"/api/subscriptions/a%2Fb/messages", 404, 0, 0},
      {"/api/subscriptions/a%2Fmessages", 200, 2, 152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Call("GET", c.target);
    ASSERT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.headers.find(kNoCacheHeader), std::string::npos);
    // The 404 is plain text, so the JSON checks below would throw on it.
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
      continue;
    }
    auto rows = a.JSON().as_array();
    ASSERT_EQ(static_cast<int>(rows.size()), c.count);
    if (c.count > 0) EXPECT_EQ(rows[0].as_object().at("id"), c.first_id);
  }
}

// A trailing slash makes a path a non-route. POST is used to show that such a path gives 404, not
// the 405 that a known route gives for a wrong method.
TEST_F(DashboardTest, FilesAndNonRoutesAnswerFromTheFileServer) {
  Start();
  Answer root = Call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.headers.find(kNoCacheHeader), std::string::npos);
  for (const char* target : {"/api/update/", "/api/status/", "/api/nothing", "/nothing.js"}) {
    Answer a = Call("POST", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "404 page not found\n") << target;
    EXPECT_NE(a.headers.find(kNoCacheHeader), std::string::npos) << target;
  }
}

TEST_F(DashboardTest, ErrorCodesOfTheChangingRoutes) {
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  };
  // The expected codes follow the order of the checks: method, then body, then values. A port sent
  // as a string, or one too large for its integer type, is an invalid_body; an empty natsUrl is
  // well formed and fails only as invalid_config. The 503 rows work because this test sets no
  // updater.
  const Case cases[] = {
      {"POST", "/api/config", "{}", 405, "method_not_allowed"},
      {"HEAD", "/api/logging", "", 405, "method_not_allowed"},
      {"DELETE", "/api/autostart", "", 405, "method_not_allowed"},
      {"GET", "/api/restart", "", 405, "method_not_allowed"},
      {"GET", "/api/update", "", 405, "method_not_allowed"},
      {"GET", "/api/update/check", "", 405, "method_not_allowed"},
      {"PUT", "/api/config", "", 400, "invalid_body"},
      {"PUT", "/api/config", "{\"port\":", 400, "invalid_body"},
      {"PUT", "/api/config", "[1,2]", 400, "invalid_body"},
      {"PUT", "/api/config", "{\"port\":\"8080\"}", 400, "invalid_body"},
      {"PUT", "/api/config", "{\"port\":99999999999}", 400, "invalid_body"},
      {"POST", "/api/logging", "{\"enabled\":\"yes\"}", 400, "invalid_body"},
      {"POST", "/api/autostart", "true", 400, "invalid_body"},
      {"PUT", "/api/config", "{\"natsUrl\":\"\"}", 400, "invalid_config"},
      {"POST", "/api/update", "{}", 503, "update_unavailable"},
      {"POST", "/api/update/check", "", 503, "update_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.method == "HEAD") continue;  // no body
    auto o = a.JSON().as_object();
    EXPECT_EQ(o.at("code"), c.code.c_str());
    EXPECT_FALSE(o.at("error").as_string().empty());
  }
  EXPECT_EQ(Call("POST", "/api/config").JSON().as_object().at("error"), "不支持的请求方法");
  EXPECT_EQ(Call("PUT", "/api/config", "x").JSON().as_object().at("error"), "请求体格式错误");
  EXPECT_EQ(Call("POST", "/api/update", "{}").JSON().as_object().at("error"), "当前版本不支持自动更新");
  // After all the refusals nothing was applied, and the file still matches the running record.
  EXPECT_EQ(applied_.load(), 0);
  EXPECT_EQ(FileConfig(), cfg_->Get());
}

TEST_F(DashboardTest, PutConfigSubsetSavesTheWholeRecordWithoutRestart) {
  Start();
  // One body tests three tolerances: a key matches whatever its case, an unknown key is ignored,
  // and text after the first JSON value is not read, so port keeps its default.
  Answer a = Call("PUT", "/api/config", R"({"RETENTIONDAYS":7,"unknown":1} {"port":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true,\"restart\":false}\n");
  EXPECT_EQ(cfg_->Get().retentionDays, 7);
  config::Config want = config::Default();
  want.logDir = dir_ / "logs";
  want.retentionDays = 7;
  // Comparing the full record shows that a one-key request saves the other settings unchanged
  // instead of dropping them.
  EXPECT_EQ(FileConfig(), want);
  EXPECT_EQ(applied_.load(), 1);
  // The restart is delayed, so its absence can be judged only after the delay has passed, with a
  // margin.
  std::this_thread::sleep_for(Server::kRestartDelay + 200ms);
  EXPECT_EQ(restarts_.load(), 0);

  Answer got = Call("GET", "/api/config");
  EXPECT_EQ(got.body, config::Encode(cfg_->Get()) + "\n");
  EXPECT_NE(got.body.find("\"natsPassword\""), std::string::npos);
}

TEST_F(DashboardTest, EachConnectionKeyAsksForARestart) {
  Start();
  const std::pair<std::string, std::string> changes[] = {
      {"natsUrl", "\"nats://127.0.0.1:4333\""}, {"natsUser", "\"u\""},        {"natsPassword", "\"p\""},
      {"natsToken", "\"t\""},                   {"jetstreamStream", "\"S2\""}, {"subjectPrefix", "\"p2.\""},
      {"port", "18866"},                        {"logDir", "\"logs\""},
  };
  // Changes add up over the loop, so each request differs from the stored record in just its own
  // key, and the count rises by one per key.
  int want_restarts = 0;
  for (const auto& [key, value] : changes) {
    SCOPED_TRACE(key);
    Answer a = Call("PUT", "/api/config", "{\"" + key + "\":" + value + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true,\"restart\":true}\n");
    ++want_restarts;
    EXPECT_TRUE(WaitFor([&] { return restarts_.load() == want_restarts; }));
    // A restart under way makes the next request wait for nothing; let this one end.
    std::this_thread::sleep_for(200ms);
  }
  // The same values again change nothing.
  EXPECT_EQ(Call("PUT", "/api/config", R"({"natsUser":"u","port":18866})").body, "{\"ok\":true,\"restart\":false}\n");
  EXPECT_EQ(cfg_->Get().logDir, "logs");
}

TEST_F(DashboardTest, InvalidOrUnsavableConfigChangesNothing) {
  Start();
  const config::Config before = cfg_->Get();
  // The valid retentionDays must not slip through beside the bad port: a record is taken whole or
  // not at all.
  Answer a = Call("PUT", "/api/config", R"({"port":0,"retentionDays":9})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"code\":\"invalid_config\",\"error\":\"port 取值非法：0\"}\n");
  EXPECT_EQ(cfg_->Get(), before);
  EXPECT_EQ(FileConfig(), before);

  // A configuration path that cannot be written: 500, and the running record stays.
  server_->Close();
  http_->Shutdown(0ms);
  // The server was given its path when built, so the new path takes effect only through the second
  // Start.
  cfg_path_ = dir_ / "missing-dir/sub/config.json";
  fs::create_directories(dir_ / "missing-dir");
  std::ofstream(dir_ / "missing-dir/sub") << "a file where the folder should be";
  Start();
  // The port change would ask for a restart if it were saved, which makes the zero restarts below
  // meaningful.
  a = Call("PUT", "/api/config", R"({"retentionDays":9,"port":18870})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.JSON().as_object().at("code"), "save_failed");
  EXPECT_EQ(cfg_->Get(), before);
  EXPECT_EQ(applied_.load(), 0);
  std::this_thread::sleep_for(Server::kRestartDelay + 200ms);
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(DashboardTest, LoggingAndAutostartSwitches) {
  Start();
  auto lg = Call("GET", "/api/logging").JSON().as_object();
  EXPECT_EQ(lg.at("enabled"), false);
  EXPECT_EQ(lg.at("level"), "info");

  // The capital in "Enabled" shows that key case does not matter on this route either. One request
  // must reach three places: the live log manager, the record in memory and the file.
  EXPECT_EQ(Call("POST", "/api/logging", R"({"Enabled":true,"level":"debug"})").body, "{\"ok\":true}\n");
  EXPECT_TRUE(log_mgr_->FileEnabled());
  EXPECT_EQ(log_mgr_->GetLevel(), logging::kDebug);
  EXPECT_TRUE(cfg_->Get().logToFile);
  EXPECT_EQ(FileConfig().logLevel, "debug");
  // An unknown level acts as info and is kept as sent.
  EXPECT_EQ(Call("POST", "/api/logging", R"({"enabled":false,"level":"LOUD"})").status, 200);
  EXPECT_FALSE(log_mgr_->FileEnabled());
  EXPECT_EQ(log_mgr_->GetLevel(), logging::kInfo);
  EXPECT_EQ(FileConfig().logLevel, "LOUD");

  EXPECT_EQ(Call("GET", "/api/autostart").body, "{\"enabled\":false}\n");
  EXPECT_EQ(Call("POST", "/api/autostart", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(auto_.enabled);
  EXPECT_EQ(Call("POST", "/api/autostart", R"({"enabled":true})").status, 200);
  EXPECT_TRUE(auto_.enabled);
  EXPECT_TRUE(FileConfig().autoStart);
  EXPECT_EQ(Call("GET", "/api/autostart").body, "{\"enabled\":true}\n");

  // The switch is on at this point. The failed request to turn it off must leave autoStart true in
  // the record, in line with the real switch.
  auto_.fail = true;
  Answer a = Call("POST", "/api/autostart", R"({"enabled":false})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.JSON().as_object().at("code"), "autostart_error");
  EXPECT_TRUE(cfg_->Get().autoStart);
}

TEST_F(DashboardTest, LoggingFailureChangesNothing) {
  // The log folder is a file: switching file logging on fails.
  config::Config c = cfg_->Get();
  std::ofstream(dir_ / "blocked") << "x";
  // Creating the manager succeeds because file logging starts switched off; the bad folder matters
  // only once a request turns it on.
  auto lm = logging::Manager::New(dir_ / "blocked", logging::kInfo, false, base::DefaultClock(), [](std::string_view) {});
  ASSERT_TRUE(lm);
  // This has to come before Start, which passes the raw pointer on.
  log_mgr_ = std::move(*lm);
  Start();
  Answer a = Call("POST", "/api/logging", R"({"enabled":true,"level":"debug"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.JSON().as_object().at("code"), "log_error");
  // The level came in the same request, so it must not change when the file part fails.
  EXPECT_EQ(log_mgr_->GetLevel(), logging::kInfo);
  EXPECT_EQ(cfg_->Get(), c);
}

TEST_F(DashboardTest, RestartAnswersFirstThenRestartsOnce) {
  Start();
  // Taken before the request is sent, so the measured time includes the whole delay and cannot
  // come out shorter than it.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("POST", "/api/restart").body, "{\"ok\":true}\n");
  // The caller already has its answer while the restart is still pending; restarting first could
  // cut the connection before the reply.
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return restarts_.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Server::kRestartDelay);
}

// Three restart requests and one config change that needs a restart all fall within one delay and
// share a single restart. The config answer still says restart true, because one is coming.
TEST_F(DashboardTest, RequestsWhileARestartWaitsAddNone) {
  Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("POST", "/api/restart").status, 200);
  EXPECT_EQ(Call("PUT", "/api/config", R"({"port":18877})").body, "{\"ok\":true,\"restart\":true}\n");
  EXPECT_TRUE(WaitFor([&] { return restarts_.load() == 1; }));
  // Another full delay passes before the second check, so a restart queued separately would have
  // shown up by then.
  std::this_thread::sleep_for(Server::kRestartDelay + 200ms);
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(DashboardTest, CloseDropsARestartNotYetDue) {
  Start();
  EXPECT_EQ(Call("POST", "/api/restart").status, 200);
  // Closing while the delay still runs must drop the pending callback, which captures the fixture
  // and would otherwise run during or after teardown.
  server_->Close();
  std::this_thread::sleep_for(Server::kRestartDelay + 200ms);
  EXPECT_EQ(restarts_.load(), 0);
}

// For changing methods a foreign or null Origin, or Sec-Fetch-Site: cross-site, gives 403, and the
// latter does so even beside a matching Origin. The port is part of the comparison, so localhost:1
// is refused while localhost with the server's own port passes. A request with neither header
// passes, as do the GET rows.
TEST_F(DashboardTest, CrossSiteChangesAreRefused) {
  Start();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string method, target, headers;
    int status;
  };
  const Case cases[] = {
      {"PUT", "/api/config", "Origin: http://evil.example\r\n", 403},
      {"PUT", "/api/config", "Origin: null\r\n", 403},
      {"POST", "/api/restart", "Origin: http://localhost:1\r\n", 403},
      {"POST", "/api/logging", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/api/autostart", "Origin: " + own + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"PUT", "/api/config", "Origin: " + own + "\r\n", 200},
      {"PUT", "/api/config", "Origin: http://localhost:" + std::to_string(port_) + "\r\n", 200},
      {"PUT", "/api/config", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"PUT", "/api/config", "", 200},
      {"GET", "/api/config", "Origin: http://evil.example\r\n", 200},
      {"GET", "/api/status", "Sec-Fetch-Site: cross-site\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    // An empty object changes no setting, so the accepted PUTs ask for no restart and the zero
    // count at the end holds.
    const std::string body = c.method == "GET" ? "" : "{}";
    Answer a = Call(c.method, c.target, body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Without this header a browser does not let a page of another origin read the reply, which
    // matters for the GET rows that answer 200.
    EXPECT_EQ(a.headers.find("Access-Control-Allow-Origin"), std::string::npos);
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"code\":\"forbidden_origin\",\"error\":\"不允许跨站请求\"}\n");
    }
  }
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(DashboardTest, UpdateRoutesMapTheUpdatersAnswers) {
  updater_ = std::make_shared<FakeUpdater>();
  Start();
  Answer ok = Call("POST", "/api/update", R"({"url":"http://h/p","version":"1.0.19","sha256":"ab","force":true})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true,\"stage\":\"downloading\",\"version\":\"1.0.19\"}\n");
  {
    // The lock covers reading what the request left in the fake, and the block releases it before
    // the next request.
    auto l = updater_->Lock();
    ASSERT_TRUE(updater_->started);
    EXPECT_EQ(updater_->started->URL, "http://h/p");
    EXPECT_TRUE(updater_->started->Force);
    // The request named no platform, so the field arrives empty instead of being filled in by the
    // route.
    EXPECT_EQ(updater_->started->OS, "");
  }

  // Busy and not-newer conflict with the present state and map to 409; faults in the request
  // itself map to 400. The empty code stands for an error without a code, which gives 400 and the
  // general code update_failed.
  const std::tuple<std::string_view, int> refusals[] = {
      {updater::kCodeBusy, 409},          {updater::kCodeNotNewer, 409},       {updater::kCodeInvalidSHA256, 400},
      {updater::kCodeInvalidURL, 400},    {updater::kCodeInvalidPlatform, 400}, {"", 400},
  };
  for (auto [code, status] : refusals) {
    SCOPED_TRACE(code);
    {
      auto l = updater_->Lock();
      updater_->refusal = code.empty() ? base::Error("磁盘已满") : updater::StartError(code, "拒绝");
    }
    Answer a = Call("POST", "/api/update", "{}");
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.JSON().as_object().at("code"), code.empty() ? "update_failed" : std::string(code).c_str());
  }

  {
    auto l = updater_->Lock();
    updater_->check_result = updater::CheckResult{.UpToDate = true, .LatestVersion = "1.0.18", .Reason = "up_to_date"};
  }
  EXPECT_EQ(Call("POST", "/api/update/check").body,
            "{\"ok\":true,\"result\":{\"upToDate\":true,\"latestVersion\":\"1.0.18\",\"reason\":\"up_to_date\"}}\n");
  {
    auto l = updater_->Lock();
    // A failed check answers 502, since the fault lies with the update site, yet still carries the
    // result object. Its unset fields are left out, so only the error appears there.
    updater_->check_result = updater::CheckResult{.Err = "站点无响应"};
    updater_->check_error = base::Error("站点无响应");
  }
  Answer failed = Call("POST", "/api/update/check");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body,
            "{\"ok\":false,\"code\":\"check_failed\",\"error\":\"站点无响应\",\"result\":{\"error\":\"站点无响应\"}}\n");
}

// Checks wait for the update site: while two of them wait, the status still answers,
// and a check ends as soon as its caller goes away.
TEST_F(DashboardTest, WaitingChecksHoldNothingElseAndEndWithTheirCaller) {
  updater_ = std::make_shared<FakeUpdater>();
  // Makes a check wait inside the fake, in place of a site that does not answer.
  updater_->block_check = true;
  Start();
  std::vector<kiv::testing::SocketHandle> fds;
  for (int i = 0; i < 2; ++i) {
    // Raw sockets are used because Call returns only with a reply, and these requests get none
    // while the check waits.
    const kiv::testing::SocketHandle fd = kiv::testing::OpenSocket();
    ASSERT_NE(fd, kiv::testing::kNoSocket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "POST /api/update/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nContent-Length: 0\r\n\r\n";
    send(fd, req.data(), static_cast<int>(req.size()), kiv::testing::kSendFlags);
    fds.push_back(fd);
  }
  // Gives both requests time to reach the updater, so the calls below really run beside two
  // waiting checks.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  EXPECT_EQ(Call("GET", "/api/stats").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // With the connections still open no check may have been cancelled; this ties the cancellation
  // awaited below to the closing of the sockets.
  EXPECT_FALSE(updater_->check_cancelled);
  for (const auto fd : fds) kiv::testing::CloseSocket(fd);
  EXPECT_TRUE(WaitFor([&] { return updater_->check_cancelled.load(); }, 3s));
}

}  // namespace
}  // namespace kiv::dashboard
