// The agent's updater against the project's own update site, in both modes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.h"
#include "site.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace kiv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a fresh directory with a publisher key, an installed "old" executable and a
// package to publish. Tests call Add() to fill the release directory, then serve() to start the
// site on it, and only then use `base_`.
class UpdateSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = kiv::testing::NewKeyPair();
    // Two hex digits per byte, plus the terminating zero that sodium_bin2hex writes.
    char hex[crypto_sign_SECRETKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(keys_.secret.data()), keys_.secret.size());
    // The temporary stream is closed at the end of the statement, so the key is fully on disk
    // before Add() uses it.
    std::ofstream(dir_ / "publisher.key") << hex << "\n";
    fs::create_directory(dir_ / "bin");
    exe_ = fs::path(dir_ / "bin") / "agent";
    std::ofstream(exe_, std::ios::binary) << "old";
    build_ = kiv::testing::ElfPackage(100 * 1024);
    std::ofstream(dir_ / "build", std::ios::binary) << build_;
  }

  // Publishes whatever the "build" file holds at the time of the call. A failed ASSERT here
  // returns from this helper only; the test itself goes on.
  void Add(std::string version, bool prerelease = false, std::string os = "linux") {
    updatesite::AddOptions o;
    o.dir = dir_ / "releases";
    o.file = dir_ / "build";
    o.version = std::move(version);
    o.prerelease = prerelease;
    o.os = std::move(os);
    o.notes = "说明";
    o.key = dir_ / "publisher.key";
    auto r = updatesite::AddRelease(o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  void serve() {
    // Port 0 lets the system choose, so the address can be read only after Start() has succeeded.
    server_ = std::make_unique<updatesite::Server>(
        updatesite::ServeOptions{dir_ / "releases", "127.0.0.1:0", ""}, logging::Discard());
    auto r = server_->Start();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    base_ = "http://" + server_->Addr();
  }

  // The callbacks write to the fixture through `this`; an Updater local to a test body is
  // destroyed before the fixture, so they do not outlive it.
  updater::Options DefaultOptions() {
    Options o;
    o.ExePath = exe_.string();
    o.StateDir = dir_ / "updates";
    // One step below the 1.0.19 that the tests publish, so that release counts as an update.
    o.Version = "1.0.18";
    o.publisher_key = keys_.pub;
    o.OnStatus = [this](const Status& s) { statuses_(s); };
    o.OnUpdateAvailable = [this](const AvailableUpdate& a) { available_ = a; };
    // Returns instead of replacing the process, and keeps what the executable held at that moment,
    // which shows whether the new build was in place before the restart.
    o.Restart = [this] { restarted_exe_ = kiv::testing::ReadFile(exe_); };
    o.restart_delay = 10ms;
    return o;
  }

  // Declared first and so destroyed last, after the server that works on its files.
  kiv::testing::TempDir dir_;
  kiv::testing::KeyPair keys_;
  fs::path exe_;
  std::string build_;
  std::unique_ptr<updatesite::Server> server_;
  std::string base_;
  kiv::testing::StatusRecorder statuses_;
  std::optional<AvailableUpdate> available_;
  std::string restarted_exe_;
};

TEST_F(UpdateSiteTest, ManualModeAnnouncesThenInstallsWhatAPageConfirms) {
  Add("1.0.19");
  serve();
  Updater u(DefaultOptions());
  // Interval zero and a false last flag: the check happens only through CheckNow and a found
  // version is just announced. The automatic test passes 1h and true instead.
  u.SetUpdateConfig({base_, "kiv-nats-agent", 0s, false, false});
  auto [r, err] = u.CheckNow({});
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(Text(r), "发现新版本 v1.0.19");
  ASSERT_TRUE(available_.has_value());
  EXPECT_EQ(available_->Size, static_cast<int64_t>(build_.size()));
  EXPECT_EQ(available_->Notes, "说明");

  // What a page sends back after the user agreed.
  ASSERT_TRUE(u.Start({available_->URL, available_->Version, available_->SHA256}).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));  // the test's restart returns
  // "failed" closes the list only because the fake restart came back; the installation before it
  // succeeded, as the next check on the executable's bytes shows.
  EXPECT_EQ(statuses_.Stages(),
            (std::vector<std::string>{"downloading", "verifying", "installing", "restarting", "failed"}));
  EXPECT_EQ(restarted_exe_, build_);
}

TEST_F(UpdateSiteTest, AutomaticModeInstallsByItself) {
  Add("1.0.19");
  serve();
  Updater u(DefaultOptions());
  std::stop_source app;
  u.SetUpdateConfig({base_, "kiv-nats-agent", 1h, false, true});
  u.StartChecker(app.get_token());
  // Waits for "restarting", not the end, since reaching that stage already proves that the
  // download and installation ran with no call to Start().
  ASSERT_TRUE(statuses_.WaitFor("restarting"));
  // In this mode the update is installed without being announced.
  EXPECT_FALSE(available_.has_value());
  app.request_stop();
}

// Calls Check and Latest directly on the loaded index, not over HTTP; the server is started for
// the `base_` that download links are built from. The three releases differ so that each filter
// has something to leave out.
TEST_F(UpdateSiteTest, SiteAnswers) {
  Add("1.0.19");
  Add("1.0.20-rc.1", true);
  Add("1.0.21", false, "windows");
  serve();
  const std::vector<updatesite::Release> releases = *updatesite::LoadIndex(dir_ / "releases");
  auto check = [&](std::map<std::string, std::string> q, std::string app = "kiv-nats-agent") {
    auto a = updatesite::Check(releases, app, {std::move(q)}, base_);
    // Only a 200 body is parsed; other answers yield an empty object, so a case can look at the
    // status alone.
    return std::make_pair(a.status, a.status == 200 ? boost::json::parse(a.body).as_object() : boost::json::object());
  };
  // 1.0.19 wins although two higher versions exist: 1.0.20-rc.1 is a pre-release and 1.0.21 is for
  // Windows.
  auto [s1, stable] = check({{"version", "1.0.18"}, {"os", "linux"}, {"arch", "amd64"}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(stable["latestVersion"].as_string(), "1.0.19");
  EXPECT_TRUE(stable["updateAvailable"].as_bool());
  EXPECT_EQ(stable["download"].as_object()["url"].as_string(),
            base_ + "/files/kiv-nats-agent-1.0.19-linux-amd64");

  // With pre-releases allowed, 1.0.20-rc.1 beats 1.0.19, while the Windows 1.0.21 is still left
  // out.
  auto [s2, pre] = check({{"version", "1.0.18"}, {"os", "linux"}, {"prerelease", "true"}});
  EXPECT_EQ(pre["latestVersion"].as_string(), "1.0.20-rc.1");

  auto [s3, same] = check({{"version", "1.0.19"}, {"os", "linux"}});
  EXPECT_FALSE(same["updateAvailable"].as_bool());

  // A system without releases is an ordinary "no update" with a null download, whereas Latest
  // below answers 404 for the same system.
  auto [s4, none] = check({{"version", "1.0.19"}, {"os", "darwin"}});
  EXPECT_EQ(s4, 200);
  EXPECT_FALSE(none["updateAvailable"].as_bool());
  EXPECT_TRUE(none["download"].is_null());

  // An unknown application is an error, unlike a known one with nothing to offer.
  EXPECT_EQ(check({{"version", "1.0.19"}}, "other").first, 404);

  // The test tab's list: pre-releases unless told otherwise.
  auto latest = [&](std::map<std::string, std::string> q) { return updatesite::Latest(releases, "kiv-nats-agent", {q}, base_); };
  auto all = boost::json::parse(latest({{"os", "linux"}}).body).as_object();
  EXPECT_EQ(all["release"].as_object()["version"].as_string(), "1.0.20-rc.1");
  EXPECT_TRUE(all["release"].as_object()["prerelease"].as_bool());
  auto stable_only = boost::json::parse(latest({{"os", "linux"}, {"prerelease", "false"}}).body).as_object();
  EXPECT_EQ(stable_only["release"].as_object()["version"].as_string(), "1.0.19");
  EXPECT_EQ(stable_only["download"].as_object()["file"].as_string(), "kiv-nats-agent-1.0.19-linux-amd64");
  EXPECT_EQ(latest({{"os", "darwin"}}).status, 404);
}

// Re-adding a version replaces its entry and re-signs the new bytes.
TEST_F(UpdateSiteTest, AddingAVersionAgainReplacesIt) {
  Add("1.0.19");
  // Another size than the first package, so both the size and the hash reveal a stale entry.
  build_ = kiv::testing::ElfPackage(50 * 1024);
  std::ofstream(dir_ / "build", std::ios::binary | std::ios::trunc) << build_;
  Add("1.0.19");
  auto releases = *updatesite::LoadIndex(dir_ / "releases");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].sha256, kiv::testing::Sha256Hex(build_));
  EXPECT_EQ(releases[0].size, static_cast<int64_t>(build_.size()));
  auto sig = kiv::testing::ReadFile(fs::path(dir_ / "releases") / (releases[0].file + ".sig"));
  // Comparing with a freshly made signature works because Ed25519 signing is deterministic: the
  // same key and bytes give the same signature.
  EXPECT_EQ(sig, kiv::testing::Sign(build_, keys_.secret));
}

}  // namespace
}  // namespace kiv::updater
