// The x86-64 Windows agent under wine64 against a Linux nats-server with JetStream:
// it starts and connects, a second start leaves, it registers its link handler and its
// autostart entry in the registry, a page gets and acknowledges every message across a
// kill -9 of the agent, it says it runs on Windows, and its tray works on a virtual
// display. Skipped, with the reason, without the Windows build, Wine or Xvfb.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/js_backend.h"
#include "support/nats_server.h"
#include "support/net.h"
#include "support/page_client.h"
#include "support/wait.h"
#include "wine/agent/wine_harness.h"

namespace kiv::winetest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNextVersion = KIV_NEXT_VERSION;

// A JSON answer's body as an object; an empty object when it is none.
boost::json::object JsonBody(const std::string& answer) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(testing::HttpBody(answer), ec);
  return !ec && v.is_object() ? v.get_object() : boost::json::object();
}

// The site's back-end: publishes with JetStream's confirmation, retried under the same
// message id (stored once) while the server is busy.
class Backend : public testing::JsBackend {
 public:
  using JsBackend::JsBackend;

  uint64_t Publish(const std::string& subject, const std::string& data, const std::string& msg_id) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      auto ack = js_->Publish(subject, {{"Nats-Msg-Id", msg_id}}, data);
      if (ack) return ack->seq;
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  bool HasConsumer(const std::string& stream, const std::string& durable) {
    return static_cast<bool>(js_->GetConsumerInfo(stream, durable));
  }
};

class WineAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = FindSetup();
    if (!setup_.missing.empty()) GTEST_SKIP() << setup_.missing;
    display_ = std::make_unique<VirtualDisplay>(scratch_.Path());
    if (display_->Name().empty()) GTEST_SKIP() << "Xvfb is missing or did not start";
    setup_.display = display_->Name();
    ASSERT_TRUE(nats_.Start()) << nats_.LogText();
    const std::string failed = PreparePrefix(setup_, scratch_.Path());
    ASSERT_TRUE(failed.empty()) << failed;
    app_data_ = AppData(setup_);
    ASSERT_FALSE(app_data_.empty()) << "no %APPDATA% in " << setup_.prefix;
    // Every check starts from no configuration and no data.
    std::error_code ec;
    fs::remove_all(ConfigDir(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::string ConfigDir() const { return app_data_ + "/kiv-nats-agent"; }

  // config.json on a free port, connected to the test's nats-server.
  uint16_t WriteConfig(const std::string& extra = "") {
    const uint16_t port = testing::FreePort();
    fs::create_directories(ConfigDir());
    std::ofstream(ConfigDir() + "/config.json")
        << "{\"port\": " << port << ", \"natsUrl\": \"" << nats_.Url() << "\", \"logLevel\": \"info\"" << extra << "}";
    return port;
  }

  std::unique_ptr<Agent> StartAgent(std::vector<std::string> args = {}) {
    return std::make_unique<Agent>(setup_, scratch_.Path(), scratch_ / ("agent-" + std::to_string(++starts_) + ".err"),
                                   std::move(args));
  }

  RunResult Reg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"reg"};
    all.insert(all.end(), args.begin(), args.end());
    return RunWine(setup_, all, scratch_.Path());
  }

  WineSetup setup_;
  testing::TempDir scratch_;
  std::unique_ptr<VirtualDisplay> display_;
  testing::NatsServer nats_;
  std::string app_data_;
  int starts_ = 0;
};

// The agent comes up under Wine, connects to the Linux server, says it runs on
// Windows, and ends cleanly when asked to quit.
TEST_F(WineAgentTest, StartsConnectsAndAnswersAsWindows) {
  const uint16_t port = WriteConfig();
  auto agent = StartAgent();
  ASSERT_EQ(agent->WaitReady(), port) << agent->Stderr();
  ASSERT_TRUE(agent->Proc().WaitForStderr("NATS 连接成功", 20s)) << agent->Stderr();

  const std::string answer = testing::HttpRequest(port, "GET", "/api/status");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  const auto status = JsonBody(answer);
  ASSERT_FALSE(status.empty()) << answer;
  EXPECT_NE(answer.find("\"os\":\"windows\""), std::string::npos) << answer;
  EXPECT_EQ(status.at("arch").as_string(), "amd64");
  EXPECT_TRUE(status.at("connected").as_bool()) << answer;
  EXPECT_EQ(status.at("natsUrl").as_string(), nats_.Url());

  EXPECT_EQ(agent->Stop(), std::optional<int>(0)) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("msg=用户选择退出"), std::string::npos) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("msg=正在退出..."), std::string::npos) << agent->Stderr();
  EXPECT_TRUE(fs::exists(ConfigDir() + "/data.db"));
}

// A second start against the same configuration leaves at once, with status 0 and the
// line, while the first keeps serving.
TEST_F(WineAgentTest, SecondInstanceSaysSoAndExits) {
  const uint16_t port = WriteConfig();
  auto first = StartAgent();
  ASSERT_EQ(first->WaitReady(), port) << first->Stderr();
  auto second = StartAgent();
  EXPECT_EQ(second->Proc().Wait(60s), std::optional<int>(0)) << second->Stderr();
  EXPECT_NE(second->Stderr().find("已有实例在运行，本次启动退出"), std::string::npos) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("服务已启动"), std::string::npos) << second->Stderr();
  EXPECT_FALSE(first->Proc().Exited());
  EXPECT_TRUE(testing::HttpRequest(port, "GET", "/api/status").starts_with("HTTP/1.1 200 "));
}

// The nats:// link handler is written at every start; the Run value follows the
// dashboard's autostart switch. Both read back with Wine's reg.
TEST_F(WineAgentTest, RegistryHoldsTheLinkHandlerAndFollowsAutostart) {
  const std::string run_key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
  const std::string link_key = R"(HKCU\Software\Classes\nats)";
  // Left from an earlier run, they would prove nothing.
  Reg({"delete", link_key, "/f"});
  Reg({"delete", run_key, "/v", "kiv-nats-agent", "/f"});
  ASSERT_NE(Reg({"query", link_key}).status, std::optional<int>(0));

  const uint16_t port = WriteConfig();
  auto agent = StartAgent();
  ASSERT_EQ(agent->WaitReady(), port) << agent->Stderr();
  const std::string exe = WindowsPath(setup_.exe);

  RunResult command = Reg({"query", link_key + R"(\shell\open\command)", "/ve"});
  EXPECT_EQ(command.status, std::optional<int>(0)) << command.err;
  EXPECT_NE(command.out.find("REG_SZ    \"" + exe + "\" \"%1\""), std::string::npos) << command.out;
  RunResult scheme = Reg({"query", link_key});
  EXPECT_NE(scheme.out.find("URL:NATS Protocol"), std::string::npos) << scheme.out;
  EXPECT_NE(scheme.out.find("URL Protocol"), std::string::npos) << scheme.out;

  struct Case {
    const char* body;
    bool present;
  };
  for (const Case& c : {Case{R"({"enabled":true})", true}, Case{R"({"enabled":false})", false}}) {
    SCOPED_TRACE(c.body);
    const std::string answer = testing::HttpRequest(port, "POST", "/api/autostart", "", "", std::string(c.body));
    EXPECT_NE(testing::HttpBody(answer).find(R"({"ok":true})"), std::string::npos) << answer;
    const auto state = JsonBody(testing::HttpRequest(port, "GET", "/api/autostart"));
    EXPECT_TRUE(state.contains("enabled") && state.at("enabled").as_bool() == c.present);
    RunResult run = Reg({"query", run_key, "/v", "kiv-nats-agent"});
    if (c.present) {
      EXPECT_EQ(run.status, std::optional<int>(0)) << run.err;
      EXPECT_NE(run.out.find("kiv-nats-agent    REG_SZ    \"" + exe + "\" --minimized"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.status, std::optional<int>(0)) << run.out;
      EXPECT_EQ(run.out.find("kiv-nats-agent    REG_SZ"), std::string::npos) << run.out;
    }
  }
}

// One page, 2,000 messages to its session, and the agent killed with -9 while they are
// published: what was published while it was down or had been fetched and not yet
// passed on comes after the restart. Every message reaches the page and is
// acknowledged; a repeat of an id the page already has is allowed (the page tells it by
// id and acknowledges it as a duplicate), one message under two ids is not.
TEST_F(WineAgentTest, PageReceivesAndAcknowledgesEveryMessageAcrossAKillNine) {
  constexpr int kMessages = 2000;
  const std::string session = "wine-s1";
  Backend backend(nats_.Url());
  ASSERT_TRUE(backend.ok());
  ASSERT_TRUE(backend.AddStream("KIV_SESSIONS", "kiv.session.>"));
  ASSERT_TRUE(backend.AddStream("KIV_ACTIONS", "kiv.agent.actions"));

  WriteConfig(R"(, "ackWaitSeconds": 2, "consumerAckWaitSeconds": 4)");
  auto agent = StartAgent();
  uint16_t port = agent->WaitReady();
  ASSERT_NE(port, 0) << agent->Stderr();
  ASSERT_TRUE(agent->Proc().WaitForStderr("NATS 连接成功", 20s)) << agent->Stderr();

  // The page comes back within 2 s of the agent, not after the SDK's longer back-off.
  testing::PageGroup pages(port, testing::PageOptions{.reconnect_first = 500ms, .reconnect_max = 2000ms});
  auto page = pages.Add(session);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return page->Report().subscribed > 0 && backend.HasConsumer("KIV_SESSIONS", "kiv-session-" + session); },
      30s))
      << agent->Stderr();

  std::mutex mu;
  std::vector<std::string> published;
  std::atomic<int> count{0};
  std::atomic<bool> publish_failed{false};
  std::thread publisher([&] {
    const auto start = Clock::now();
    for (int k = 0; k < kMessages; ++k) {
      std::this_thread::sleep_until(start + k * 4ms);  // about 250 a second
      const std::string uid = "wine-" + std::to_string(k);
      if (backend.Publish("kiv.session." + session, R"({"u":")" + uid + R"("})", uid) == 0) {
        publish_failed = true;
        return;
      }
      std::lock_guard lock(mu);
      published.push_back(uid);
      count = k + 1;
    }
  });

  ASSERT_TRUE(testing::WaitFor([&] { return count >= kMessages / 3; }, 60s));
  const int at_kill = count;
  const bool killed = agent->Kill();
  const std::string first_log = agent->Stderr();
  std::this_thread::sleep_for(1s);
  agent = StartAgent();
  port = agent->WaitReady();
  const int at_ready = count;
  publisher.join();
  ASSERT_TRUE(killed) << "the agent had ended before the kill:\n" << first_log;
  ASSERT_NE(port, 0) << agent->Stderr();
  pages.SetPort(port);
  ASSERT_FALSE(publish_failed);
  ASSERT_EQ(published.size(), static_cast<size_t>(kMessages));
  std::cout << "[ kill -9  ] after " << at_kill << " published; serving again after " << at_ready << std::endl;
  EXPECT_LT(at_kill, kMessages) << "the kill came after the last message";
  EXPECT_GT(at_ready, at_kill) << "nothing was published while the agent was down";

  // Every published message came to the page under one id and was handed on; the page
  // has written every acknowledgement.
  std::string why;
  const bool arrived = testing::WaitFor(
      [&] {
        const auto r = page->Report();
        std::map<std::string, std::set<int64_t>> ids_of;
        for (const auto& [id, uid] : r.received) ids_of[uid].insert(id);
        std::set<std::string> handed;
        for (const auto& [id, uid] : r.delivered) handed.insert(uid);
        size_t missing = 0, unhanded = 0, split = 0;
        for (const auto& uid : published) {
          auto it = ids_of.find(uid);
          if (it == ids_of.end()) ++missing;
          else if (it->second.size() > 1) ++split;
          if (!handed.contains(uid)) ++unhanded;
        }
        std::ostringstream s;
        s << "received " << r.received.size() << " ids (" << r.items << " items, " << r.repeats << " repeats), missing "
          << missing << ", not handed on " << unhanded << ", under two ids " << split << ", acks queued " << r.ack_queue
          << ", unknown " << (ids_of.size() > published.size() ? ids_of.size() - published.size() : 0);
        for (const auto& f : r.faults) s << "\n  FAULT " << f;
        why = s.str();
        return missing == 0 && unhanded == 0 && split == 0 && r.ack_queue == 0 && r.faults.empty() &&
               ids_of.size() == published.size();
      },
      90s);
  std::cout << "[ page     ] " << why << std::endl;
  ASSERT_TRUE(arrived) << why << "\n" << agent->Stderr();
  const auto report = page->Report();
  for (const auto& [id, uid] : report.received) EXPECT_TRUE(report.acked.contains(id)) << "id " << id << " not acknowledged";

  // The agent took the acknowledgements: every stored message is delivered, each once.
  boost::json::object overall;
  const bool all_delivered = testing::WaitFor(
      [&] {
        auto stats = JsonBody(testing::HttpRequest(port, "GET", "/api/stats"));
        if (!stats.contains("overall")) return false;
        overall = stats.at("overall").as_object();
        return overall.at("delivered").to_number<int64_t>() == kMessages &&
               overall.at("totalMessages").to_number<int64_t>() == kMessages;
      },
      30s);
  EXPECT_TRUE(all_delivered) << boost::json::serialize(overall);

  ASSERT_EQ(agent->Stop(), std::optional<int>(0)) << agent->Stderr();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((ConfigDir() + "/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto count_of = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  };
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM messages"), kMessages);
  EXPECT_EQ(count_of("SELECT COUNT(DISTINCT json_extract(data, '$.u')) FROM messages"), kMessages);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM messages WHERE status = 'delivered'"), kMessages);
  sqlite3_close(db);
}

// tests/wine/tray_check.sh against the agent itself: a configuration of its own given
// with -config, so that it connects and the icon turns green; the screenshots stay in
// the Wine folder ("tray").
TEST_F(WineAgentTest, TrayCheckPassesAgainstTheAgent) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert", "compare", "bash"}) {
    if (testing::FindOnPath(tool, "").empty()) GTEST_SKIP() << tool << " is missing";
  }
  const std::string dir = setup_.dir + "/tray-agent";
  const std::string out = setup_.dir + "/tray";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  std::ofstream(dir + "/config.json") << "{\"port\": " << testing::FreePort() << ", \"natsUrl\": \"" << nats_.Url()
                                      << "\", \"logLevel\": \"info\", \"autoUpdate\": false}";
  // The day file the agent logs to, named by the local date as the agent names it.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::strftime(name, sizeof name, "agent-%Y-%m-%d.log", &tm);

  testing::Process check("/bin/bash", {KIV_TRAY_CHECK, setup_.exe, out},
                         {{"TRAY_ARGS", "-config " + WindowsPath(dir + "/config.json")},
                          {"TRAY_LOG", dir + "/logs/" + name},
                          {"TRAY_QUIT_LINE", "msg=用户选择退出"},
                          {"TRAY_CONNECTED_LINE", "NATS 连接成功"},
                          {"TRAY_DRIVER", "0"},
                          {"TRAY_CTRLC", "0"},
                          {"WINEPREFIX", ""},
                          {"WINELOADER", ""}},
                         scratch_ / "tray-check.err", scratch_ / "tray-check.out");
  const auto status = check.Wait(200s);
  std::cout << check.Stdout() << check.Stderr();
  ASSERT_EQ(status, std::optional<int>(0)) << "pictures and logs in " << out;
  for (const char* shot : {"tray-tooltip.png", "tray-menu.png", "shot-connected.png"}) {
    EXPECT_TRUE(fs::exists(out + "/" + shot)) << shot;
  }
}

// The self-update on Windows: the next build, signed with the Windows build's publisher
// key and published on a Linux update site, is found by the agent's own check at start,
// installed over the running program's file, and the process it starts comes back on
// the same port as the new version, telling pages the update completed. The successor is
// not a child of the test, so it is found by its port and ended with taskkill.
TEST_F(WineAgentTest, SignedPackageInstallsAndTheNewBuildComesBack) {
  const char* next = std::getenv("KIV_WIN_AGENT_NEXT");
  const char* key = std::getenv("KIV_WIN_UPDATE_KEY");
  if (next == nullptr || *next == '\0' || key == nullptr || *key == '\0') {
    GTEST_SKIP() << "KIV_WIN_AGENT_NEXT and KIV_WIN_UPDATE_KEY are not set (scripts/test-windows.sh sets them to the "
                    "next-version build and the Windows build's publisher key)";
  }
  const std::string bin = setup_.dir + "/update/bin";
  const std::string site_dir = setup_.dir + "/update/site";
  std::error_code ec;
  fs::remove_all(setup_.dir + "/update", ec);
  fs::create_directories(bin);
  fs::create_directories(site_dir);
  WineSetup copy = setup_;
  copy.exe = bin + "/kiv-nats-agent.exe";
  fs::copy_file(setup_.exe, copy.exe);

  const uint16_t site_port = testing::FreePort();
  testing::Process site(KIV_UPDATE_SITE_BIN,
                        {"serve", "--dir", site_dir, "--listen", "127.0.0.1:" + std::to_string(site_port)}, {},
                        scratch_ / "site.err");
  ASSERT_TRUE(testing::WaitFor(
      [&] { return !testing::HttpRequest(site_port, "GET", "/api/v1/apps/x/latest").empty(); }, 10s))
      << site.Stderr();
  {
    testing::Process add(KIV_UPDATE_SITE_BIN,
                         {"add", "--dir", site_dir, "--file", next, "--version", kNextVersion, "--notes", "wine",
                          "--os", "windows", "--arch", "amd64", "--key", key},
                         {}, scratch_ / "add.err");
    ASSERT_EQ(add.Wait(60s), std::optional<int>(0)) << add.Stderr();
  }

  const uint16_t port = WriteConfig(", \"updateUrl\": \"http://127.0.0.1:" + std::to_string(site_port) +
                                    "\", \"updateAppId\": \"kiv-nats-agent\", \"updateIntervalMinutes\": 60, "
                                    "\"autoUpdate\": true");
  // Whatever the checks leave running in the prefix ends with them: the successor is no
  // child of this test.
  struct EndPrefix {
    const WineSetup& s;
    std::string scratch;
    ~EndPrefix() { testing::Process(s.server, {"-k"}, WineEnv(s), scratch + "/wineserver-k.err").Wait(20s); }
  } end_prefix{setup_, scratch_.Path()};
  auto logs = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(ConfigDir() + "/logs", ec)) {
      std::ifstream in(e.path());
      all += "--- " + e.path().filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };

  Agent agent(copy, scratch_.Path(), scratch_ / "agent-update.err");
  ASSERT_TRUE(agent.Proc().WaitForStderr("检查到新版本，开始自动更新", 60s)) << agent.Stderr() << logs();
  ASSERT_EQ(agent.Proc().Wait(60s), std::optional<int>(0)) << agent.Stderr() << logs();
  EXPECT_NE(agent.Stderr().find("reason=更新完成"), std::string::npos) << agent.Stderr();

  // The successor takes the same port once the old process has let it go.
  std::string status;
  const bool new_version = testing::WaitFor(
      [&] {
        status = testing::HttpRequest(port, "GET", "/api/status");
        return status.find(std::string("\"version\":\"") + kNextVersion + "\"") != std::string::npos;
      },
      90s);
  ASSERT_TRUE(new_version) << status << "\n" << agent.Stderr() << logs();

  testing::PageGroup pages(port, testing::PageOptions{});
  auto page = pages.Add("wine-update");
  boost::json::object last;
  const bool told = testing::WaitFor(
      [&] {
        for (const auto& text : page->Report().frames) {
          boost::system::error_code jec;
          auto v = boost::json::parse(text, jec);
          if (jec || !v.is_object() || !v.as_object().contains("lastUpdate")) continue;
          if (v.as_object().at("type") != "subscribed") continue;
          last = v.as_object().at("lastUpdate").as_object();
          return true;
        }
        return false;
      },
      30s);
  ASSERT_TRUE(told) << logs();
  EXPECT_EQ(last.at("stage"), "completed") << boost::json::serialize(last);
  EXPECT_EQ(last.at("actualVersion"), kNextVersion) << boost::json::serialize(last);

  // The program's file is the new build; the old one stays beside it until the start
  // after this one.
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(bytes(copy.exe) == bytes(next)) << "the program's file is not the published build";
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(bin, ec)) out.insert(e.path().filename().string());
    return out;
  };
  auto described = [&] {
    std::string out;
    for (const auto& n : names()) out += " " + n;
    return out;
  };
  const auto after_update = names();
  EXPECT_EQ(after_update.size(), 2u) << described();
  EXPECT_EQ(std::count_if(after_update.begin(), after_update.end(),
                          [](const std::string& n) { return n.starts_with("kiv-nats-agent.exe.old-"); }),
            1)
      << described();

  // Asked to quit the Windows way, the new process lets the port go.
  const bool quit = AskToQuit(
      copy, scratch_.Path(),
      [&] { return testing::WaitFor([&] { return testing::HttpRequest(port, "GET", "/api/status").empty(); }, 5s); },
      40s);
  ASSERT_TRUE(quit) << logs();

  // The next start is the new build, and it clears the old one away.
  Agent again(copy, scratch_.Path(), scratch_ / "agent-after-update.err");
  ASSERT_EQ(again.WaitReady(), port) << again.Stderr() << logs();
  EXPECT_NE(status = testing::HttpRequest(port, "GET", "/api/status"), "");
  EXPECT_NE(status.find(std::string("\"version\":\"") + kNextVersion + "\""), std::string::npos) << status;
  EXPECT_TRUE(testing::WaitFor([&] { return names() == std::set<std::string>{"kiv-nats-agent.exe"}; }, 10s))
      << described();
  EXPECT_TRUE(again.Proc().WaitForStderr("已清理更新残留文件", 10s)) << again.Stderr();
  EXPECT_EQ(again.Stop(), std::optional<int>(0)) << again.Stderr();
  site.Signal(SIGTERM);
  site.Wait(10s);
}

}  // namespace
}  // namespace kiv::winetest
