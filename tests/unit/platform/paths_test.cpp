#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kiv::platform {
namespace {

struct DirCase {
  std::string_view path, dir;
};

TEST(Paths, DirNameOfEveryForm) {
  const DirCase cases[] = {
      {"/home/u/.config/kiv-nats-agent/config.json", "/home/u/.config/kiv-nats-agent"},
      {"config.json", "."},
      {"/config.json", "/"},
      {"a/b/", "a/b"},
#ifdef _WIN32
      // The lock file goes beside the configuration, not into the current folder.
      {"C:\\Users\\u\\AppData\\Roaming\\kiv-nats-agent\\config.json", "C:\\Users\\u\\AppData\\Roaming\\kiv-nats-agent"},
      {"C:\\Users\\u/mixed\\config.json", "C:\\Users\\u/mixed"},
      {"C:\\config.json", "C:\\"},
      {"C:/config.json", "C:/"},
      {"\\\\server\\share\\config.json", "\\\\server\\share"},
#else
      // A backslash is an ordinary character of a file name here.
      {"dir\\config.json", "."},
      {"a/dir\\config.json", "a"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
}

TEST(Paths, JoinPathAddsOneSeparator) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
#ifdef _WIN32
  EXPECT_EQ(JoinPath("C:\\a\\", "agent.lock"), "C:\\a\\agent.lock");
  EXPECT_EQ(JoinPath(DirName("C:\\a\\config.json"), "agent.lock"), "C:\\a/agent.lock");
#else
  EXPECT_EQ(JoinPath("a\\", "b"), "a\\/b");
#endif
}

// Chinese folder names must survive text -> path -> file system -> path -> text, which
// a path made from std::string does not on Windows (it decodes the ANSI code page).
TEST(Paths, Utf8TextAndPathsRoundTrip) {
  const std::string name = "配置 目录";
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
#ifdef _WIN32
  EXPECT_EQ(PathFromUtf8(name).wstring(), L"配置 目录");
#endif

  testing::TempDir tmp;
  const std::string dir = JoinPath(tmp.Path(), name);
  ASSERT_TRUE(MakeDirs(PathFromUtf8(dir)));
  ASSERT_TRUE(ReplaceFile(PathFromUtf8(JoinPath(dir, "config.json")), "{}"));
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(tmp.Path()))) {
    EXPECT_EQ(PathToUtf8(entry.path().filename()), name);
    ++seen;
  }
  EXPECT_EQ(seen, 1);
  auto content = ReadFile(PathFromUtf8(JoinPath(dir, "config.json")));
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, "{}");
}

TEST(Env, ValuesComeAsUtf8) {
#ifdef _WIN32
  ASSERT_EQ(_wputenv_s(L"KIV_PLATFORM_TEST_VALUE", L"C:\\用户\\配置"), 0);
#else
  ASSERT_EQ(setenv("KIV_PLATFORM_TEST_VALUE", "C:\\用户\\配置", 1), 0);
#endif
  EXPECT_EQ(GetEnv("KIV_PLATFORM_TEST_VALUE"), std::optional<std::string>("C:\\用户\\配置"));
  EXPECT_EQ(GetEnv("KIV_PLATFORM_TEST_UNSET_NAME"), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform
