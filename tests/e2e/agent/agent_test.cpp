// The real agent binary, started with its own HOME and XDG folders.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "singleinstance/singleinstance.h"
#include "store/store.h"
#include "support/net.h"
#include "support/process.h"
#include "support/successor.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;

// Counts matches that do not overlap: each search starts behind the previous match, so "aa" in
// "aaaa" gives 2. The text searched for must not be empty, since the search position would then
// stop advancing and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using testing::Successor;
using testing::SuccessorPid;

// A file that is missing or cannot be opened reads as an empty string instead of failing here. A
// test notices it because the text it looks for is not found, which is why several checks print
// the content they read.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Googletest builds a new fixture for each test, so each one has its own home folder, config,
// database and lock file. Instances compete only with those started in the same test.
class AgentTest : public ::testing::Test {
 protected:
  // Must name the folder the agent derives from the XDG_CONFIG_HOME set in Env; tests read and
  // prepare the config, lock, database and logs through it.
  std::string ConfigDir() const { return home_ / "cfg/kiv-nats-agent"; }
  std::string ConfigPath() const { return ConfigDir() + "/config.json"; }

  // Base environment of every process that Start launches; a test's own values are laid over it,
  // as the hand-over test does with KIV_WAIT_PID.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.Path()},
            {"XDG_CONFIG_HOME", home_ / "cfg"},
            {"XDG_DATA_HOME", home_ / "data"},
            {"KIV_WAIT_PID", ""}};
  }

  // Writes a config.json that listens on a free port and points NATS nowhere useful.
  uint16_t WriteConfig(const std::string& extra = "") {
    uint16_t port = testing::FreePort();
    fs::create_directories(ConfigDir());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test starts the agent. The extra text goes in just before the closing brace and
    // therefore has to bring its own leading comma, as in ", \"retentionDays\": 0".
    std::ofstream(ConfigPath()) << "{\"port\": " << port << ", \"natsUrl\": \"nats://127.0.0.1:1\"" << extra << "}";
    return port;
  }

  // Each start gets its own stderr file (stderr-0.txt, then stderr-1.txt), so a test with several
  // processes can tell their output apart. The caller owns the process.
  std::unique_ptr<Process> Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    auto e = Env();
    for (auto& [k, v] : env) e[k] = v;
    return std::make_unique<Process>(KIV_AGENT_BIN, args, e, home_ / ("stderr-" + std::to_string(n_++) + ".txt"));
  }

  // Outlives the processes held as locals in a test body, because the fixture is destroyed after
  // the body returns.
  testing::TempDir home_;
  int n_ = 0;
};

// The first half has to run before WriteConfig, which itself creates the cfg folder whose absence
// is checked. The second half shows that asking for the version neither fails on the lock of a
// running instance nor ends that instance. One and two dashes are both accepted, and the version
// goes to stderr.
TEST_F(AgentTest, VersionPrintsAndTouchesNoFileEvenWhileAnotherInstanceRuns) {
  auto p = Start({"-version"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "1.0.18\n");
  EXPECT_FALSE(fs::exists(home_ / "cfg"));
  EXPECT_FALSE(fs::exists(home_ / "data"));

  WriteConfig();
  auto running = Start();
  ASSERT_TRUE(running->WaitForStderr("服务已启动"));
  auto v = Start({"--version"});
  EXPECT_EQ(v->Wait(), 0);
  EXPECT_EQ(v->Stderr(), "1.0.18\n");
  EXPECT_FALSE(running->Exited());
}

TEST_F(AgentTest, UsageAndBadOptions) {
  auto help = Start({"-h"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Stderr().find("-config string"), std::string::npos);
  auto bad = Start({"--no-such-option"});
  EXPECT_EQ(bad->Wait(), 2);
  // The option was typed with two dashes, but the message names it with one. The usage text
  // follows in the same output, which the next check finds by one of its lines.
  EXPECT_NE(bad->Stderr().find("flag provided but not defined: -no-such-option"), std::string::npos);
  EXPECT_NE(bad->Stderr().find("显示版本号后退出"), std::string::npos);
  // The version option is a boolean that accepts a value; "maybe" is not one, so it ends with
  // status 2 like an unknown option.
  auto bad_value = Start({"-version=maybe"});
  EXPECT_EQ(bad_value->Wait(), 2);
}

TEST_F(AgentTest, TwoInstancesAtOnceExactlyOneKeepsRunning) {
  WriteConfig();
  auto a = Start();
  auto b = Start();
  // One of the two ends with status 0 and the message; the other serves.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!a->Exited() && !b->Exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Fails in both wrong outcomes: both processes ended, or neither had ended when the 10 seconds
  // ran out.
  ASSERT_NE(a->Exited(), b->Exited()) << a->Stderr() << b->Stderr();
  Process& loser = a->Exited() ? *a : *b;
  Process& winner = a->Exited() ? *b : *a;
  EXPECT_EQ(loser.Wait(), 0);
  EXPECT_NE(loser.Stderr().find("已有实例在运行，本次启动退出"), std::string::npos);
  EXPECT_TRUE(winner.WaitForStderr("服务已启动"));
  // The winner has already reported its start; this pause catches one that would still give up
  // shortly afterwards.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(winner.Exited());
}

// The test plays the old instance by holding the lock itself. With KIV_WAIT_PID set, a start that
// finds the lock taken waits for it instead of ending at once as in the test above, and goes on
// when the lock is released.
TEST_F(AgentTest, RestartHandOverWaitsForTheLock) {
  WriteConfig();
  auto held = singleinstance::Acquire(ConfigDir() + "/agent.lock");
  ASSERT_TRUE(held.has_value());
  auto p = Start({}, {{"KIV_WAIT_PID", "12345"}});
  ASSERT_TRUE(p->WaitForStderr("检测到重启拉起，等待旧实例退出..."));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p->Stderr().find("服务已启动"), std::string::npos);  // still waiting
  (*held)();
  EXPECT_TRUE(p->WaitForStderr("服务已启动", 5s)) << p->Stderr();
}

TEST_F(AgentTest, NatsLinkIsWrittenIntoAMissingConfigWithTheDefaults) {
  auto p = Start({"nats://user:pw@host:4333/x"});
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  std::string cfg = Slurp(ConfigPath());
  EXPECT_NE(cfg.find("\"natsUrl\": \"nats://host:4333\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"natsUser\": \"user\""), std::string::npos);
  EXPECT_NE(cfg.find("\"natsPassword\": \"pw\""), std::string::npos);
  EXPECT_NE(cfg.find("\"jetstreamStream\": \"KIV_SESSIONS\""), std::string::npos);
  // The password never reaches the log.
  p->Signal(SIGTERM);
  // Waiting for the exit first makes the log complete, shutdown lines included, before it is
  // searched for the password.
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr().find("pw"), std::string::npos);
  // The link handler was registered.
  EXPECT_TRUE(fs::exists(home_ / "data/applications/kiv-nats-agent.desktop"));
  // The registration lands in the test's XDG folders, so the desktop settings of whoever runs the
  // tests stay as they are.
  EXPECT_NE(Slurp(home_ / "cfg/mimeapps.list").find("x-scheme-handler/nats=kiv-nats-agent.desktop"), std::string::npos);
  // Owner-only: the file holds the password.
  EXPECT_EQ(fs::status(ConfigPath()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(AgentTest, BusyPortMovesToTheNextAndIsSaved) {
  testing::Listener busy;
  ASSERT_TRUE(busy.ok());
  // The port after the busy one must be free for the check below; find such a pair.
  fs::create_directories(ConfigDir());
  // Written by hand because WriteConfig would choose a free port, while this test needs the one
  // that the listener keeps occupied until the test ends.
  std::ofstream(ConfigPath()) << "{\"port\": " << busy.port() << "}";
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("配置端口被占用，已自动选择空闲端口"));
  std::string err = p->Stderr();
  EXPECT_NE(err.find("configured=" + std::to_string(busy.port())), std::string::npos) << err;
  size_t at = err.find("actual=");
  ASSERT_NE(at, std::string::npos);
  // Skips the 7 characters of "actual="; stoi then stops at the first character that is not a
  // digit, so the rest of the log does not matter.
  int actual = std::stoi(err.substr(at + 7));
  EXPECT_GT(actual, busy.port());
  // The chosen port must be in the file too, not just in use.
  EXPECT_NE(Slurp(ConfigPath()).find("\"port\": " + std::to_string(actual)), std::string::npos);
  EXPECT_NE(testing::HttpRequest(static_cast<uint16_t>(actual), "GET", "/").find("HTTP/1.1 "), std::string::npos);
}

TEST_F(AgentTest, SigtermExitsCleanlyAndLogsToTheDayFile) {
  WriteConfig();
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  // The log file is named after the local day, so the name is built from local time rather than
  // UTC.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::strftime(name, sizeof name, "agent-%Y-%m-%d.log", &tm);
  std::string log = Slurp(ConfigDir() + "/logs/" + name);
  EXPECT_NE(log.find("msg=用户选择退出"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=正在退出..."), std::string::npos) << log;
  // The lock file stays and the next start takes it again.
  EXPECT_TRUE(fs::exists(ConfigDir() + "/agent.lock"));
  auto again = Start();
  EXPECT_TRUE(again->WaitForStderr("服务已启动"));
}

TEST_F(AgentTest, ExpiredMessagesAreDeletedAtStart) {
  WriteConfig(", \"retentionDays\": 0");
  {
    auto st = store::Store::Open(ConfigDir() + "/data.db");
    ASSERT_TRUE(st.has_value());
    // The two rows differ in sequence number and text but share one insertion time; the update
    // below ages only sequence 1.
    std::vector<store::IncomingMessage> batch{{"kiv.session.s", 1, "old", false}, {"kiv.session.s", 2, "new", false}};
    ASSERT_TRUE((*st)->InsertMessages("s", batch, std::chrono::system_clock::now()));
    // The store is closed before the database is opened directly through SQLite, and that
    // connection is closed again before the agent starts.
    ASSERT_TRUE((*st)->Close());
  }
  {
    // Age the first row past the 30 days that retentionDays 0 stands for.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((ConfigDir() + "/data.db").c_str(), &db), SQLITE_OK);
    // created_at is in milliseconds. 31 days are 2,678,400,000 ms, more than a 32-bit int holds,
    // hence the LL on the first factor.
    const std::string sql = "UPDATE messages SET created_at = created_at - " + std::to_string(31LL * 24 * 3600 * 1000) +
                            " WHERE stream_seq = 1";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  EXPECT_NE(p->Stderr().find("msg=已清理过期消息 count=1 retentionDays=30"), std::string::npos) << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  // Opened only after the agent has exited, so the test reads what the agent left behind.
  auto st = store::Store::Open(ConfigDir() + "/data.db");
  ASSERT_TRUE(st.has_value());
  auto left = (*st)->ListSince("s", 0, 10);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].data, "new");
}

TEST_F(AgentTest, ServesTheBuiltInFiles) {
  uint16_t port = WriteConfig();
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动"));
  std::string sdk = testing::HttpRequest(port, "GET", "/nats-agent-sdk.js");
  EXPECT_TRUE(sdk.starts_with("HTTP/1.1 200 OK\r\n")) << sdk.substr(0, 200);
  // The SDK must not be cached, so pages fetch the script again instead of keeping an older copy.
  EXPECT_NE(sdk.find("Cache-Control: no-store, no-cache, must-revalidate\r\n"), std::string::npos);
  EXPECT_NE(sdk.find("KIVAgentClient"), std::string::npos);
  std::string missing = testing::HttpRequest(port, "GET", "/no-such-file");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 ")) << missing;
  EXPECT_NE(missing.find("404 page not found"), std::string::npos);
}

// A settings change that needs a new process: the agent answers, restarts once into a
// successor on the new port, which then holds the single-instance lock.
TEST_F(AgentTest, PortChangeRestartsIntoANewProcessOnTheNewPort) {
  const uint16_t port = WriteConfig();
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  // Asked for while the agent is listening on the first port, so the new number differs from it.
  const uint16_t next = testing::FreePort();
  std::string answer =
      testing::HttpRequest(port, "PUT", "/api/config", "", "", "{\"port\":" + std::to_string(next) + "}");
  ASSERT_NE(answer.find("{\"ok\":true,\"restart\":true}"), std::string::npos) << answer;

  // The old process has to end first; its finished stderr then yields the successor's pid.
  EXPECT_EQ(p->Wait(), 0);
  Successor successor(SuccessorPid(p->Stderr()));
  ASSERT_GT(successor.Pid(), 0) << p->Stderr();
  EXPECT_NE(successor.Pid(), p->Pid());
  std::string status;
  // Up to 500 tries, 20 ms apart, give the successor at least 10 seconds. A request to a port
  // nobody serves yet returns an empty string, so the loop simply goes on.
  for (int i = 0; i < 500 && status.find("HTTP/1.1 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    status = testing::HttpRequest(next, "GET", "/api/status");
  }
  EXPECT_NE(status.find("\"version\":\"1.0.18\""), std::string::npos) << status;
  EXPECT_TRUE(successor.Alive());
  EXPECT_EQ(testing::HttpRequest(port, "GET", "/api/status"), "");  // the old port is closed
  // The old process is gone, so a refused lock means that the successor holds it.
  auto lock = singleinstance::Acquire(ConfigDir() + "/agent.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().Is(singleinstance::ErrAlreadyRunning()));
  const std::string err = p->Stderr();
  EXPECT_EQ(Count(err, "msg=准备重启"), 1u) << err;
  EXPECT_NE(err.find("reason=Dashboard"), std::string::npos);
  EXPECT_NE(Slurp(ConfigPath()).find("\"port\": " + std::to_string(next)), std::string::npos);
}

TEST_F(AgentTest, TwoRestartRequestsAtOnceStartOneProcess) {
  const uint16_t port = WriteConfig();
  auto p = Start();
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  // Each thread writes its own string, and both are joined before the strings are read.
  std::string a, b;
  std::thread t1([&] { a = testing::HttpRequest(port, "POST", "/api/restart", "", "", ""); });
  std::thread t2([&] { b = testing::HttpRequest(port, "POST", "/api/restart", "", "", ""); });
  t1.join();
  t2.join();
  EXPECT_NE(a.find("{\"ok\":true}"), std::string::npos) << a;
  EXPECT_NE(b.find("{\"ok\":true}"), std::string::npos) << b;
  EXPECT_EQ(p->Wait(), 0);
  Successor successor(SuccessorPid(p->Stderr()));
  ASSERT_GT(successor.Pid(), 0);
  // The successor serves on the same port once the old one has gone.
  std::string status;
  for (int i = 0; i < 500 && status.find("HTTP/1.1 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    status = testing::HttpRequest(port, "GET", "/api/status");
  }
  EXPECT_NE(status.find("HTTP/1.1 200"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // a second restart would have begun by now
  const std::string err = p->Stderr();
  // Both requests were answered with ok, yet the old process may log one restart and one launched
  // process.
  EXPECT_EQ(Count(err, "msg=准备重启"), 1u) << err;
  EXPECT_EQ(Count(err, "已拉起新进程"), 1u) << err;
  EXPECT_TRUE(successor.Alive());
}

// A nats:// link on the command line was written into config.json at the start; the
// restart must not pass it again and so undo a connection change made since.
TEST_F(AgentTest, RestartKeepsAConnectionChangeMadeAfterALinkStart) {
  const uint16_t port = WriteConfig();
  auto p = Start({"-config", ConfigPath(), "nats://user:pw@host:4333"});
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  // Confirms that the link took effect first; otherwise the later checks could pass without a link
  // ever having been applied.
  ASSERT_NE(Slurp(ConfigPath()).find("\"natsUrl\": \"nats://host:4333\""), std::string::npos);
  std::string answer =
      testing::HttpRequest(port, "PUT", "/api/config", "", "", R"({"natsUrl":"nats://127.0.0.1:4999"})");
  ASSERT_NE(answer.find("\"restart\":true"), std::string::npos) << answer;
  EXPECT_EQ(p->Wait(), 0);
  Successor successor(SuccessorPid(p->Stderr()));
  ASSERT_GT(successor.Pid(), 0) << p->Stderr();
  std::string status;
  for (int i = 0; i < 500 && status.find("HTTP/1.1 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    status = testing::HttpRequest(port, "GET", "/api/status");
  }
  EXPECT_NE(status.find("\"natsUrl\":\"nats://127.0.0.1:4999\""), std::string::npos) << status;
  EXPECT_NE(Slurp(ConfigPath()).find("\"natsUrl\": \"nats://127.0.0.1:4999\""), std::string::npos);
  EXPECT_EQ(successor.Args(), (std::vector<std::string>{KIV_AGENT_BIN, "-config", ConfigPath()}));
}

// The executable is gone when the restart comes: the agent logs the failure and keeps
// running without its services until it is told to quit, and then ends cleanly.
TEST_F(AgentTest, FailedRestartLeavesAProcessThatStillQuitsCleanly) {
  const uint16_t port = WriteConfig();
  // The test deletes the executable, so it works on a copy and leaves the shared binary for the
  // other tests. It builds the Process directly because Start runs KIV_AGENT_BIN. On Linux a
  // running process survives the removal of its file; only launching a new one fails.
  const std::string copy = home_ / "kiv-nats-agent";
  fs::copy_file(KIV_AGENT_BIN, copy);
  auto p = std::make_unique<Process>(copy, std::vector<std::string>{}, Env(), home_ / "stderr-failed.txt");
  ASSERT_TRUE(p->WaitForStderr("服务已启动")) << p->Stderr();
  fs::remove(copy);
  // The ok answer says only that the restart was accepted; the failure shows up later, in the log.
  EXPECT_NE(testing::HttpRequest(port, "POST", "/api/restart", "", "", "").find("{\"ok\":true}"), std::string::npos);
  ASSERT_TRUE(p->WaitForStderr("msg=重启失败")) << p->Stderr();
  EXPECT_FALSE(p->Exited());
  EXPECT_EQ(testing::HttpRequest(port, "GET", "/api/status"), "");  // the services stay stopped
  // The lock was freed for a new start.
  auto lock = singleinstance::Acquire(ConfigDir() + "/agent.lock");
  EXPECT_TRUE(lock.has_value());
  // Released again right away. The check above does not abort the test, so a missing lock must not
  // be called here, and the shutdown below is still exercised.
  if (lock) (*lock)();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_NE(p->Stderr().find("msg=正在退出..."), std::string::npos);
}

TEST_F(AgentTest, MalformedConfigEndsWithStatusOne) {
  fs::create_directories(ConfigDir());
  // The JSON breaks off after the key, so parsing fails. That ends with status 1, while bad
  // command-line options end with 2.
  std::ofstream(ConfigPath()) << "{\"port\": ";
  auto p = Start();
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Stderr().find("启动失败：解析配置失败："), std::string::npos) << p->Stderr();
}

}  // namespace
}  // namespace kiv
