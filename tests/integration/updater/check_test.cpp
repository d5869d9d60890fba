/*
 * Runs the updater's check for new versions against a small HTTP server that plays the update
 * site, and compares the result, its sentence, the saved check state, the log and the
 * announcements. A test gives the Updater a site through SetUpdateConfig and then calls CheckNow,
 * or starts the background checker and watches which requests arrive. The fixture's callbacks
 * collect log lines and announcements under one mutex. An Updater remembers between checks which
 * package it has handled, until the settings are set again, so the order of the answers within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "harness.h"
#include "logging/logging.h"
#include "site_server.h"
#include "support/temp_dir.h"
#include "updater/request.h"
#include "updater/updater.h"

namespace kiv::updater {
namespace {

namespace fs = std::filesystem;
using kiv::testing::SiteConn;
using kiv::testing::SiteRequest;
using kiv::testing::SiteServer;
using namespace std::chrono_literals;

// 64 characters, the length the updater demands, with the last one in upper case so that a test
// can send the same hash in lower case.
const std::string kHash = std::string(63, 'a') + "B";

// `download` goes into the JSON as it stands, so it must be JSON itself: "null" or an object such
// as the helper below builds. Nothing is escaped.
std::string Answer(std::string_view version, bool available, std::string_view download) {
  return "{\"latestVersion\":\"" + std::string(version) + "\",\"updateAvailable\":" + (available ? "true" : "false") +
         ",\"notes\":\"修复\",\"download\":" + std::string(download) + "}";
}
// The URL is not escaped either, which lets a test pass a JSON escape such as \t through to the
// updater's parser.
std::string download(std::string_view url, std::string_view sha = kHash) {
  return "{\"url\":\"" + std::string(url) + "\",\"sha256\":\"" + std::string(sha) + "\",\"size\":1234}";
}

class CheckTest : public ::testing::Test {
 protected:
  updater::Options DefaultOptions() {
    Options o;
    o.ExePath = dir_ / "agent";
    o.StateDir = dir_ / "updates";
    o.Version = "1.0.18";
    // The callbacks capture the fixture, so an Updater made from these options must be gone before
    // the fixture's lists and mutex are.
    o.Logger = logging::NewTestLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    o.OnUpdateAvailable = [this](const AvailableUpdate& a) {
      std::lock_guard lock(mu_);
      announced_.push_back(a);
    };
    // Does nothing, so an install that came as far as a restart would leave the test process
    // alone.
    o.Restart = [] {};
    return o;
  }
  // Counts lines by a plain search for the start of the message, so a longer message that begins
  // with the same words counts as well.
  int Logged(std::string_view msg) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find("msg=" + std::string(msg)) != std::string::npos;
    return n;
  }
  // Returns a copy made under the lock, which the test can then read while callbacks go on adding.
  std::vector<AvailableUpdate> Announced() {
    std::lock_guard lock(mu_);
    return announced_;
  }

  kiv::testing::TempDir dir_;
  std::unique_ptr<Updater> u_;
  // Guards logs_ and announced_: the callbacks can run on the checker's thread while the test
  // reads.
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<AvailableUpdate> announced_;
};

TEST_F(CheckTest, AsksWithTheDocumentedAddressAndAgent) {
  SiteServer site([](const SiteRequest&, SiteConn& c) { c.Respond(200, Answer("1.0.18", false, "null")); });
  Updater u(DefaultOptions());
  // After the site and the app come the check period, prerelease and automatic updates. The slash
  // added to the site address must not show up doubled in the request target.
  u.SetUpdateConfig({site.Base() + "/", "kiv-nats-agent", 0s, true, false});
  auto [r, err] = u.CheckNow({});
  ASSERT_FALSE(err) << err->Text();
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query parameters are expected in alphabetical order, and the version is the one from
  // DefaultOptions.
  EXPECT_EQ(seen[0].target, "/api/v1/apps/kiv-nats-agent/check?arch=" + std::string(kPlatformArch) +
                                "&os=" + std::string(kPlatformOS) + "&prerelease=true&version=1.0.18");
  EXPECT_EQ(seen[0].headers["user-agent"], "kiv-nats-agent/1.0.18");
}

// One site answer after another, in manual and automatic mode: the result, its
// sentence, and what was announced.
TEST_F(CheckTest, ResultsAndSentences) {
  std::string body;
  // The server's handler reads `body` while the test replaces it between steps, hence the lock on
  // both sides.
  std::mutex body_mu;
  SiteServer site([&](const SiteRequest&, SiteConn& c) {
    std::lock_guard lock(body_mu);
    c.Respond(200, body);
  });
  auto set_body = [&](std::string b) {
    std::lock_guard lock(body_mu);
    body = std::move(b);
  };
  struct Step {
    std::string name;
    std::string body;
    std::string reason;
    bool up_to_date, notified;
    std::string text;
    std::string error;
    size_t announced;  // announcements so far
  };
  const std::string pkg = site.URL("/pkg");
  // The steps share one Updater and build on each other: "same again" is refused only because
  // "announced" came before it. The hash is compared without regard to case, so a final b instead
  // of B is still the same package, while 64 times c is a new one under the same version number. A
  // URL of blanks, here two spaces and a tab, counts as no download.
  const std::vector<Step> steps = {
      {"up to date", Answer("1.0.18", false, download(pkg)), "up_to_date", true, false, "已是最新版本", "", 0},
      {"no download", Answer("1.0.19", true, "null"), "no_download", true, false, "站点没有本平台的安装包", "", 0},
      {"blank url", Answer("1.0.19", true, download("  \\t")), "no_download", true, false,
       "站点没有本平台的安装包", "", 0},
      {"announced", Answer("1.0.19", true, download(pkg)), "", false, true, "发现新版本 v1.0.19", "", 1},
      {"same again", Answer("1.0.19", true, download(pkg)), "already_notified", false, false,
       "已是最新版本（v1.0.19 已处理过）", "", 1},
      {"same key, hash in another case", Answer("1.0.19", true, download(pkg, std::string(63, 'a') + "b")),
       "already_notified", false, false, "已是最新版本（v1.0.19 已处理过）", "", 1},
      {"another package", Answer("1.0.19", true, download(pkg, std::string(64, 'c'))), "", false, true,
       "发现新版本 v1.0.19", "", 2},
  };
  Updater u(DefaultOptions());
  u.SetUpdateConfig({site.Base(), "app", 0s, false, false});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    set_body(s.body);
    auto [r, err] = u.CheckNow({});
    EXPECT_EQ(err.has_value(), !s.error.empty());
    EXPECT_EQ(r.Reason, s.reason);
    // Not the same as the sentence: for already_notified the flag is false although the text says
    // the version is the latest.
    EXPECT_EQ(r.UpToDate, s.up_to_date);
    EXPECT_EQ(r.Notified, s.notified);
    EXPECT_EQ(Text(r), s.text);
    EXPECT_EQ(u.CheckState().Result, s.text);
    EXPECT_EQ(u.CheckState().Reason, s.reason);
    EXPECT_GT(u.CheckState().At, 0);
    EXPECT_EQ(Announced().size(), s.announced);
  }
  auto a = Announced().front();
  EXPECT_EQ(a.Version, "1.0.19");
  EXPECT_EQ(a.URL, pkg);
  // The hash is announced as the site sent it, with the upper-case B, even though the comparison
  // ignores case.
  EXPECT_EQ(a.SHA256, kHash);
  EXPECT_EQ(a.Notes, "修复");
  EXPECT_EQ(a.Size, 1234);
  ASSERT_TRUE(u.PendingAvailable().has_value());
  // Only the newest offer waits: the package with the c hash has replaced the one announced first.
  EXPECT_EQ(u.PendingAvailable()->SHA256, std::string(64, 'c'));
  EXPECT_EQ(Logged("检查到新版本，等待页面确认更新"), 2);

  // Turning automatic updates off drops the waiting version; any settings call forgets
  // what was announced.
  u.SetUpdateConfig({site.Base(), "app", 0s, false, false});
  EXPECT_FALSE(u.PendingAvailable().has_value());
  // The site still gives the answer of the last step, which would be already_notified had the
  // settings call not cleared the memory.
  auto [again, err] = u.CheckNow({});
  EXPECT_TRUE(again.Notified);
}

TEST_F(CheckTest, AutomaticUpdates) {
  std::string body;
  std::mutex body_mu;
  std::atomic<bool> hold{true};
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path.starts_with("/pkg")) {
      // The package never finishes while `hold`: the install stays busy.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      // Polls in steps of 20 ms, so clearing `hold` frees the handler soon; it also leaves when
      // Sleep returns false.
      while (hold && c.Sleep(20ms)) {
      }
      return;
    }
    // Taken only after the package branch has returned. Held during that long wait, it would keep
    // `check` from setting the next answer.
    std::lock_guard lock(body_mu);
    c.Respond(200, body);
  });
  auto check = [&](std::string b) {
    {
      // The lock has its own block because CheckNow waits for the site, and the site's handler
      // needs the same lock to answer.
      std::lock_guard lock(body_mu);
      body = std::move(b);
    }
    return u_->CheckNow({});
  };
  u_ = std::make_unique<Updater>(DefaultOptions());
  u_->SetUpdateConfig({site.Base(), "app", 0s, false, true});
  const std::string pkg = site.URL("/pkg");

  // The running version is not offered again.
  auto [same, e1] = check(Answer("1.0.18", true, download(pkg)));
  EXPECT_FALSE(e1);
  EXPECT_EQ(same.Reason, "not_newer");
  EXPECT_EQ(Text(same), "已是最新版本");
  auto [same2, e2] = check(Answer("1.0.18", true, download(pkg)));
  // A version turned down as not newer is remembered too, so the second identical answer gives
  // another reason.
  EXPECT_EQ(same2.Reason, "already_notified");

  // No hash: the request is refused and the next check tries again.
  auto [nohash, e3] = check(Answer("1.0.19", true, "{\"url\":\"" + pkg + "\"}"));
  ASSERT_TRUE(e3);
  EXPECT_EQ(nohash.Reason, "notify_failed");
  EXPECT_EQ(Text(nohash), "检查失败：sha256 必须为 64 位十六进制");
  EXPECT_EQ(u_->CheckState().Error, "sha256 必须为 64 位十六进制");
  // Unlike the version above, a failed one is not remembered: the same answer fails for the same
  // reason and does not become already_notified.
  auto [nohash2, e4] = check(Answer("1.0.19", true, "{\"url\":\"" + pkg + "\"}"));
  EXPECT_EQ(nohash2.Reason, "notify_failed");

  // A newer version starts the install at once, without a page.
  auto [started, e5] = check(Answer("1.0.19", true, download(pkg)));
  EXPECT_FALSE(e5);
  EXPECT_TRUE(started.Notified);
  EXPECT_EQ(Text(started), "发现新版本 v1.0.19");
  // Read without waiting, so the stage must be set by the time CheckNow returns. It stays there
  // because the site has promised 1000 bytes and sends none.
  EXPECT_EQ(u_->Status().Stage, "downloading");
  EXPECT_EQ(u_->Status().Version, "1.0.19");
  // In automatic mode the version goes straight to the install and the page callback is not
  // called.
  EXPECT_TRUE(Announced().empty());
  EXPECT_EQ(Logged("检查到新版本，开始自动更新"), 1);

  // While it runs, another version fails the check and is tried again later.
  auto [busy, e6] = check(Answer("1.0.20", true, download(pkg, std::string(64, 'd'))));
  ASSERT_TRUE(e6);
  EXPECT_EQ(busy.Reason, "notify_failed");
  EXPECT_EQ(Text(busy), "检查失败：已有更新正在进行");

  // An empty version is not compared, so it passes.
  hold = false;
  u_.reset();
  // The old Updater was busy with 1.0.19 and would refuse any other version; a new one has no
  // install running and nothing remembered.
  u_ = std::make_unique<Updater>(DefaultOptions());
  u_->SetUpdateConfig({site.Base(), "app", 0s, false, true});
  auto [empty, e7] = check(Answer("", true, download(pkg)));
  EXPECT_FALSE(e7);
  EXPECT_TRUE(empty.Notified);
  // Members are destroyed in reverse order of declaration, so the fixture would drop the mutex and
  // the lists before u_, whose callbacks use them. Resetting it here ends the updater first, while
  // the site is still there as well.
  u_.reset();
}

TEST_F(CheckTest, SiteFailures) {
  struct Case {
    std::string name;
    std::function<void(const SiteRequest&, SiteConn&)> serve;
    std::string error;
    // Set where the message ends in a detail from the parser or the connection; then only its
    // beginning is compared.
    bool prefix = false;
  };
  // Each redirect adds "&x", so no address repeats and only the limit of 5 hops ends the chain.
  // "Cut short" promises 100 bytes and sends 5. "Never answers" sleeps for 30 s, far beyond the
  // time limit set below.
  const std::vector<Case> cases = {
      {"404", [](const SiteRequest&, SiteConn& c) { c.Respond(404, "{}"); }, "更新站点没有该应用（HTTP 404）"},
      {"500", [](const SiteRequest&, SiteConn& c) { c.Respond(500, "{}"); }, "更新站点返回 HTTP 500"},
      {"302 without location", [](const SiteRequest&, SiteConn& c) { c.Respond(302, ""); }, "更新站点返回 HTTP 302"},
      {"invalid JSON", [](const SiteRequest&, SiteConn& c) { c.Respond(200, "{\"latestVersion\":"); },
       "更新站点响应解析失败：", true},
      {"wrong type", [](const SiteRequest&, SiteConn& c) { c.Respond(200, "{\"updateAvailable\":\"yes\"}"); },
       "更新站点响应解析失败：", true},
      {"2 MiB body is cut at 1 MiB",
       [](const SiteRequest&, SiteConn& c) {
         // 2 << 20 is 2,097,152 characters, so a cut at 1 MiB falls inside the notes string and
         // the JSON does not parse. Read in full, it would be a valid answer for the running
         // version and the check would succeed.
         std::string big = "{\"notes\":\"" + std::string(2 << 20, 'n') + "\",\"latestVersion\":\"1.0.18\"}";
         c.Respond(200, big);
       },
       "更新站点响应解析失败：", true},
      {"redirect loop", [](const SiteRequest& r, SiteConn& c) { c.Redirect(302, r.target + "&x"); },
       "无法访问更新站点：重定向次数过多（超过 5 跳）"},
      {"cut short",
       [](const SiteRequest&, SiteConn& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"); },
       "读取更新站点响应失败：", true},
      {"never answers", [](const SiteRequest&, SiteConn& c) { c.Sleep(30s); }, "无法访问更新站点：请求超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteServer site(c.serve);
    Options o = DefaultOptions();
    // Short enough for the silent site to fail well inside the 5 s allowed below, where its sleep
    // alone would take 30 s.
    o.check_timeout = 1500ms;
    Updater u(o);
    u.SetUpdateConfig({site.Base(), "app", 0s, false, false});
    auto t0 = std::chrono::steady_clock::now();
    auto [r, err] = u.CheckNow({});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(err->Text().starts_with(c.error)) << err->Text();
    } else {
      EXPECT_EQ(err->Text(), c.error);
    }
    // One failure has to read the same in the returned error, the result and the saved state; only
    // the sentence for the page adds a prefix.
    EXPECT_EQ(r.Err, err->Text());
    EXPECT_EQ(u.CheckState().Error, err->Text());
    EXPECT_EQ(u.CheckState().Result, "检查失败：" + err->Text());
    EXPECT_FALSE(u.CheckState().Checking);
    EXPECT_EQ(Logged("检查更新失败"), 1);
    // The log belongs to the fixture, not to the case, so it is emptied for the next case to count
    // one failure line again.
    std::lock_guard lock(mu_);
    logs_.clear();
  }
}

TEST_F(CheckTest, UnreachableAndInvalidSites) {
  Updater u(DefaultOptions());
  uint16_t closed_port;
  {
    // Started only to get a port number. The server is gone at the end of the block, so nothing
    // should listen there when the check connects.
    SiteServer gone([](const SiteRequest&, SiteConn&) {});
    closed_port = gone.Port();
  }
  u.SetUpdateConfig({"http://127.0.0.1:" + std::to_string(closed_port), "app", 0s, false, false});
  auto [r1, e1] = u.CheckNow({});
  ASSERT_TRUE(e1);
  EXPECT_TRUE(e1->Text().starts_with("无法访问更新站点：")) << e1->Text();

  // The address parser's own words, not wrapped.
  u.SetUpdateConfig({"http://exa mple.com", "app", 0s, false, false});
  auto [r2, e2] = u.CheckNow({});
  ASSERT_TRUE(e2);
  EXPECT_FALSE(e2->Text().starts_with("无法访问更新站点")) << e2->Text();
  EXPECT_FALSE(e2->Text().empty());
}

TEST_F(CheckTest, ProxyFromTheEnvironment) {
  SiteServer proxy([](const SiteRequest&, SiteConn& c) { c.Respond(200, Answer("1.0.18", false, "null")); });
  kiv::testing::ScopedEnv http_proxy("HTTP_PROXY", proxy.Base());
  // Set as well, so that a value from the machine running the test cannot lead the request past
  // the proxy.
  kiv::testing::ScopedEnv no_proxy("NO_PROXY", "");
  Options o = DefaultOptions();
  o.check_timeout = 2s;
  Updater u(o);
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  u.SetUpdateConfig({"http://updates.example.invalid", "app", 0s, false, false});
  auto [r, err] = u.CheckNow({});
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(proxy.Requests(), 1);
  // A proxy is sent the whole address in the request line, where a site asked directly sees only
  // the path.
  EXPECT_TRUE(proxy.Seen()[0].target.starts_with("http://updates.example.invalid/api/v1/apps/app/check?"))
      << proxy.Seen()[0].target;

  // Hosts that NO_PROXY names are asked directly (and this one does not exist).
  kiv::testing::ScopedEnv except("NO_PROXY", "example.invalid");
  // The same Updater follows the changed variable, so the environment counts at each check and not
  // just when the Updater is made. The entry example.invalid also covers the host
  // updates.example.invalid.
  auto [r2, e2] = u.CheckNow({});
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->Text().starts_with("无法访问更新站点：")) << e2->Text();
  EXPECT_EQ(proxy.Requests(), 1);
}

TEST_F(CheckTest, CompressedAnswerIsRead) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows test build has no zlib to pack the body, and Wine's WinHTTP does not unpack gzip";
#else
  SiteServer site([](const SiteRequest&, SiteConn& c) {
    // The packed bytes are not JSON, so a check that did not unpack them would fail to parse the
    // answer.
    c.Respond(200, kiv::testing::Gzip(Answer("1.0.18", false, "null")), "Content-Encoding: gzip\r\n");
  });
  Updater u(DefaultOptions());
  u.SetUpdateConfig({site.Base(), "app", 0s, false, false});
  auto [r, err] = u.CheckNow({});
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(r.Reason, "up_to_date");
  EXPECT_EQ(r.LatestVersion, "1.0.18");
#endif
}

TEST_F(CheckTest, CancellationEndsACheckAtOnce) {
  SiteServer site([](const SiteRequest&, SiteConn& c) { c.Sleep(30s); });
  Updater u(DefaultOptions());
  u.SetUpdateConfig({site.Base(), "app", 0s, false, false});
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto [r, err] = u.CheckNow(stop.get_token());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  // Cancelling has its own words, different from the ones for a request that ran out of time.
  EXPECT_EQ(err->Text(), "无法访问更新站点：请求已取消");
  EXPECT_LT(took, 2s);  // the check's own limit is 10 s
}

TEST_F(CheckTest, CheckerWithoutASiteChecksOnceAndSendsNothing) {
  Updater u(DefaultOptions());
  EXPECT_EQ(ToJSON(u.CheckState()), "{}");
  std::stop_source app;
  u.StartChecker(app.get_token());
  // At stays 0 until a check has finished, so this waits for the checker's first pass, for up to
  // 100 times 10 ms.
  for (int i = 0; i < 100 && u.CheckState().At == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(u.CheckState().Result, "未配置更新站点，未检查");
  app.request_stop();
}

// Kicks reach the checker only once it runs; the same settings again log nothing and
// kick nothing, but still forget what was announced.
TEST_F(CheckTest, SettingsKickTheCheckerOnlyWhenTheyChange) {
  SiteServer site([&](const SiteRequest&, SiteConn& c) {
    c.Respond(200, Answer("1.0.19", true, download("http://127.0.0.1:1/pkg")));
  });
  Updater u(DefaultOptions());
  // With a period of one hour the timer does not come due during the test, so each request stems
  // from the first pass, a kick or CheckNow.
  SiteConfig cfg{site.Base(), "app", std::chrono::hours(1), false, false};
  u.SetUpdateConfig(cfg);
  EXPECT_EQ(Logged("更新检查配置已更新"), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(site.Requests(), 0);  // no checker yet: the kick was dropped

  std::stop_source app;
  u.StartChecker(app.get_token());
  u.StartChecker(app.get_token());  // only the first call starts a checker
  // Waits up to 3 s for n requests and then 200 ms more, so that one too many is seen. It returns
  // the real count, which can be above or below n.
  auto wait_requests = [&](int n) {
    for (int i = 0; i < 300 && site.Requests() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    return site.Requests();
  };
  EXPECT_EQ(wait_requests(1), 1);  // the first pass checks at once
  EXPECT_EQ(Announced().size(), 1u);

  u.SetUpdateConfig(cfg);
  EXPECT_EQ(Logged("更新检查配置已更新"), 1);
  // Asks for a second request that must not come, so this runs the full 3 s before it finds the
  // count still at 1.
  EXPECT_EQ(wait_requests(2), 1);
  // ...but what was announced is forgotten.
  auto [r, err] = u.CheckNow({});
  EXPECT_TRUE(r.Notified);
  // The second request is the one CheckNow just made itself; the checker has still made only its
  // first.
  EXPECT_EQ(site.Requests(), 2);

  cfg.Prerelease = true;
  u.SetUpdateConfig(cfg);
  EXPECT_EQ(Logged("更新检查配置已更新"), 2);
  // The changed prerelease setting wakes the checker, which sends the third request long before
  // its hour is up.
  EXPECT_EQ(wait_requests(3), 3);
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (const auto& l : logs_) {
      if (l.find("msg=更新检查配置已更新") != std::string::npos) {
        // Overwritten at each matching line, so the last one decides: the line for the changed
        // settings, with the hour written as 1h0m0s.
        found = l.find("周期=1h0m0s") != std::string::npos && l.find("接受预览版=true") != std::string::npos;
      }
    }
    EXPECT_TRUE(found);
  }
  app.request_stop();
}

}  // namespace
}  // namespace kiv::updater
