// The successor's arguments and environment, and a real restart in a child process
// (on Windows in lifecycle_windows_test.cpp).
#include "lifecycle/lifecycle.h"

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;

long OwnPid() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

TEST(RestartEnvTest, ExactlyOneWaitPidOfThisProcess) {
  const std::vector<std::string> env = {"HOME=/h", "KIV_WAIT_PID=77", "PATH=/bin", "KIV_WAIT_PID=", "KIV_WAIT_PIDX=1"};
  EXPECT_EQ(RestartEnvFrom(env, 4242),
            (std::vector<std::string>{"HOME=/h", "PATH=/bin", "KIV_WAIT_PIDX=1", "KIV_WAIT_PID=4242"}));
  EXPECT_EQ(RestartEnvFrom({}, 1), (std::vector<std::string>{"KIV_WAIT_PID=1"}));

  auto own = restartEnv();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back(), "KIV_WAIT_PID=" + std::to_string(OwnPid()));
  EXPECT_EQ(std::count_if(own.begin(), own.end(), [](const std::string& e) { return e.starts_with("KIV_WAIT_PID="); }),
            1);
}

TEST(RestartArgsTest, LinksAreDroppedEverythingElseKept) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{}, {}},
      {{"-config", "/c/config.json"}, {"-config", "/c/config.json"}},
      {{"-config", "/c/config.json", "nats://u:p@h:4222"}, {"-config", "/c/config.json"}},
      {{"nats://h", "-minimized"}, {"-minimized"}},
      {{"-config", "nats://odd-but-a-path"}, {"-config", "nats://odd-but-a-path"}},
      {{"--config", "nats://x", "nats://y"}, {"--config", "nats://x"}},
      {{"-config=/c.json", "nats://y", "other"}, {"-config=/c.json", "other"}},
      {{"NATS://upper"}, {"NATS://upper"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RestartArgs(in), want);
}

#ifndef _WIN32
// A child of the test restarts into a script that records what it was given: the
// child must end with status 0 at once, and the script see one KIV_WAIT_PID (the
// child's id) and none of the child's open descriptors.
TEST(RestartTest, StartsTheGivenProgramAndEnds) {
  kiv::testing::TempDir dir;
  const std::string out = dir / "out";
  const std::string script = dir / "successor.sh";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\n"
      << "env | grep -c '^KIV_WAIT_PID=' > '" << out << ".tmp'\n"
      << "env | grep '^KIV_WAIT_PID=' >> '" << out << ".tmp'\n"
      // ls's own descriptors: the shell's table also holds, for moments, the ends of a
      // pipe or a saved copy of a redirected descriptor.
      << "ls /proc/self/fd > '" << out << ".fds'\n"
      << "wc -l < '" << out << ".fds' >> '" << out << ".tmp'\n"
      << "mv '" << out << ".tmp' '" << out << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KIV_WAIT_PID", "1", 1);
    // Open descriptors without close-on-exec, as a page's socket may be.
    int p[2];
    if (pipe(p) != 0) _exit(3);
    for (int i = 0; i < 5; ++i) (void)dup(p[0]);
    auto r = Restart(nullptr, script);
    _exit(r ? 4 : 5);  // Restart returns only on failure
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string count, line, fds;
  std::getline(in, count);
  std::getline(in, line);
  std::getline(in, fds);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(line, "KIV_WAIT_PID=" + std::to_string(child));
  // 0, 1, 2 and the one ls itself opens to read the folder.
  EXPECT_LE(std::stoi(fds), 4) << fds;
}

TEST(RestartTest, AMissingProgramIsAnError) {
  auto r = Restart(nullptr, "/nonexistent/kiv-agent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("/nonexistent/kiv-agent"), std::string::npos);
}

#endif

}  // namespace
}  // namespace kiv::lifecycle
