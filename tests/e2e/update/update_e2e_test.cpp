// The self-update round trip with the real programs: a copy of this build's agent in a
// folder of the test's own (the updater replaces the file at its own path), the next
// build published on the update site, a real nats-server with JetStream, and a page
// that behaves like the browser SDK. The agent's successor is not a child of the test:
// it is found by the pid the old process prints last.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/js_backend.h"
#include "support/nats_server.h"
#include "support/net.h"
#include "support/page_client.h"
#include "support/process.h"
#include "support/successor.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Process;
using testing::Successor;
using testing::WaitFor;

constexpr const char* kOld = KIV_OLD_VERSION;
constexpr const char* kNew = KIV_NEW_VERSION;
constexpr const char* kApp = "kiv-nats-agent";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The frames of one type a page saw, in order.
std::vector<json::object> Frames(const testing::Page& page, const std::string& type) {
  std::vector<json::object> out;
  for (const auto& text : page.Report().frames) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec && v.is_object() && Str(v.get_object(), "type") == type) out.push_back(v.get_object());
  }
  return out;
}

// The update the page was offered, from an "updateAvailable" frame or from the
// "subscribed" frame of a page that connected after the agent's check.
std::optional<json::object> Offered(const testing::Page& page, const std::string& version) {
  for (const char* type : {"updateAvailable", "subscribed"}) {
    for (const auto& f : Frames(page, type)) {
      auto* a = f.if_contains("availableUpdate");
      if (a && a->is_object() && Str(a->get_object(), "version") == version) return a->get_object();
    }
  }
  return std::nullopt;
}

std::vector<std::string> Stages(const testing::Page& page) {
  std::vector<std::string> out;
  for (const auto& f : Frames(page, "updateStatus")) out.push_back(Str(f, "stage"));
  return out;
}

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Publishes {"u":"<prefix>-N"} to one session through JetStream, one message every
// few milliseconds, on a thread of its own until stopped.
class Feed {
 public:
  Feed(const std::string& nats_url, std::string subject, std::string prefix)
      : backend_(nats_url), subject_(std::move(subject)), prefix_(std::move(prefix)) {}
  ~Feed() { Stop(); }

  bool ok() const { return backend_.ok(); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        PublishOne();
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Publishes one message now.
  bool PublishOne() {
    const std::string u = prefix_ + "-" + std::to_string(next_.fetch_add(1));
    if (!backend_.Publish(subject_, R"({"u":")" + u + R"("})")) {
      failures_.fetch_add(1);
      return false;
    }
    std::lock_guard lock(mu_);
    sent_.push_back(u);
    return true;
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Failures() const { return failures_.load(); }

 private:
  class Backend : public testing::JsBackend {
   public:
    using JsBackend::JsBackend;
    bool Publish(const std::string& subject, const std::string& data) {
      return static_cast<bool>(js_->Publish(subject, {}, data));
    }
  };

  Backend backend_;
  const std::string subject_;
  const std::string prefix_;
  std::atomic<int> next_{0};
  std::atomic<int> failures_{0};
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::jthread thread_;
};

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start()) << nats_.LogText();
    {
      testing::JsBackend streams(nats_.Url());
      ASSERT_TRUE(streams.ok());
      ASSERT_TRUE(streams.AddStream("KIV_SESSIONS", "kiv.session.>"));
      ASSERT_TRUE(streams.AddStream("KIV_ACTIONS", "kiv.agent.actions"));
    }
    fs::create_directories(BinDir());
    fs::copy_file(KIV_AGENT_BIN, Exe());
    fs::create_directories(SiteDir());
    site_port_ = testing::FreePort();
    site_ = std::make_unique<Process>(
        KIV_UPDATE_SITE_BIN,
        std::vector<std::string>{"serve", "--dir", SiteDir(), "--listen", "127.0.0.1:" + std::to_string(site_port_)},
        std::map<std::string, std::string>{}, home_ / "site-stderr.txt");
    ASSERT_TRUE(WaitFor([&] { return !testing::HttpRequest(site_port_, "GET", "/api/v1/apps/x/latest").empty(); }, 10s))
        << site_->Stderr();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (int i = 0; i < n_; ++i) std::cerr << "agent start " << i << ":\n" << Slurp(AgentErr(i)) << "\n";
    }
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(10s);
      // A restart the test did not follow (it failed first) still leaves no process behind.
      if (!successor_ && agent_->Exited()) {
        if (pid_t pid = testing::SuccessorPid(agent_->Stderr()); pid > 0) successor_ = std::make_unique<Successor>(pid);
      }
    }
    if (successor_) successor_->Stop();
    if (site_) {
      site_->Signal(SIGTERM);
      EXPECT_EQ(site_->Wait(10s), 0) << site_->Stderr();
    }
  }

  std::string BinDir() const { return home_ / "bin"; }
  std::string Exe() const { return BinDir() + "/" + kApp; }
  std::string SiteDir() const { return home_ / "site"; }
  std::string SiteUrl() const { return "http://127.0.0.1:" + std::to_string(site_port_); }
  std::string AgentErr(int n) const { return home_ / ("agent-stderr-" + std::to_string(n) + ".txt"); }

  // Adds `file` to the site as `version`, signed with `key` (the build's own when empty).
  void Publish(const std::string& file, const std::string& version, const std::string& key = "") {
    std::vector<std::string> args{"add", "--dir", SiteDir(), "--file", file, "--version", version, "--notes", "e2e"};
    if (!key.empty()) args.insert(args.end(), {"--key", key});
    Process add(KIV_UPDATE_SITE_BIN, args, {}, home_ / "add-stderr.txt");
    ASSERT_EQ(add.Wait(60s), 0) << add.Stderr();
  }

  // Runs `exe -version` and returns what it printed.
  std::string VersionOf(const std::string& exe) {
    Process p(exe, {"-version"}, Env(), home_ / "version-stderr.txt");
    EXPECT_EQ(p.Wait(30s), 0);
    return p.Stderr();
  }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.Path()},
            {"XDG_CONFIG_HOME", home_ / "cfg"},
            {"XDG_DATA_HOME", home_ / "data"},
            {"KIV_WAIT_PID", ""}};
  }

  // Messages the old process fetched but had not stored when it quit come again after
  // the consumer's ack wait; short waits keep the test short.
  void WriteConfig(bool auto_update) {
    port_ = testing::FreePort();
    const std::string dir = home_ / "cfg/kiv-nats-agent";
    fs::create_directories(dir);
    std::ofstream(dir + "/config.json") << "{\"port\": " << port_ << ", \"natsUrl\": \"" << nats_.Url()
                                        << "\", \"logToFile\": false, \"logLevel\": \"debug\", \"ackWaitSeconds\": 2, \"consumerAckWaitSeconds\": 3, \"updateUrl\": \""
                                        << SiteUrl() << "\", \"updateAppId\": \"" << kApp
                                        << "\", \"updateIntervalMinutes\": 60, \"autoUpdate\": "
                                        << (auto_update ? "true" : "false") << "}";
  }

  // Starts the copy in the test's folder and waits until it serves and has NATS.
  std::unique_ptr<Process> StartCopy() {
    auto p = std::make_unique<Process>(Exe(), std::vector<std::string>{}, Env(), AgentErr(n_++));
    EXPECT_TRUE(p->WaitForStderr("服务已启动", 30s)) << p->Stderr();
    EXPECT_TRUE(p->WaitForStderr("NATS 连接成功", 30s)) << p->Stderr();
    return p;
  }

  // GET /api/status once the agent on port_ answers it.
  std::string Status(std::chrono::milliseconds timeout = 30s) {
    std::string status;
    WaitFor(
        [&] {
          status = testing::HttpRequest(port_, "GET", "/api/status");
          return status.starts_with("HTTP/1.1 200");
        },
        timeout);
    return status;
  }

  // Waits for the old process to end after "restarting" and takes over its successor.
  void FollowRestart() {
    ASSERT_EQ(agent_->Wait(30s), 0) << agent_->Stderr();
    successor_ = std::make_unique<Successor>(testing::SuccessorPid(agent_->Stderr()));
    ASSERT_GT(successor_->Pid(), 0) << agent_->Stderr();
    EXPECT_NE(agent_->Stderr().find("reason=更新完成"), std::string::npos);
  }

  // The page's last "subscribed" frame once it has seen `n` of them.
  json::object NthSubscribed(const testing::Page& page, size_t n) {
    EXPECT_TRUE(WaitFor([&] { return Frames(page, "subscribed").size() >= n; }, 30s))
        << "subscribed frames: " << Frames(page, "subscribed").size();
    auto all = Frames(page, "subscribed");
    return all.empty() ? json::object() : all.back();
  }

  // Every message the feed published reached the page, each id handed on once and no
  // message under two ids.
  void ExpectEveryMessageOnce(const testing::Page& page, const Feed& feed) {
    const auto sent = feed.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(feed.Failures(), 0);
    auto delivered_all = [&] {
      std::set<std::string> got;
      for (const auto& [id, u] : page.Report().delivered) got.insert(u);
      for (const auto& u : sent)
        if (!got.contains(u)) return false;
      return true;
    };
    EXPECT_TRUE(WaitFor(delivered_all, 30s));
    const auto r = page.Report();
    std::map<std::string, int> times;
    for (const auto& [id, u] : r.delivered) ++times[u];
    size_t missing = 0;
    for (const auto& u : sent) {
      if (!times.contains(u)) ++missing;
      EXPECT_LE(times[u], 1) << u << " handed on under " << times[u] << " ids";
    }
    EXPECT_EQ(missing, 0u) << "of " << sent.size();
    EXPECT_EQ(r.delivered.size(), sent.size());
    EXPECT_EQ(r.suppressed_unseen, 0);
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
  }

  testing::NatsServer nats_;
  testing::TempDir home_;
  std::unique_ptr<Process> site_;
  std::unique_ptr<Process> agent_;
  std::unique_ptr<Successor> successor_;
  uint16_t site_port_ = 0;
  uint16_t port_ = 0;
  int n_ = 0;
  const testing::PageOptions page_opts_{.reconnect_first = 200ms, .reconnect_max = 1s};
};

// Manual mode: the page is told of the new build, asks for it, and is back on the new
// process with the result; the message path loses nothing on the way.
TEST_F(UpdateE2ETest, PageAsksForTheOfferedBuildAndComesBackToIt) {
  WriteConfig(false);
  agent_ = StartCopy();
  ASSERT_FALSE(HasFailure());
  testing::PageGroup pages(port_, page_opts_);
  auto page = pages.Add("upd-manual");
  ASSERT_TRUE(WaitFor([&] { return Frames(*page, "subscribed").size() == 1; }, 10s));

  Feed feed(nats_.Url(), "kiv.session.upd-manual", "m");
  ASSERT_TRUE(feed.ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(feed.PublishOne());
  ASSERT_TRUE(WaitFor([&] { return page->Report().delivered.size() == 20; }, 10s));
  feed.Start();

  // The site had nothing when the agent started; now it has the next build, and a check
  // from the dashboard tells the open page.
  Publish(KIV_AGENT_NEXT_BIN, kNew);
  const std::string checked = testing::HttpRequest(port_, "POST", "/api/update/check", "", "", "");
  EXPECT_NE(checked.find("HTTP/1.1 200"), std::string::npos) << checked;
  ASSERT_TRUE(WaitFor([&] { return !Frames(*page, "updateAvailable").empty(); }, 10s)) << checked;
  const auto offered = Offered(*page, kNew);
  ASSERT_TRUE(offered);
  EXPECT_TRUE(Str(*offered, "url").starts_with(SiteUrl() + "/")) << Str(*offered, "url");
  EXPECT_EQ(Str(*offered, "sha256").size(), 64u);

  json::object frame{{"type", "update"},
                     {"url", Str(*offered, "url")},
                     {"version", kNew},
                     {"sha256", Str(*offered, "sha256")},
                     {"requestId", "u-1"}};
  page->SendText(json::serialize(frame));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = Stages(*page);
        return !s.empty() && (s.back() == "restarting" || s.back() == "failed");
      },
      60s));
  {
    const auto stages = Stages(*page);
    ASSERT_EQ(stages.back(), "restarting") << json::serialize(Frames(*page, "updateStatus").back());
    // The stages come in their order; "downloading" may come more than once (progress).
    const std::vector<std::string> order{"downloading", "verifying", "installing", "restarting"};
    size_t at = 0;
    for (const auto& s : stages) {
      while (at < order.size() && order[at] != s) ++at;
      ASSERT_LT(at, order.size()) << "stage " << s << " out of order";
    }
    for (const char* s : {"downloading", "verifying", "installing"}) {
      EXPECT_NE(std::find(stages.begin(), stages.end(), s), stages.end()) << s;
    }
  }

  FollowRestart();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(VersionOf(Exe()), std::string(kNew) + "\n");
  EXPECT_NE(Status().find(std::string("\"version\":\"") + kNew + "\""), std::string::npos);
  const auto sub = NthSubscribed(*page, 2);
  EXPECT_EQ(Str(sub, "version"), kNew);
  ASSERT_TRUE(sub.contains("lastUpdate")) << json::serialize(sub);
  const auto& last = sub.at("lastUpdate").as_object();
  EXPECT_EQ(Str(last, "stage"), "completed") << json::serialize(last);
  EXPECT_EQ(Str(last, "version"), kNew);
  EXPECT_EQ(Str(last, "actualVersion"), kNew);

  // A little more after the page is back, then everything must have come once.
  const size_t before_stop = feed.Sent().size();
  ASSERT_TRUE(WaitFor([&] { return feed.Sent().size() >= before_stop + 20; }, 10s));
  feed.Stop();
  ExpectEveryMessageOnce(*page, feed);
  pages.StopAll();

  // The old build stays next to the executable until the start after this one.
  auto names = Names(BinDir());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with(std::string(kApp) + ".old-"); }),
            1)
      << ::testing::PrintToString(names);
  ASSERT_TRUE(successor_->Stop());
  successor_.reset();
  agent_ = StartCopy();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(Status().find(std::string("\"version\":\"") + kNew + "\""), std::string::npos);
  EXPECT_EQ(Names(BinDir()), std::set<std::string>{kApp});
  EXPECT_NE(agent_->Stderr().find("已清理更新残留文件"), std::string::npos) << agent_->Stderr();
}

// Automatic mode: the agent's own check at start finds the build and installs it.
TEST_F(UpdateE2ETest, AutomaticModeInstallsTheNewBuildByItself) {
  Publish(KIV_AGENT_NEXT_BIN, kNew);
  WriteConfig(true);
  agent_ = std::make_unique<Process>(Exe(), std::vector<std::string>{}, Env(), AgentErr(n_++));
  ASSERT_TRUE(agent_->WaitForStderr("检查到新版本，开始自动更新", 30s)) << agent_->Stderr();
  FollowRestart();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(VersionOf(Exe()), std::string(kNew) + "\n");
  EXPECT_NE(Status().find(std::string("\"version\":\"") + kNew + "\""), std::string::npos);
  testing::PageGroup pages(port_, page_opts_);
  auto page = pages.Add("upd-auto");
  const auto sub = NthSubscribed(*page, 1);
  ASSERT_TRUE(sub.contains("lastUpdate")) << json::serialize(sub);
  EXPECT_EQ(Str(sub.at("lastUpdate").as_object(), "stage"), "completed");
  EXPECT_EQ(Str(sub.at("lastUpdate").as_object(), "actualVersion"), kNew);
  // The new build (which writes to the same stream) finds nothing newer and so starts
  // no second install.
  auto successor_log = [&] {
    const std::string all = Slurp(AgentErr(0));
    return all.substr(all.find("已拉起新进程"));
  };
  EXPECT_TRUE(WaitFor([&] { return successor_log().find("检查更新完成") != std::string::npos; }, 10s));
  EXPECT_EQ(successor_log().find("开始自动更新"), std::string::npos) << successor_log();
}

// A package that another key signed: refused before anything is renamed, the running
// build stays as it was and keeps serving.
TEST_F(UpdateE2ETest, PackageSignedByAnotherKeyIsRefusedAndTheAgentServesOn) {
  ASSERT_EQ(sodium_init() >= 0, true);
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pub, secret);
  char hex[crypto_sign_SECRETKEYBYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
  const std::string key = home_ / "other.key";
  std::ofstream(key) << hex << "\n";
  Publish(KIV_AGENT_NEXT_BIN, kNew, key);

  const std::string original = Slurp(KIV_AGENT_BIN);
  WriteConfig(false);
  agent_ = StartCopy();
  ASSERT_FALSE(HasFailure());
  testing::PageGroup pages(port_, page_opts_);
  auto page = pages.Add("upd-forged");
  // The agent checked at start; the page learns of the build one way or the other.
  ASSERT_TRUE(WaitFor([&] { return Offered(*page, kNew).has_value(); }, 30s));
  const auto offered = *Offered(*page, kNew);

  Feed feed(nats_.Url(), "kiv.session.upd-forged", "f");
  ASSERT_TRUE(feed.ok());
  feed.Start();
  json::object frame{{"type", "update"},
                     {"url", Str(offered, "url")},
                     {"version", kNew},
                     {"sha256", Str(offered, "sha256")}};
  page->SendText(json::serialize(frame));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = Stages(*page);
        return !s.empty() && (s.back() == "failed" || s.back() == "restarting");
      },
      60s));
  const auto failed = Frames(*page, "updateStatus").back();
  ASSERT_EQ(Str(failed, "stage"), "failed") << json::serialize(failed);
  EXPECT_EQ(Str(failed, "error"), "更新包签名无效") << json::serialize(failed);
  const auto stages = Stages(*page);
  EXPECT_EQ(std::find(stages.begin(), stages.end(), "installing"), stages.end());

  EXPECT_EQ(Slurp(Exe()), original);
  EXPECT_EQ(Names(BinDir()), std::set<std::string>{kApp});
  EXPECT_FALSE(agent_->Exited());
  EXPECT_NE(Status().find(std::string("\"version\":\"") + kOld + "\""), std::string::npos);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(feed.PublishOne());
  feed.Stop();
  ExpectEveryMessageOnce(*page, feed);
  EXPECT_EQ(page->Report().opens, 1);
  EXPECT_EQ(agent_->Stderr().find("准备重启"), std::string::npos);
}

}  // namespace
}  // namespace kiv
