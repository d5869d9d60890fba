// The message path under faults: the real agent, a real nats-server with JetStream,
// a back-end flooding numbered messages, and pages that acknowledge as the browser
// SDK does. Each test compares what was published with what pages saw and what
// data.db holds: nothing published is lost, no message is stored (and so handed to a
// page) twice, repeats are only of ids a page already has, and the statistics stay in
// step with the rows.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "e2e/fault/fault_harness.h"
#include "support/nats_cluster.h"
#include "support/nats_server.h"

namespace kiv::fault {
namespace {

std::vector<std::string> Sessions(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + "-s" + std::to_string(i));
  return out;
}

int Uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start()) << nats_.LogText();
    ASSERT_NO_FATAL_FAILURE(StartBackend(nats_.Url(), 1));
  }

  // The back-end on `url` (one server or a list) and the streams, kept by `replicas`
  // servers. A cluster takes stream creation only once its servers agree on where the
  // replicas go, so creation is tried again for a while.
  void StartBackend(const std::string& url, int replicas) {
    nats_url_ = url;
    backend_ = std::make_unique<Backend>(url);
    ASSERT_TRUE(backend_->ok());
    const std::pair<std::string, std::string> streams[] = {{"KIV_SESSIONS", "kiv.session.>"},
                                                           {"KIV_ACTIONS", "kiv.agent.actions"}};
    for (const auto& [name, subject] : streams) {
      ASSERT_TRUE(WaitFor([&] { return backend_->AddStream(name, subject, replicas); }, 20s, 250ms)) << name;
    }
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (agent_) {
      std::string log = agent_->Log();
      std::cerr << "agent log (last 6000 bytes):\n" << (log.size() > 6000 ? log.substr(log.size() - 6000) : log) << "\n";
    }
    // The agent's folder (data.db, logs) and the server's store for a closer look.
    if (const char* keep = std::getenv("KIV_FAULT_KEEP"); keep && *keep) {
      std::error_code ec;
      const std::string to = std::string(keep) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      fs::create_directories(to, ec);
      fs::copy(home_.Path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      std::cerr << "kept the agent's files in " << to << (ec ? " (partly: " + ec.message() + ")" : "") << "\n";
    }
  }

  void StartAgent(const std::string& cfg_root, const std::string& extra) {
    agent_ = std::make_unique<Agent>(home_.Path(), cfg_root, nats_url_, extra);
    ASSERT_TRUE(agent_->Start()) << agent_->Log();
    ASSERT_TRUE(WaitFor([&] { return agent_->Log().find("NATS 连接成功") != std::string::npos; }, 10s));
  }

  // Pages subscribe their sessions, and the sessions' consumers are in place, before
  // anything is published: a session seen for the first time receives what is
  // published from its subscription on.
  bool AllSubscribed(const testing::PageGroup& group) {
    return WaitFor(
        [&] {
          for (const auto& p : group.Pages()) {
            if (p->Report().subscribed == 0) return false;
            if (!backend_->Consumer("KIV_SESSIONS", "kiv-session-" + p->session())) return false;
          }
          return true;
        },
        15s, 100ms);
  }

  // Common end: pages saw everything, the agent marked everything delivered, and after
  // a clean stop data.db holds every message once with statistics in step.
  void ExpectEverythingArrived(const std::vector<Published>& published, testing::PageGroup& group,
                               std::chrono::seconds timeout) {
    ASSERT_EQ(backend_->StreamMessages("KIV_SESSIONS"), published.size()) << "the back-end stored a message twice";
    const auto t0 = Clock::now();
    Coverage cov = AwaitCoverage(published, group, timeout, [&] { return agent_->Running(); });
    std::cout << "[ pages    ] " << cov.Summary() << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms" << std::endl;
    ASSERT_TRUE(agent_->Running()) << "the agent ended on its own";
    EXPECT_TRUE(cov.faults.empty());
    EXPECT_EQ(cov.reached, cov.published) << "published messages that reached no page";
    EXPECT_EQ(cov.handed_on, cov.published) << "messages a page only ever suppressed as repeats";
    EXPECT_EQ(AwaitAllDelivered(agent_->DbPath(), 30s), 0) << "stored messages still waiting for an acknowledgement";
  }

  void ExpectCleanStopAndConsistentStore(const std::vector<Published>& published) {
    EXPECT_TRUE(agent_->Running()) << "the agent ended on its own";
    EXPECT_EQ(agent_->Stop(), std::optional<int>(0));
    Db db(agent_->DbPath(), false);
    ASSERT_TRUE(db.ok());
    ExpectStatsMatchMessages(db);
    ExpectStoredOnceAndDelivered(db, published);
  }

  testing::NatsServer nats_;
  std::string nats_url_;  // what the agent is given
  testing::TempDir home_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Agent> agent_;
};

// kill -9 at random moments while 20,000 messages flood 5 sessions, five times.
TEST_F(FaultTest, KillNineDuringFloodLosesNothing) {
  // This schedule's early kills (restarts into a backlog) are the harshest found.
  std::mt19937 rng(Seed(2));
  StartAgent(home_ / "cfg", R"(, "ackWaitSeconds": 2, "consumerAckWaitSeconds": 4)");
  const auto sessions = Sessions("kill", 5);
  testing::PageGroup pages(agent_->port());
  for (const auto& s : sessions) pages.Add(s);
  ASSERT_TRUE(AllSubscribed(pages));

  Flood flood(*backend_, sessions, 4000, 1600, 256, "kill");
  flood.Start();
  for (int round = 1; round <= 5; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 50, 1500)));
    const size_t at = flood.count();
    EXPECT_LT(at, 20000u) << "kill " << round << " came after the flood";
    ASSERT_TRUE(agent_->Kill()) << "the agent had ended on its own before kill " << round;
    std::cout << "[ fault    ] kill -9 #" << round << " with " << at << " published" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 0, 400)));
    ASSERT_TRUE(agent_->Start()) << agent_->Log();
    pages.SetPort(agent_->port());
  }
  flood.Join();
  ASSERT_FALSE(flood.Failed());
  const auto published = flood.PublishedSoFar();
  ASSERT_EQ(published.size(), 20000u);

  ASSERT_NO_FATAL_FAILURE(ExpectEverythingArrived(published, pages, 120s));
  pages.StopAll();
  ExpectCleanStopAndConsistentStore(published);
}

// nats-server stopped and started again on the same store folder, twice, during a flood.
TEST_F(FaultTest, NatsServerRestartDuringFloodLosesNothingAndCountsEachLoss) {
  std::mt19937 rng(Seed(60502));
  StartAgent(home_ / "cfg", R"(, "ackWaitSeconds": 2, "consumerAckWaitSeconds": 4)");
  const auto sessions = Sessions("nats", 4);
  testing::PageGroup pages(agent_->port());
  for (const auto& s : sessions) pages.Add(s);
  pages.Add(sessions[0]);
  ASSERT_TRUE(AllSubscribed(pages));

  // Long enough to span both outages and the reconnects after them.
  Flood flood(*backend_, sessions, 2500, 800, 256, "nats");
  flood.Start();
  const int outages = 2;
  for (int round = 1; round <= outages; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 700, 1500)));
    const size_t at = flood.count();
    EXPECT_LT(at, 10000u) << "outage " << round << " came after the flood";
    nats_.Stop();
    const int down = Uniform(rng, 1000, 3000);
    std::cout << "[ fault    ] nats-server down #" << round << " for " << down << " ms with " << at << " published"
              << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(down));
    ASSERT_TRUE(nats_.Start()) << nats_.LogText();
    // The agent is back before the next loss, so each outage is one loss to it.
    ASSERT_TRUE(WaitFor([&] { return CountOf(agent_->Log(), "\"NATS 已重连\"") == static_cast<size_t>(round); }, 15s))
        << "the agent did not reconnect";
  }
  flood.Join();
  ASSERT_FALSE(flood.Failed());
  const auto published = flood.PublishedSoFar();
  ASSERT_EQ(published.size(), 10000u);

  ASSERT_NO_FATAL_FAILURE(ExpectEverythingArrived(published, pages, 120s));
  // Every page heard of each loss and of each return, once.
  for (const auto& p : pages.Pages()) {
    auto r = p->Report();
    EXPECT_EQ(std::count(r.nats_status.begin(), r.nats_status.end(), false), outages) << p->session();
    EXPECT_TRUE(!r.nats_status.empty() && r.nats_status.back()) << p->session();
  }
  pages.StopAll();
  const std::string log = agent_->Log();
  EXPECT_EQ(CountOf(log, "NATS 连接断开"), static_cast<size_t>(outages));
  EXPECT_EQ(CountOf(log, "\"NATS 已重连\""), static_cast<size_t>(outages));
  ExpectCleanStopAndConsistentStore(published);
  Db db(agent_->DbPath());
  EXPECT_EQ(db.Int("SELECT value FROM stats WHERE key = 'nats_disconnects'"), outages)
      << "one count per loss of the connection, none for the shutdown";
}

// Three servers in a cluster that keeps the streams, and so the sessions' consumers,
// in three replicas; the back-end and the agent are given every server's URL.
class ClusterFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Start()) << "the cluster's JetStream did not come up";
    ASSERT_NO_FATAL_FAILURE(StartBackend(cluster_.Urls(), 3));
  }
  void TearDown() override {
    FaultTest::TearDown();
    // The agent and the back-end go before the servers they are connected to.
    agent_.reset();
    backend_.reset();
  }

  // The server the agent's connection (named by the agent) is on; -1 while none shows it.
  int AgentServer() const { return cluster_.ServerOf("kiv-nats-agent"); }

  testing::NatsCluster cluster_{3};
};

// The server the agent is connected to is killed (kill -9) during a flood, twice: the
// agent goes on through another server of the cluster each time and nothing is lost.
TEST_F(ClusterFaultTest, ConnectedServerKilledDuringFloodLosesNothing) {
  std::mt19937 rng(Seed(60505));
  StartAgent(home_ / "cfg", R"(, "ackWaitSeconds": 2, "consumerAckWaitSeconds": 4)");
  const auto sessions = Sessions("cluster", 4);
  testing::PageGroup pages(agent_->port());
  for (const auto& s : sessions) pages.Add(s);
  ASSERT_TRUE(AllSubscribed(pages));
  // Every page heard of `losses` losses of the connection so far, and of the return after the last.
  auto pages_told = [&](int losses) {
    for (const auto& p : pages.Pages()) {
      auto r = p->Report();
      if (std::count(r.nats_status.begin(), r.nats_status.end(), false) != losses) return false;
      if (r.nats_status.empty() || !r.nats_status.back()) return false;
    }
    return true;
  };

  // The flood lasts until the agent is back after the last kill, however long the
  // cluster takes to elect new leaders.
  Flood flood(*backend_, sessions, 1000000, 400, 256, "cluster");
  flood.Start();
  const int kills = 2;
  for (int round = 1; round <= kills; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 500, 1500)));
    int victim = -1;
    ASSERT_TRUE(WaitFor([&] { return (victim = AgentServer()) >= 0; }, 10s)) << "no server shows the agent's connection";
    ASSERT_FALSE(flood.Failed());
    const size_t at = flood.count();
    cluster_.Server(static_cast<size_t>(victim)).Kill();
    const auto killed_at = Clock::now();
    std::cout << "[ fault    ] kill -9 #" << round << " of server " << victim << ", the agent's, with " << at
              << " published" << std::endl;

    // The agent is on another server, tells its pages it is connected again, and what
    // is published from then on reaches them.
    int now_on = -1;
    ASSERT_TRUE(WaitFor([&] { return (now_on = AgentServer()) >= 0 && now_on != victim; }, 20s))
        << "the agent did not connect to another server";
    ASSERT_TRUE(WaitFor([&] { return pages_told(round); }, 30s)) << "pages were not told of the loss and the return";
    const size_t from = flood.count();
    ASSERT_TRUE(WaitFor(
        [&] {
          auto sofar = flood.PublishedSoFar();
          if (sofar.size() <= from) return false;
          const std::vector<Published> after(sofar.begin() + static_cast<std::ptrdiff_t>(from), sofar.end());
          return Cover(after, pages.Pages()).reached > 0;
        },
        20s))
        << "nothing published after the agent moved to server " << now_on << " reached a page";
    std::cout << "[ fault    ] the agent is back on server " << now_on << ", messages reach pages again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at).count()
              << " ms after the kill" << std::endl;

    // A stream of three replicas takes messages only while two of its servers are up:
    // the killed server comes back, and catches up with the stream and the consumers,
    // before the next kill, so that the cluster never lacks a quorum.
    if (round < kills) {
      ASSERT_TRUE(cluster_.Server(static_cast<size_t>(victim)).Start());
      ASSERT_TRUE(cluster_.WaitHealthy(static_cast<size_t>(victim), 30s)) << "server " << victim << " did not catch up";
    }
  }
  flood.Finish();
  flood.Join();
  ASSERT_FALSE(flood.Failed());
  const auto published = flood.PublishedSoFar();
  std::cout << "[ flood    ] " << published.size() << " published" << std::endl;

  ASSERT_NO_FATAL_FAILURE(ExpectEverythingArrived(published, pages, 60s));
  // Each kill was one loss to the agent, and its pages heard of it.
  EXPECT_TRUE(pages_told(kills));
  pages.StopAll();
  EXPECT_EQ(CountOf(agent_->Log(), "NATS 连接断开"), static_cast<size_t>(kills));
  ExpectCleanStopAndConsistentStore(published);
}

// 20 pages over 10 sessions close and reconnect at random during a flood.
TEST_F(FaultTest, PagesClosingAndReconnectingDuringFloodLoseNothing) {
  std::mt19937 rng(Seed(60503));
  StartAgent(home_ / "cfg", R"(, "ackWaitSeconds": 2)");
  const auto sessions = Sessions("churn", 10);
  testing::PageGroup pages(agent_->port());
  for (const auto& s : sessions) {
    pages.Add(s);
    pages.Add(s);
  }
  ASSERT_TRUE(AllSubscribed(pages));

  Flood flood(*backend_, sessions, 800, 1000, 256, "churn");
  flood.Start();
  int drops = 0;
  const auto churn_until = Clock::now() + 20s;
  while (Clock::now() < churn_until) {
    const bool flooding = flood.count() < 8000 && !flood.Failed();
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 30, 150)));
    // A page that is open now, half of them dropped abruptly, half with a close frame.
    const int n = static_cast<int>(pages.Pages().size());
    for (int tries = 0; tries < n; ++tries) {
      auto& page = pages.Pages()[static_cast<size_t>(Uniform(rng, 0, n - 1))];
      if (!page->Report().open) continue;
      page->Drop(Uniform(rng, 0, 1) == 1);
      ++drops;
      break;
    }
    if (!flooding) break;
  }
  flood.Join();
  ASSERT_FALSE(flood.Failed());
  std::cout << "[ fault    ] " << drops << " page drops asked for" << std::endl;
  const auto published = flood.PublishedSoFar();
  ASSERT_EQ(published.size(), 8000u);

  ASSERT_NO_FATAL_FAILURE(ExpectEverythingArrived(published, pages, 120s));
  // Pages dropped last are back after their reconnect delay.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& p : pages.Pages()) {
          if (!p->Report().open) return false;
        }
        return true;
      },
      10s));
  int64_t opens = 0, dropped = 0;
  for (const auto& p : pages.Pages()) {
    opens += p->Report().opens;
    dropped += p->Report().drops;
  }
  std::cout << "[ pages    ] " << dropped << " connections dropped, " << opens << " opened" << std::endl;
  EXPECT_GT(dropped, 30);
  EXPECT_GE(opens, 20 + dropped) << "every dropped page connects again";
  pages.StopAll();
  // Every connection ended without unsubscribe or invalid: each counts once.
  int64_t counted = -1;
  WaitFor(
      [&] {
        Db db(agent_->DbPath());
        counted = db.Int("SELECT value FROM stats WHERE key = 'ws_disconnects'");
        return counted == opens;
      },
      10s, 100ms);
  EXPECT_EQ(counted, opens) << "ws_disconnects against connections that the pages ended";
  ExpectCleanStopAndConsistentStore(published);
}

// A page subscribes its session, seen for the first time, while the agent is still
// connecting to NATS; it is told "subscribed", so what is published afterwards must
// reach it, although the session's consumer is made only once the connection is up.
TEST_F(FaultTest, FirstSubscriptionBeforeNatsConnectsLosesNothing) {
  nats_.Stop();
  agent_ = std::make_unique<Agent>(home_.Path(), home_ / "cfg", nats_.Url(), "");
  ASSERT_TRUE(agent_->Start()) << agent_->Log();
  testing::PageGroup pages(agent_->port());
  pages.Add("early-s0");
  ASSERT_TRUE(WaitFor([&] { return pages.Pages()[0]->Report().subscribed > 0; }, 10s));
  ASSERT_TRUE(nats_.Start()) << nats_.LogText();
  ASSERT_TRUE(WaitFor([&] { return agent_->Log().find("NATS 连接成功") != std::string::npos; }, 15s));

  Flood flood(*backend_, {"early-s0"}, 20, 100, 256, "early");
  flood.Start();
  flood.Join();
  ASSERT_FALSE(flood.Failed());
  const auto published = flood.PublishedSoFar();
  Coverage cov = AwaitCoverage(published, pages, 30s, [&] { return agent_->Running(); });
  EXPECT_TRUE(cov.Complete()) << cov.Summary();
}

// The file system of data.db fills up (a small tmpfs) while messages arrive.
TEST_F(FaultTest, FullStoreNegativelyAcknowledgesAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for data.db";
  std::mt19937 rng(Seed(60504));
  const std::string root = home_ / "tmpfs";
  fs::create_directories(root);
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
    GTEST_SKIP() << "could not mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{root};
  // The agent goes before the mount does (its log stays for TearDown).
  struct KillAgent {
    std::unique_ptr<Agent>& agent;
    ~KillAgent() {
      if (agent) agent->Kill();
    }
  } kill_agent{agent_};

  StartAgent(root, R"(, "ackWaitSeconds": 2, "consumerAckWaitSeconds": 4)");
  const auto sessions = Sessions("full", 2);
  testing::PageGroup pages(agent_->port());
  for (const auto& s : sessions) pages.Add(s);
  ASSERT_TRUE(AllSubscribed(pages));

  // Room to spare: everything is stored and delivered.
  Flood before(*backend_, sessions, 100, 500, 1024, "before");
  before.Start();
  before.Join();
  ASSERT_FALSE(before.Failed());
  std::vector<Published> published = before.PublishedSoFar();
  Coverage cov = AwaitCoverage(published, pages, 30s);
  ASSERT_TRUE(cov.Complete()) << cov.Summary();

  // Fill the file system to the last byte.
  const std::string filler = root + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(64 * 1024, 'f');
    size_t piece = chunk.size();
    while (piece > 0) {
      ssize_t n = write(fd, chunk.data(), piece);
      if (n < 0 && errno == ENOSPC) piece /= 2;
      else ASSERT_GT(n, 0) << std::strerror(errno);
    }
    close(fd);
  }
  struct statvfs sv{};
  statvfs(root.c_str(), &sv);
  std::cout << "[ fault    ] tmpfs full: " << sv.f_bavail * sv.f_bsize << " bytes free" << std::endl;

  Flood during(*backend_, sessions, 300, 300, 1024, "during");
  during.Start();
  const std::string nak_line = "消息入库失败，整批 Nak 等待重投";
  EXPECT_TRUE(WaitFor([&] { return agent_->Log().find(nak_line) != std::string::npos; }, 15s))
      << "the store never failed";

  // While the store fails, JetStream's acknowledgement floor never passes a message
  // that data.db lacks (consumer state read first, then the rows: an acknowledgement
  // is only sent after its commit).
  int64_t redelivered = 0;
  int checks = 0;
  size_t acked_not_stored = 0;
  const auto full_until = Clock::now() + 6s;
  while (Clock::now() < full_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng, 200, 600)));
    auto sofar = during.PublishedSoFar();
    for (const auto& s : sessions) {
      auto st = backend_->Consumer("KIV_SESSIONS", "kiv-session-" + s);
      if (!st) continue;
      redelivered = std::max(redelivered, st->num_redelivered);
      Db db(agent_->DbPath());
      if (!db.ok()) continue;
      std::set<std::string> stored;
      for (auto& row : db.Rows("SELECT stream_seq FROM messages WHERE session_id = '" + s + "'")) stored.insert(row[0]);
      for (const auto& p : sofar) {
        if (p.session == s && p.seq <= st->ack_floor_stream && !stored.contains(std::to_string(p.seq))) {
          if (++acked_not_stored <= 5) ADD_FAILURE() << p.uid << " (seq " << p.seq << ") acknowledged to JetStream, not stored";
        }
      }
      ++checks;
    }
  }
  EXPECT_GT(checks, 0);
  EXPECT_EQ(acked_not_stored, 0u);
  EXPECT_GT(redelivered, 0) << "JetStream delivered nothing again: no negative acknowledgement took effect";
  ASSERT_TRUE(agent_->Running()) << "the agent ended while its store was full";
  {
    Db db(agent_->DbPath());
    std::cout << "[ fault    ] while full: " << db.Int("SELECT COUNT(*) FROM messages WHERE data LIKE '%during-%'")
              << " of " << during.count() << " new messages stored, " << CountOf(agent_->Log(), nak_line)
              << " failed groups, " << redelivered << " redelivered by JetStream" << std::endl;
  }

  // Space is back: everything arrives.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  during.Join();
  ASSERT_FALSE(during.Failed());
  auto more = during.PublishedSoFar();
  published.insert(published.end(), more.begin(), more.end());
  ASSERT_EQ(published.size(), 800u);
  ASSERT_NO_FATAL_FAILURE(ExpectEverythingArrived(published, pages, 90s));
  pages.StopAll();
  ExpectCleanStopAndConsistentStore(published);
}

}  // namespace
}  // namespace kiv::fault
