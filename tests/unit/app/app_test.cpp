// The application's settings glue: update settings changed on a page's behalf.
#include "app/app.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::app {
namespace {

// Each test starts from an App built on a config file saved in its own temporary folder. Tests
// check both the record a patch returns and the file read back, since either could be right
// without the other.
class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c = config::Default();
    c.logDir = home_ / "logs";
    c.updateUrl = "http://updates.example";
    c.updateAppId = "app";
    c.updateIntervalMinutes = 30;
    c.updatePrerelease = true;
    c.autoUpdate = true;
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use app_
    // without a null check.
    ASSERT_TRUE(config::Save(c, cfg_path_));
    auto a = App::New(cfg_path_);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
  }

  // Reads the file anew on each call. A failed load marks the test as failed but still returns an
  // empty record, so the remaining checks run.
  config::Config FileConfig() {
    auto c = config::Load(cfg_path_);
    EXPECT_TRUE(c);
    return c ? *c : config::Config{};
  }

  // The per-user folders of both systems lie in the test's own folder: tests that run side
  // by side must not open one database.
  kiv::testing::TempDir home_;
  // Members are built in this order, so home_ must come first and the variables are set before
  // SetUp creates the App. Destruction runs backwards: app_ goes while its folder and environment
  // still stand.
  kiv::testing::ScopedEnv home_env_{"HOME", home_.Path()};
  kiv::testing::ScopedEnv cfg_env_{"XDG_CONFIG_HOME", home_ / "cfg"};
  kiv::testing::ScopedEnv data_env_{"XDG_DATA_HOME", home_ / "data"};
  kiv::testing::ScopedEnv appdata_env_{"APPDATA", home_ / "appdata"};
  std::string cfg_path_ = home_ / "config.json";
  std::unique_ptr<App> app_;
};

TEST_F(AppSettingsTest, PatchChangesOnlyWhatItCarriesAndReturnsAllFive) {
  // Only autoUpdate is named, so the other four values must come back as SetUp saved them.
  auto got = app_->applyUpdateConfigPatch(wsproxy::UpdateConfigPatch{.autoUpdate = false});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->url, "http://updates.example");
  EXPECT_EQ(got->appId, "app");
  EXPECT_EQ(got->intervalMinutes, 30);
  EXPECT_TRUE(got->prerelease);
  EXPECT_FALSE(got->autoUpdate);
  EXPECT_FALSE(FileConfig().autoUpdate);
  EXPECT_EQ(FileConfig().updateIntervalMinutes, 30);
}

TEST_F(AppSettingsTest, PatchIsNormalizedTrimmedOrRefused) {
  // The interval is held between 5 and 1440 minutes: 0 becomes 5, and 5000 further down becomes
  // 1440. An appId of only blanks falls back to the default.
  auto got = app_->applyUpdateConfigPatch(
      wsproxy::UpdateConfigPatch{.url = "  http://other.example  ", .appId = " ", .intervalMinutes = 0});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->url, "http://other.example");
  EXPECT_EQ(got->appId, "kiv-nats-agent");
  EXPECT_EQ(got->intervalMinutes, 5);
  EXPECT_EQ(FileConfig().updateIntervalMinutes, 5);
  EXPECT_EQ(app_->applyUpdateConfigPatch(wsproxy::UpdateConfigPatch{.intervalMinutes = 5000})->intervalMinutes, 1440);

  // Comparing whole records shows a refusal is all or nothing: the acceptable autoUpdate = false
  // sent with the bad address must not be saved either.
  const config::Config before = FileConfig();
  auto refused = app_->applyUpdateConfigPatch(wsproxy::UpdateConfigPatch{.url = "ftp://x", .autoUpdate = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "updateUrl 必须是 http/https 地址：ftp://x");
  EXPECT_EQ(FileConfig(), before);

  // An empty address switches the check off and is accepted.
  EXPECT_EQ(app_->applyUpdateConfigPatch(wsproxy::UpdateConfigPatch{.url = ""})->url, "");
}

TEST_F(AppSettingsTest, SiteConfigFollowsTheRecord) {
  config::Config c = config::Default();
  c.updateUrl = "http://u";
  c.updateAppId = "a";
  c.updateIntervalMinutes = 7;
  c.updatePrerelease = true;
  c.autoUpdate = false;
  EXPECT_EQ(updateSiteConfig(c), (updater::SiteConfig{.URL = "http://u",
                                                      .AppID = "a",
                                                      .Interval = std::chrono::minutes(7),
                                                      .Prerelease = true,
                                                      .AutoUpdate = false}));
}

}  // namespace
}  // namespace kiv::app
