// What the agent holds while it waits: threads, resident memory and processor time
// once the pages are gone or idle. Each scenario runs against every agent given, one
// after another in the same run, so an earlier build and the current one are measured
// side by side.
//
//   kiv_bench_resources --agent a[,b…] [--only sessions,idle] [--sessions 3000]
//                       [--idle-count 3000] [--idle-kib 256] [--idle-seconds 10]
//
// sessions: N pages, one per session, each receive and acknowledge one message and
//   leave; then the agent idles. Threads, RSS and the share of one processor it used
//   over the idle window.
// idle: a page opens a session and leaves; M messages of K KiB are stored for it and
//   nobody acknowledges them. The idle window is measured twice: with no page open
//   anywhere, then with a page of another session open.
#include <sqlite3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "proc.h"

using namespace kiv::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr char kUsage[] =
    "kiv_bench_resources --agent a[,b...] [--only sessions,idle] [--sessions 3000]\n"
    "                    [--idle-count 3000] [--idle-kib 256] [--idle-seconds 10]\n"
    "                    [--page prog] [--pub prog] [--nats-server prog] [--work dir] [--keep]\n";

// Rows of the agent's database (read beside it) with the status, of the session
// (every session when empty).
int64_t Count(const Agent& agent, const std::string& session, const char* status) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  std::string path = agent.dir() + "/config/kiv-nats-agent/data.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE (?1 = '' OR session_id = ?1) AND status = ?2", -1,
                           &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(q, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(q, 2, status, -1, SQLITE_STATIC);
      if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return n;
}

// A server with the agent's streams, and an agent of its own beside it.
bool StartBoth(Nats& nats, Agent& agent) {
  if (!nats.Start() || !nats.AddStream(kStream, "kiv.session.>") ||
      !nats.AddStream("KIV_ACTIONS", "kiv.agent.actions")) {
    std::fprintf(stderr, "nats-server did not start\n");
    return false;
  }
  if (agent.Start() < 0) {
    std::fprintf(stderr, "agent did not start\n");
    return false;
  }
  return true;
}

// A page that opens a session and stays, answering the agent's pings, without
// acknowledging anything.
class QuietPage {
 public:
  bool Open(uint16_t port, const std::string& session) {
    try {
      auto results = resolver_.resolve("127.0.0.1", std::to_string(port));
      asio::connect(ws_.next_layer(), results);
      ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?sessionId=" + session);
      beast::flat_buffer b;
      ws_.read(b);  // "subscribed"
    } catch (const std::exception& e) {
      std::fprintf(stderr, "page %s: %s\n", session.c_str(), e.what());
      return false;
    }
    reader_ = std::thread([this] {
      beast::flat_buffer b;
      boost::system::error_code ec;
      while (!ec) {
        ws_.read(b, ec);
        b.clear();
      }
    });
    return true;
  }
  ~QuietPage() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::resolver resolver_{io_};
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
  std::thread reader_;
};

struct Idle {
  double cpu_share = 0;  // of one processor
  int64_t rss_kib = 0;
  int64_t threads = 0;
};

Idle MeasureIdle(pid_t pid, std::chrono::seconds window) {
  Idle out;
  const double c0 = ProcCpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double c1 = ProcCpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_share = (c1 - c0) / wall;
  out.rss_kib = ProcStatusKiB(pid, "VmRSS");
  out.threads = ProcStatusKiB(pid, "Threads");
  return out;
}

struct Bins {
  std::string page, pub, nats;
};

std::string Label(size_t i, const std::string& path) {
  return std::to_string(i + 1) + ". " + fs::path(path).filename().string();
}

bool Sessions(const Bins& bins, const std::string& agent_bin, const std::string& dir, int n,
              std::chrono::seconds window, Idle& out) {
  Nats nats(bins.nats, dir + "/nats");
  Agent agent(agent_bin, dir + "/agent", nats.Url());
  if (!StartBoth(nats, agent)) return false;
  std::string sessions, subjects;
  for (int i = 0; i < n; ++i) {
    std::string id = "res-" + std::to_string(i);
    sessions += (i ? "," : "") + id;
    subjects += (i ? "," : "") + ("kiv.session." + id);
  }
  Process page(bins.page,
               {"--port", std::to_string(agent.port()), "--sessions", sessions, "--pages", "1", "--expect", "1",
                "--timeout-s", "600"}, {},
               dir + "/page.err", dir + "/page.out");
  if (!page.WaitForStdout("READY", 600s)) return std::fprintf(stderr, "pages were not all subscribed\n"), false;
  Process pub(bins.pub, {"--url", nats.Url(), "--subjects", subjects, "--count", "1"}, {}, dir + "/pub.err",
              dir + "/pub.out");
  if (pub.Wait(600s) != 0) return std::fprintf(stderr, "publishing failed\n"), false;
  // Done when the agent holds every message as acknowledged by its page; then the
  // pages leave.
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  while (Count(agent, "", "delivered") < n) {
    if (std::chrono::steady_clock::now() > deadline || !ProcAlive(agent.Pid())) {
      return std::fprintf(stderr, "%lld of %d acknowledged\n", static_cast<long long>(Count(agent, "", "delivered")),
                          n),
             false;
    }
    std::this_thread::sleep_for(500ms);
  }
  page.Stop(5s);
  if (!ProcAlive(agent.Pid())) return std::fprintf(stderr, "the agent ended\n"), false;
  std::this_thread::sleep_for(3s);  // the last acknowledgements and closes settle
  out = MeasureIdle(agent.Pid(), window);
  return ProcAlive(agent.Pid());
}

bool IdleScan(const Bins& bins, const std::string& agent_bin, const std::string& dir, int count, int kib,
              std::chrono::seconds window, Idle& none_open, Idle& other_open) {
  Nats nats(bins.nats, dir + "/nats");
  Agent agent(agent_bin, dir + "/agent", nats.Url());
  if (!StartBoth(nats, agent)) return false;
  {
    QuietPage first;
    if (!first.Open(agent.port(), "idle")) return false;
  }
  const std::string payload(static_cast<size_t>(kib) * 1024, 'x');
  for (int i = 0; i < count; ++i) {
    if (!nats.Publish("kiv.session.idle", payload)) return std::fprintf(stderr, "publish failed\n"), false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (Count(agent, "idle", "received") < count) {
    if (std::chrono::steady_clock::now() > deadline || !ProcAlive(agent.Pid())) {
      return std::fprintf(stderr, "the agent stored %lld of %d\n", static_cast<long long>(Count(agent, "idle", "received")),
                          count),
             false;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(2s);
  none_open = MeasureIdle(agent.Pid(), window);
  QuietPage other;
  if (!other.Open(agent.port(), "other")) return false;
  std::this_thread::sleep_for(1s);
  other_open = MeasureIdle(agent.Pid(), window);
  return ProcAlive(agent.Pid());
}

void PrintIdle(const std::string& what, const Idle& i) {
  std::printf("  %-44s threads %5lld   RSS %8.1f MiB   processor %6.2f %%\n", what.c_str(),
              static_cast<long long>(i.threads), static_cast<double>(i.rss_kib) / 1024.0, 100.0 * i.cpu_share);
}

std::string SelfDir() { return fs::canonical("/proc/self/exe").parent_path().string(); }

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto unknown = args.Unknown({"agent", "only", "sessions", "idle-count", "idle-kib", "idle-seconds", "page", "pub",
                               "nats-server", "work", "keep"});
  if (!unknown.empty() || args.List("agent").empty()) {
    for (const auto& u : unknown) std::fprintf(stderr, "unknown option: %s\n", u.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::set<std::string> only;
  for (const auto& o : args.List("only")) {
    if (o != "sessions" && o != "idle") {
      std::fprintf(stderr, "unknown scenario in --only: %s (sessions, idle)\n", o.c_str());
      return 2;
    }
    only.insert(o);
  }
  auto run = [&](const char* s) { return only.empty() || only.count(s) > 0; };
  // Thousands of pages need as many descriptors, here and in the agent.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string self = SelfDir();
  Bins bins{args.Str("page", self + "/kiv_bench_page"), args.Str("pub", self + "/kiv_bench_pub"),
            args.Str("nats-server", FindOnPath("nats-server", "/usr/sbin/nats-server"))};
  const auto agents = args.List("agent");
  const int sessions = static_cast<int>(args.Int("sessions", 3000));
  const int idle_count = static_cast<int>(args.Int("idle-count", 3000));
  const int idle_kib = static_cast<int>(args.Int("idle-kib", 256));
  const std::chrono::seconds window(args.Int("idle-seconds", 10));

  std::string parent = args.Str("work");
  if (parent.empty()) {
    const char* env = std::getenv("KIV_BENCH_DIR");
    parent = env && *env ? env : fs::current_path().string();
  }
  std::string work = parent + "/kiv-res-XXXXXX";
  if (!mkdtemp(work.data())) return std::perror("mkdtemp"), 1;

  int rc = 0;
  if (run("sessions")) {
    std::printf("sessions: %d pages, one per session, one message each, then %llds idle\n", sessions,
                static_cast<long long>(window.count()));
    for (size_t i = 0; i < agents.size(); ++i) {
      Idle r;
      if (Sessions(bins, agents[i], work + "/sessions-" + std::to_string(i), sessions, window, r)) {
        PrintIdle(Label(i, agents[i]), r);
      } else {
        std::printf("  %s: failed\n", Label(i, agents[i]).c_str());
        rc = 1;
      }
      std::fflush(stdout);
    }
  }
  if (run("idle")) {
    std::printf("idle: %d unacknowledged messages of %d KiB stored, %llds idle\n", idle_count, idle_kib,
                static_cast<long long>(window.count()));
    for (size_t i = 0; i < agents.size(); ++i) {
      Idle none, other;
      if (IdleScan(bins, agents[i], work + "/idle-" + std::to_string(i), idle_count, idle_kib, window, none, other)) {
        PrintIdle(Label(i, agents[i]) + ", no page", none);
        PrintIdle(Label(i, agents[i]) + ", a page of another session", other);
      } else {
        std::printf("  %s: failed\n", Label(i, agents[i]).c_str());
        rc = 1;
      }
      std::fflush(stdout);
    }
  }
  if (!args.Has("keep")) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return rc;
}
