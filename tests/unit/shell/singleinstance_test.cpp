#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <thread>

#include "autostart/autostart.h"
#include "singleinstance/singleinstance.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondAcquireIsRefusedUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir / "sub/dir/agent.lock";
  auto first = singleinstance::Acquire(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = singleinstance::Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(singleinstance::ErrAlreadyRunning()));
  EXPECT_EQ(second.error().Text(), "已有实例正在运行");
  (*first)();
  auto third = singleinstance::Acquire(path);
  EXPECT_TRUE(third.has_value());
  (*third)();
}

TEST(SingleInstance, LockIsFreedWhenTheHolderDies) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork; under Wine the agent run checks a second process";
#else
  testing::TempDir dir;
  const std::string path = dir / "agent.lock";
  pid_t child = fork();
  if (child == 0) {
    auto r = singleinstance::Acquire(path);
    if (!r) _exit(3);
    pause();  // killed below while holding the lock
    _exit(0);
  }
  // Wait until the child holds it.
  for (int i = 0; i < 200; ++i) {
    auto probe = singleinstance::Acquire(path);
    if (!probe) break;
    (*probe)();
    std::this_thread::sleep_for(10ms);
  }
  auto held = singleinstance::Acquire(path);
  ASSERT_FALSE(held.has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto after = singleinstance::AcquireWait(path, 2s, 20ms);
  ASSERT_TRUE(after.has_value());
  (*after)();
#endif
}

TEST(SingleInstance, AcquireWaitGivesUpAfterTheTimeoutAndReportsOtherErrorsAtOnce) {
  testing::TempDir dir;
  auto held = singleinstance::Acquire(dir / "agent.lock");
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  auto r = singleinstance::AcquireWait(dir / "agent.lock", 300ms, 0ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(singleinstance::ErrAlreadyRunning()));
  EXPECT_GE(took, 300ms);

  // A directory where the file should be: not "already running", and no waiting.
  std::filesystem::create_directories(dir / "blocked/agent.lock");
  auto bad = singleinstance::AcquireWait(dir / "blocked/agent.lock", 5s, 0ms);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().Is(singleinstance::ErrAlreadyRunning()));
  (*held)();
}

TEST(Autostart, EnableDisableEnabled) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop entry under $XDG_CONFIG_HOME is the Linux autostart; Windows uses the Run value";
#else
  testing::TempDir dir;
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", dir.Path());
  auto m = autostart::NewManager();
  EXPECT_FALSE(m->Enabled());
  EXPECT_TRUE(m->Disable());  // never written: still a success
  ASSERT_TRUE(m->Enable());
  EXPECT_TRUE(m->Enabled());
  std::ifstream in(dir / "autostart/kiv-nats-agent.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" --minimized\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\""), std::string::npos);
  ASSERT_TRUE(m->Disable());
  EXPECT_FALSE(m->Enabled());
#endif
}

}  // namespace
}  // namespace kiv
