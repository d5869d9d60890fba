// End-to-end benchmark of the agent against a bare JetStream consumer, run side by
// side on one local nats-server. Starts the server, creates the streams, starts agents
// with their own configuration folders, and drives the publisher, the bare consumer
// and the page client (separate programs) through each scenario; prints every figure
// next to its reference from the same run, as a ratio, with its goal.
//
//   kiv_bench_e2e [--reps 5] [--work DIR] [--keep] [--only ingest,latency,...]
//
// The working folder (agents' databases, the server's store) is made under --work,
// else $KIV_BENCH_DIR, else the current folder: not the temp folder, which is often
// tmpfs, where a commit costs no disk sync. One more delivery run per repetition puts
// the agent's database in memory, under --memory-dir (default /dev/shm; "none" skips
// it), to show what the disk costs; it is printed beside the table, not in it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "common.h"
#include "fixtures.h"
#include "proc.h"
#include "store/store.h"

using namespace kiv::bench;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPrefix = "kiv.session.";
// The agent's defaults that the goals refer to.
constexpr int kDbFlushIntervalMs = 20;

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The last line of a program's output that is a JSON object.
json::object LastJson(const std::string& out) {
  size_t end = out.size();
  while (end > 0) {
    size_t start = out.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.front() == '{') {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) return v.get_object();
    }
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

int64_t I64(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}
double Dbl(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  return 0;
}
bool Ok(const json::object& o) {
  auto* v = o.if_contains("ok");
  return v && v->is_bool() && v->get_bool();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// When the consumers first handed out a message and when they had everything
// acknowledged, seen by polling the server every few milliseconds.
struct Watch {
  int64_t first_ns = 0;
  int64_t done_ns = 0;
};

// Polls `durables` (one thread each) until each has delivered something, and, with
// `until_done`, until each has everything acknowledged; stops at `stop` or at the
// deadline.
Watch WatchConsumers(Nats& nats, const std::vector<std::string>& durables, bool until_done,
                     std::chrono::seconds timeout, pid_t agent = -1) {
  std::vector<int64_t> firsts(durables.size(), 0), dones(durables.size(), 0);
  const int64_t deadline = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // About 500 requests a second in all, so that watching does not load the server
  // that is being measured.
  const auto period = std::chrono::milliseconds(std::max<size_t>(5, 2 * durables.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < durables.size(); ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      while (NowNs() < deadline && (agent <= 0 || ProcAlive(agent))) {
        auto p = nats.Consumer(durables[i]);
        const int64_t now = NowNs();
        if (firsts[i] == 0 && p.ok && p.delivered > 0) {
          firsts[i] = now;
          if (!until_done) return;
        }
        if (until_done && p.Done()) {
          dones[i] = now;
          return;
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  for (auto& t : threads) t.join();
  Watch w;
  for (size_t i = 0; i < durables.size(); ++i) {
    if (firsts[i] && (w.first_ns == 0 || firsts[i] < w.first_ns)) w.first_ns = firsts[i];
    if (until_done) {
      if (dones[i] == 0) {
        w.done_ns = 0;
        break;
      }
      w.done_ns = std::max(w.done_ns, dones[i]);
    }
  }
  return w;
}

// How many rows of `sessions` the agent's database holds as delivered, read beside
// the running agent (WAL lets it write on); -1 when it cannot be read. Pages count a
// message acknowledged when they send the "ack"; this is how far the agent's marks
// have followed them.
int64_t MarkedDelivered(const std::string& agent_dir, const std::vector<std::string>& sessions) {
  sqlite3* db = nullptr;
  const std::string path = agent_dir + "/config/kiv-nats-agent/data.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 2000);
  std::string sql = "SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND session_id IN (";
  for (size_t i = 0; i < sessions.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* q = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      sqlite3_bind_text(q, static_cast<int>(i + 1), sessions[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

// Waits for `c` to end; gives up early when `agent` has ended (crashed). True when
// `c` ended.
bool WaitWhileAlive(Child& c, std::chrono::seconds timeout, pid_t agent) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Wait(20ms)) return true;
    if (agent > 0 && !ProcAlive(agent)) return c.Wait(200ms).has_value();
  }
  return false;
}

// Samples a process's resident size every 10 ms on its own thread.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int64_t kib = ProcStatusKiB(pid_, "VmRSS");
        if (kib > max_kib_) max_kib_ = kib;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~RssSampler() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_kib_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_kib_{0};
  std::thread thread_;
};

// ---- the disk: what one commit costs here ----

struct CommitCost {
  double one_row_ms = 0;   // one 1 KiB row, WAL, synchronous FULL
  double batch_ms = 0;     // 200 rows of 1 KiB in one transaction, same settings
  double fdatasync_ms = 0; // pwrite of 512 bytes and fdatasync
  // The agent's own store on a file of its own: 200 messages stored in one commit
  // with the delivery marks of the 200 before them.
  double store_cycle_ms = 0;
  // The processor time those cycles took, per message: every thread of the store
  // (the log's copy-back included) and the thread that marks.
  double store_cpu_us = 0;
};

struct StoreCost {
  double cycle_ms = 0;
  double cpu_us_per_msg = 0;
};

// Processor time of this whole process so far, in seconds.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Median times of the store's insert and delivery mark of kPullBatch messages.
// The agent's store as a delivering session uses it: each batch of 200 is stored in
// one commit with the page's delivery marks of the batch before (a mark waits for
// the next batch while batches are coming). Returns the median milliseconds from
// the start of a batch's insert until it and the marks are both committed, and the
// processor time per message over the counted rounds (the driver does nothing else
// meanwhile).
StoreCost MeasureStore(const std::string& dir, int rounds) {
  const std::string path = dir + "/store-probe.db";
  auto store = kiv::store::Store::Open(path);
  if (!store) return {};
  std::vector<kiv::store::IncomingMessage> batch(kPullBatch);
  std::vector<double> cycle;
  std::vector<int64_t> prev;
  int64_t seq = 0;
  bool ok = true;
  double cpu0 = 0;
  int64_t counted = 0;
  // The first rounds create the tables' first pages; they are not counted.
  for (int i = 0; i < rounds + 3 && ok; ++i) {
    if (i == 3) cpu0 = SelfCpuSeconds();
    for (auto& m : batch) {
      m.subject = std::string(kPrefix) + "probe";
      m.stream_seq = ++seq;
      m.data = MakePayload(seq, 0);
      m.is_json = true;
    }
    std::thread marker;
    if (!prev.empty()) {
      marker = std::thread([&, ids = prev, i] {
        if (!(*store)->MarkDeliveredBatch("probe", ids, kiv::base::FromMillis(2000 + i))) ok = false;
      });
      // Queued and waiting for the batch, as a page's marks are while batches flow.
      std::this_thread::sleep_for(2ms);
    }
    const int64_t t0 = NowNs();
    auto r = (*store)->InsertMessages("probe", batch, kiv::base::FromMillis(1000 + i));
    if (marker.joinable()) marker.join();
    const int64_t t1 = NowNs();
    if (!r) break;
    prev.clear();
    for (const auto& m : r->messages) prev.push_back(m.id);
    if (i >= 3) {
      cycle.push_back(Ms(t1 - t0));
      counted += static_cast<int64_t>(batch.size());
    }
  }
  const double cpu = SelfCpuSeconds() - cpu0;
  (void)(*store)->Close();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  if (!ok || cycle.empty() || counted == 0) return {};
  return {Median(cycle), cpu * 1e6 / static_cast<double>(counted)};
}

CommitCost MeasureCommit(const std::string& dir, int rounds) {
  CommitCost c;
  const std::string path = dir + "/commit-probe.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &ins, nullptr);
  const std::string row = MakePayload(0, 0);
  auto commit = [&](int rows) {
    const int64_t t0 = NowNs();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < rows; ++i) {
      sqlite3_bind_text(ins, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return Ms(NowNs() - t0);
  };
  int fd = ::open((dir + "/fdatasync-probe").c_str(), O_WRONLY | O_CREAT, 0644);
  char block[512] = {};
  std::vector<double> one, batch, sync;
  for (int i = 0; i < rounds; ++i) {
    one.push_back(commit(1));
    batch.push_back(commit(kPullBatch));
    const int64_t t0 = NowNs();
    (void)!pwrite(fd, block, sizeof block, (i % 8) * 512);
    fdatasync(fd);
    sync.push_back(Ms(NowNs() - t0));
  }
  ::close(fd);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  c.one_row_ms = Median(one);
  c.batch_ms = Median(batch);
  c.fdatasync_ms = Median(sync);
  const StoreCost store = MeasureStore(dir, rounds * 4);
  c.store_cycle_ms = store.cycle_ms;
  c.store_cpu_us = store.cpu_us_per_msg;
  return c;
}

// ---- the driver ----

struct Bins {
  std::string agent, bare, pub, page, listen, nats;
};

struct Row {
  std::string figure, agent, reference, ratio, goal, result;
};

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}
std::string Rate(double r) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f msg/s", r);
  return b;
}

class Driver {
 public:
  Driver(Bins bins, std::string work, int reps, std::string agent_extra)
      : bins_(std::move(bins)), work_(std::move(work)), reps_(reps), agent_extra_(std::move(agent_extra)) {}

  bool Setup() {
    nats_ = std::make_unique<Nats>(bins_.nats, work_ + "/nats");
    if (!nats_->Start()) {
      std::fprintf(stderr, "nats-server did not start\n");
      return false;
    }
    // As the demonstration back-end does: the agent never creates streams.
    return nats_->AddStream(kStream, "kiv.session.>") && nats_->AddStream("KIV_ACTIONS", "kiv.agent.actions");
  }

  // Runs a helper program to its end and returns its JSON line (empty on failure).
  json::object RunTool(const std::string& bin, const std::vector<std::string>& args, const std::string& name,
                       std::chrono::seconds timeout) {
    const std::string base = work_ + "/" + name;
    Child c(bin, args, base + ".out", base + ".err");
    auto st = c.Wait(timeout);
    if (!st) {
      std::fprintf(stderr, "%s did not finish in time\n", name.c_str());
      c.Stop(2s);
    }
    auto out = LastJson(c.Out());
    if (!st || *st != 0) std::fprintf(stderr, "%s: exit %d, %s\n", name.c_str(), st.value_or(-999), c.Err().c_str());
    return out;
  }

  bool Publish(const std::vector<std::string>& subjects, int64_t count, const std::string& name, int64_t rate = 0) {
    std::vector<std::string> args{"--url", nats_->Url(), "--subjects", Join(subjects), "--count", std::to_string(count)};
    if (rate > 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    auto r = RunTool(bins_.pub, args, name, 600s);
    return Ok(r);
  }

  // `root`: the folder for the agent's own files (settings, database), else the
  // working folder.
  std::unique_ptr<Agent> NewAgent(const std::string& name, const std::string& root = "") {
    auto a = std::make_unique<Agent>(bins_.agent, (root.empty() ? work_ : root) + "/" + name, nats_->Url(),
                                     agent_extra_);
    if (a->Start() < 0) {
      std::fprintf(stderr, "agent %s did not start listening:\n%s\n", name.c_str(), a->Log().c_str());
      return nullptr;
    }
    // Settled: the NATS connection made, start-up work done.
    std::this_thread::sleep_for(2s);
    idle_kib_.push_back(static_cast<double>(ProcStatusKiB(a->pid(), "VmRSS")));
    return a;
  }

  void StopAgent(Agent& a, const std::string& what) {
    std::string crash = a.Stop();
    if (!crash.empty()) {
      crashes_.push_back(what + ": " + crash);
      std::printf("  THE AGENT ENDED DURING %s; the end of its log:\n%s\n", what.c_str(), crash.c_str());
      std::fflush(stdout);
    }
  }

  // After a run in which the agent ended by itself: records the crash and starts a
  // new agent for the next run (null when that fails too).
  void ReviveIfDead(std::unique_ptr<Agent>& agent, const std::string& what, const std::string& name,
                    const std::string& root = "") {
    if (!agent || ProcAlive(agent->pid())) return;
    StopAgent(*agent, what);
    agent = NewAgent(name + "-" + std::to_string(++revivals_), root);
  }

  // ---- start to listening ----
  void StartUp() {
    const int rounds = 10;
    Agent agent(bins_.agent, work_ + "/startup", nats_->Url());
    std::vector<double> agent_ms, ref_ms;
    for (int i = 0; i < rounds; ++i) {
      int64_t a = agent.Start();
      agent.Stop();
      if (a >= 0) agent_ms.push_back(Ms(a));
      uint16_t port = FreePort();
      const int64_t t0 = NowNs();
      Child ref(bins_.listen, {"--port", std::to_string(port)}, work_ + "/listen.out", work_ + "/listen.err");
      while (!Accepts(port) && NowNs() - t0 < 5'000'000'000) std::this_thread::sleep_for(200us);
      ref_ms.push_back(Ms(NowNs() - t0));
      ref.Stop(2s);
    }
    start_agent_ms_ = Median(agent_ms);
    start_ref_ms_ = Median(ref_ms);
    start_ok_ = static_cast<int>(agent_ms.size()) == rounds;
    if (auto idle = NewAgent("idle")) idle->Stop();
    std::printf("  start-up: agent %s ms (median of %zu), bare listener %s ms\n", Fmt("%.1f", start_agent_ms_).c_str(),
                agent_ms.size(), Fmt("%.1f", start_ref_ms_).c_str());
  }

  // ---- one session ----
  // Per repetition three runs on the same backlog of n messages (one subject per run,
  // identical content): the bare consumer; the agent with a page that opens the
  // session and leaves (ingest: storing and acknowledging to JetStream only); the
  // agent with a page that stays and acknowledges (delivery). Each agent run gets an
  // agent of its own, so unacknowledged rows of one run cannot load the next.
  void OneSession(int64_t n) {
    for (int rep = 0; rep < reps_; ++rep) {
      const std::string tag = "one-" + std::to_string(rep);
      const std::string bare_subject = std::string(kPrefix) + tag + "-bare";
      const std::string ingest_session = tag + "-ingest", delivery_session = tag + "-delivery";
      const std::string memory_session = tag + "-memory";
      const std::string bare_durable = "bare-" + tag;
      std::vector<std::string> subjects{bare_subject, kPrefix + ingest_session, kPrefix + delivery_session};
      if (!memory_root_.empty()) subjects.push_back(kPrefix + memory_session);
      if (!Publish(subjects, n, "pub-" + tag)) {
        std::fprintf(stderr, "publishing %s failed\n", tag.c_str());
        continue;
      }
      nats_->AddConsumer(bare_durable, bare_subject);
      nats_->AddConsumer("kiv-session-" + ingest_session, kPrefix + ingest_session);
      nats_->AddConsumer("kiv-session-" + delivery_session, kPrefix + delivery_session);
      if (!memory_root_.empty()) nats_->AddConsumer("kiv-session-" + memory_session, kPrefix + memory_session);

      double bare_rate = 0, ingest = 0, delivery = 0, ingest_with_page = 0;
      std::string bare_cpu, ingest_cpu, delivery_cpu, ingest_thread, delivery_thread;
      auto run_bare = [&] {
        const double nats0 = ProcCpuSeconds(nats_->pid());
        Child c(bins_.bare,
                {"--url", nats_->Url(), "--subjects", bare_subject, "--durables", bare_durable, "--expect",
                 std::to_string(n), "--batch", std::to_string(kPullBatch)},
                work_ + "/bare-" + tag + ".out", work_ + "/bare-" + tag + ".err");
        Watch w = WatchConsumers(*nats_, {bare_durable}, true, 300s);
        c.Wait(60s);
        if (w.first_ns && w.done_ns) bare_rate = n / (Ms(w.done_ns - w.first_ns) / 1000);
        const double nats_s = ProcCpuSeconds(nats_->pid()) - nats0;
        bare_cpu = Fmt("bare %.2f", c.CpuSeconds()) + Fmt(" + nats-server %.2f", nats_s);
        if (bare_rate > 0) one_bare_cpu_us_.push_back((c.CpuSeconds() + nats_s) * 1e6 / static_cast<double>(n));
      };
      // `stay`: the page stays and acknowledges everything; otherwise it only opens
      // the session.
      auto run_agent = [&](const std::string& session, bool stay, double& js_rate, double& page_rate,
                           std::string& cpu, const std::string& root = "") {
        auto agent = NewAgent("agent-" + session, root);
        if (!agent) return;
        commit_.push_back(MeasureCommit(agent->dir(), 5));
        ThreadTimes store_thread(agent->pid(), "kiv-store");
        const double nats0 = ProcCpuSeconds(nats_->pid()), agent0 = ProcCpuSeconds(agent->pid());
        std::vector<std::string> args{"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1",
                                      "--timeout-s", "300"};
        if (stay) args.insert(args.end(), {"--expect", std::to_string(n)});
        else args.push_back("--connect-only");
        Child page(bins_.page, args, work_ + "/page-" + session + ".out", work_ + "/page-" + session + ".err");
        Watch w = WatchConsumers(*nats_, {"kiv-session-" + session}, true, 300s, agent->pid());
        WaitWhileAlive(page, 300s, agent->pid());
        auto pr = LastJson(page.Out());
        if (w.first_ns && w.done_ns) js_rate = n / (Ms(w.done_ns - w.first_ns) / 1000);
        if (stay && Ok(pr) && w.first_ns) page_rate = n / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
        if (stay && Ok(pr)) one_page_cpu_us_.push_back(page.CpuSeconds() * 1e6 / static_cast<double>(n));
        if (!Ok(pr)) std::fprintf(stderr, "page of %s failed: %s\n", session.c_str(), page.Out().c_str());
        cpu = Fmt("agent %.2f", ProcCpuSeconds(agent->pid()) - agent0) + Fmt(" + page %.2f", page.CpuSeconds()) +
              Fmt(" + nats-server %.2f", ProcCpuSeconds(nats_->pid()) - nats0);
        if (stay && Ok(pr)) {
          cpu += Fmt("; marked delivered when the page was done: %.0f",
                     static_cast<double>(MarkedDelivered(agent->dir(), {session}))) +
                 Fmt(" of %.0f", static_cast<double>(n));
        }
        store_thread.Stop();
        // The thread that stores bounds a session: how much of the run it worked, and
        // how much it was ready to but waited for one of the machine's processors.
        const int64_t end_ns = stay && Ok(pr) ? I64(pr, "done_ns") : w.done_ns;
        if (const auto st = store_thread.Result(); st.threads > 0 && w.first_ns && end_ns > w.first_ns) {
          const double run_ms = Ms(end_ns - w.first_ns);
          if (root.empty()) {
            (stay ? delivery_thread : ingest_thread) = Fmt("ran %.0f ms", st.run_ms) +
                                                      Fmt(", waited %.0f ms for a processor", st.wait_ms) +
                                                      Fmt(", of a %.0f ms run", run_ms);
            (stay ? store_wait_delivery_ : store_wait_ingest_).push_back(st.wait_ms / run_ms);
            (stay ? store_run_delivery_ : store_run_ingest_).push_back(st.run_ms / run_ms);
          }
        }
        StopAgent(*agent, (stay ? "delivery run " : "ingest run ") + session);
      };
      double unused = 0, memory_delivery = 0, memory_js = 0;
      std::string memory_cpu;
      // Alternate the order, so that no side always meets a warmer cache or the
      // tail of the previous run's disk writes.
      if (rep % 2 == 0) {
        run_bare();
        run_agent(ingest_session, false, ingest, unused, ingest_cpu);
        run_agent(delivery_session, true, ingest_with_page, delivery, delivery_cpu);
      } else {
        run_agent(delivery_session, true, ingest_with_page, delivery, delivery_cpu);
        run_agent(ingest_session, false, ingest, unused, ingest_cpu);
        run_bare();
      }
      // Not a figure of the table: the same delivery run with the agent's database in
      // memory shows what the disk's writes and syncs cost it on this machine.
      if (!memory_root_.empty()) {
        run_agent(memory_session, true, memory_js, memory_delivery, memory_cpu, memory_root_);
        if (bare_rate > 0 && memory_delivery > 0) memory_ratio_.push_back(memory_delivery / bare_rate);
      }
      std::printf(
          "  one session, rep %d: bare %s; agent ingest %s (%.2f); page delivery %s (%.2f), "
          "JetStream acks meanwhile %s\n",
          rep + 1, Rate(bare_rate).c_str(), Rate(ingest).c_str(), bare_rate > 0 ? ingest / bare_rate : 0,
          Rate(delivery).c_str(), bare_rate > 0 ? delivery / bare_rate : 0, Rate(ingest_with_page).c_str());
      std::printf("    processor seconds: %s | ingest: %s | delivery: %s\n", bare_cpu.c_str(), ingest_cpu.c_str(),
                  delivery_cpu.c_str());
      if (!ingest_thread.empty() || !delivery_thread.empty()) {
        std::printf("    the thread that stores: ingest %s | delivery %s\n", ingest_thread.c_str(),
                    delivery_thread.c_str());
      }
      if (memory_delivery > 0) {
        std::printf("    delivery with the agent's database in memory: %s (%.2f); processor seconds: %s\n",
                    Rate(memory_delivery).c_str(), bare_rate > 0 ? memory_delivery / bare_rate : 0,
                    memory_cpu.c_str());
      }
      std::fflush(stdout);
      // A run that did not finish gives no figure; it is counted and reported.
      ++one_runs_;
      if (bare_rate > 0) one_bare_.push_back(bare_rate);
      if (ingest > 0) one_ingest_.push_back(ingest);
      else ++ingest_failed_;
      if (delivery > 0) one_delivery_.push_back(delivery);
      else ++delivery_failed_;
      if (ingest_with_page > 0) one_ingest_with_page_.push_back(ingest_with_page);
      if (bare_rate > 0 && ingest > 0) ingest_ratio_.push_back(ingest / bare_rate);
      if (bare_rate > 0 && delivery > 0) delivery_ratio_.push_back(delivery / bare_rate);
    }
  }

  // ---- latency at a fixed publish rate, agent and bare consumer on the same messages ----
  void Latency(int64_t rate, int64_t count) {
    auto agent = NewAgent("latency");
    if (!agent) return;
    for (int rep = 0; rep < std::max(1, reps_ / 2 + 1); ++rep) {
      const std::string session = "lat-" + std::to_string(rep);
      const std::string subject = kPrefix + session;
      const std::string bare_durable = "bare-" + session;
      nats_->AddConsumer(bare_durable, subject);
      nats_->AddConsumer("kiv-session-" + session, subject);
      commit_.push_back(MeasureCommit(agent->dir(), 10));
      Child bare(bins_.bare,
                 {"--url", nats_->Url(), "--subjects", subject, "--durables", bare_durable, "--expect",
                  std::to_string(count), "--batch", std::to_string(kPullBatch), "--latency", "--timeout-s", "300"},
                 work_ + "/bare-" + session + ".out", work_ + "/bare-" + session + ".err");
      Child page(bins_.page,
                 {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                  std::to_string(count), "--timeout-s", "300", "--latency-dump", work_ + "/latency-" + session + ".txt"},
                 work_ + "/page-" + session + ".out", work_ + "/page-" + session + ".err");
      if (!page.WaitForOut("READY", 30s)) {
        std::fprintf(stderr, "latency page did not subscribe: %s\n", page.Err().c_str());
        ++lat_runs_;
        ++lat_failed_;
        ReviveIfDead(agent, "latency run " + session, "latency");
        if (!agent) return;
        continue;
      }
      // What the earlier scenarios left in the page cache goes to disk now, not in the
      // middle of this run, where its writeback lengthened the agent's commits and the
      // tail measured the scenario before.
      ::sync();
      // Both consumers bound and waiting before the first message goes out.
      std::this_thread::sleep_for(1s);
      Publish({subject}, count, "pub-" + session, rate);
      WaitWhileAlive(page, 120s, agent->pid());
      bare.Wait(120s);
      auto pr = LastJson(page.Out());
      auto br = LastJson(bare.Out());
      ++lat_runs_;
      if (!Ok(pr) || !Ok(br)) {
        std::fprintf(stderr, "latency run %d incomplete: page %s bare %s\n", rep + 1, page.Out().c_str(),
                     bare.Out().c_str());
        ++lat_failed_;
        ReviveIfDead(agent, "latency run " + session, "latency");
        if (!agent) return;
        continue;
      }
      lat_agent_p50_.push_back(Dbl(pr, "p50_us") / 1000);
      lat_agent_p99_.push_back(Dbl(pr, "p99_us") / 1000);
      lat_bare_p50_.push_back(Dbl(br, "p50_us") / 1000);
      lat_bare_p99_.push_back(Dbl(br, "p99_us") / 1000);
      std::printf("  latency, rep %d: agent p50 %.2f ms p99 %.2f ms; bare p50 %.2f ms p99 %.2f ms; commit %.2f ms\n",
                  rep + 1, lat_agent_p50_.back(), lat_agent_p99_.back(), lat_bare_p50_.back(), lat_bare_p99_.back(),
                  commit_.back().one_row_ms);
      std::fflush(stdout);
    }
    if (agent) StopAgent(*agent, "the latency runs");
  }

  // ---- fan-out: 20 sessions with 2 pages each ----
  void FanOut(int sessions, int64_t per_session) {
    auto agent = NewAgent("fanout");
    if (!agent) return;
    // The diagnostic twin: the same load on an agent whose database is in memory.
    std::unique_ptr<Agent> memory_agent = memory_root_.empty() ? nullptr : NewAgent("fanout-memory", memory_root_);
    const int reps = std::max(1, (reps_ + 1) / 2);
    for (int rep = 0; rep < reps; ++rep) {
      std::vector<std::string> ids, subjects, bare_durables, agent_durables;
      std::vector<std::string> memory_ids, memory_durables, published;
      for (int i = 0; i < sessions; ++i) {
        ids.push_back("fan-" + std::to_string(rep) + "-" + std::to_string(i));
        subjects.push_back(kPrefix + ids.back());
        bare_durables.push_back("bare-" + ids.back());
        agent_durables.push_back("kiv-session-" + ids.back());
        if (memory_agent) {
          memory_ids.push_back("fanm-" + std::to_string(rep) + "-" + std::to_string(i));
          memory_durables.push_back("kiv-session-" + memory_ids.back());
        }
      }
      published = subjects;
      for (const auto& id : memory_ids) published.push_back(kPrefix + id);
      if (!Publish(published, per_session, "pub-fan-" + std::to_string(rep))) continue;
      for (int i = 0; i < sessions; ++i) {
        nats_->AddConsumer(bare_durables[i], subjects[i]);
        nats_->AddConsumer(agent_durables[i], subjects[i]);
        if (memory_agent) nats_->AddConsumer(memory_durables[i], kPrefix + memory_ids[i]);
      }
      const int64_t total = per_session * sessions;
      double bare_rate = 0, agent_rate = 0, summed_rate = 0;
      std::string bare_cpu, agent_cpu, agent_detail;
      auto run_bare = [&] {
        const double nats0 = ProcCpuSeconds(nats_->pid());
        Child c(bins_.bare,
                {"--url", nats_->Url(), "--subjects", Join(subjects), "--durables", Join(bare_durables), "--expect",
                 std::to_string(per_session), "--batch", std::to_string(kPullBatch), "--timeout-s", "300"},
                work_ + "/bare-fan.out", work_ + "/bare-fan.err");
        RssSampler rss(c.pid());
        Watch w = WatchConsumers(*nats_, bare_durables, false, 60s);
        c.Wait(300s);
        bare_peak_kib_ = std::max<int64_t>(bare_peak_kib_, rss.Stop());
        auto br = LastJson(c.Out());
        if (Ok(br) && w.first_ns) bare_rate = total / (Ms(I64(br, "end_ns") - w.first_ns) / 1000);
        if (!Ok(br)) std::fprintf(stderr, "bare fan-out incomplete: %s %s\n", c.Out().c_str(), c.Err().c_str());
        const double nats_s = ProcCpuSeconds(nats_->pid()) - nats0;
        bare_cpu = Fmt("bare %.2f", c.CpuSeconds()) + Fmt(" + nats-server %.2f", nats_s);
        if (bare_rate > 0) fan_bare_cpu_us_.push_back((c.CpuSeconds() + nats_s) * 1e6 / static_cast<double>(total));
      };
      auto run_agent = [&] {
        const double nats0 = ProcCpuSeconds(nats_->pid()), agent0 = ProcCpuSeconds(agent->pid());
        RssSampler rss(agent->pid());
        Child page(bins_.page,
                   {"--port", std::to_string(agent->port()), "--sessions", Join(ids), "--pages", "2", "--expect",
                    std::to_string(per_session), "--timeout-s", "300"},
                   work_ + "/page-fan.out", work_ + "/page-fan.err");
        Watch w = WatchConsumers(*nats_, agent_durables, false, 60s, agent->pid());
        WaitWhileAlive(page, 300s, agent->pid());
        load_peak_kib_ = std::max<int64_t>(load_peak_kib_, rss.Stop());
        auto pr = LastJson(page.Out());
        if (Ok(pr) && w.first_ns) agent_rate = total / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
        // How long opening the sessions took, and how long messages waited inside
        // the agent: the two places a fan-out run loses time.
        int64_t last_subscribed = 0, page_acks = 0;
        if (auto* pages = pr.if_contains("pages"); pages && pages->is_array()) {
          for (const auto& p : pages->get_array()) {
            if (!p.is_object()) continue;
            last_subscribed = std::max(last_subscribed, I64(p.get_object(), "subscribed_ns"));
            page_acks += I64(p.get_object(), "unique");
          }
        }
        // Every page acknowledges what it got: the same window, counting each page's
        // acknowledgements rather than each message once.
        if (Ok(pr) && w.first_ns) summed_rate = page_acks / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
        if (Ok(pr)) agent_detail = Fmt("last page subscribed %.0f ms after the first connected", Ms(last_subscribed - I64(pr, "connect_ns"))) +
                       Fmt(", first message delivered by JetStream at %.0f ms", Ms(w.first_ns - I64(pr, "connect_ns"))) +
                       Fmt(", all acknowledged at %.0f ms", Ms(I64(pr, "done_ns") - I64(pr, "connect_ns"))) +
                       Fmt("; stored to page: median %.0f ms", Dbl(pr, "stored_to_page_p50_ms")) +
                       Fmt(", longest %.0f ms", Dbl(pr, "stored_to_page_max_ms"));
        if (!Ok(pr)) std::fprintf(stderr, "fan-out pages incomplete: %s\n", page.Out().c_str());
        if (Ok(pr)) fan_pages_cpu_us_.push_back(page.CpuSeconds() * 1e6 / static_cast<double>(total));
        if (Ok(pr)) {
          agent_detail += Fmt("; marked delivered when the pages were done: %.0f",
                              static_cast<double>(MarkedDelivered(agent->dir(), ids))) +
                          Fmt(" of %.0f", static_cast<double>(total));
        }
        agent_cpu = Fmt("agent %.2f", ProcCpuSeconds(agent->pid()) - agent0) + Fmt(" + pages %.2f", page.CpuSeconds()) +
                    Fmt(" + nats-server %.2f", ProcCpuSeconds(nats_->pid()) - nats0);
      };
      if (rep % 2 == 0) {
        run_bare();
        run_agent();
      } else {
        run_agent();
        run_bare();
      }
      double memory_rate = 0;
      if (memory_agent) {
        Child page(bins_.page,
                   {"--port", std::to_string(memory_agent->port()), "--sessions", Join(memory_ids), "--pages", "2",
                    "--expect", std::to_string(per_session), "--timeout-s", "300"},
                   work_ + "/page-fan-memory.out", work_ + "/page-fan-memory.err");
        Watch w = WatchConsumers(*nats_, memory_durables, false, 60s, memory_agent->pid());
        WaitWhileAlive(page, 300s, memory_agent->pid());
        auto pr = LastJson(page.Out());
        if (Ok(pr) && w.first_ns) memory_rate = total / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
        if (bare_rate > 0 && memory_rate > 0) fan_memory_ratio_.push_back(memory_rate / bare_rate);
        ReviveIfDead(memory_agent, "fan-out run in memory " + std::to_string(rep + 1), "fanout-memory", memory_root_);
      }
      std::printf("  fan-out, rep %d: bare %s, pages %s (%.2f); every page's acknowledgements %s (%.2f)\n", rep + 1,
                  Rate(bare_rate).c_str(), Rate(agent_rate).c_str(), bare_rate > 0 ? agent_rate / bare_rate : 0,
                  Rate(summed_rate).c_str(), bare_rate > 0 ? summed_rate / bare_rate : 0);
      if (memory_rate > 0) {
        std::printf("    with the agent's database in memory: pages %s (%.2f)\n", Rate(memory_rate).c_str(),
                    bare_rate > 0 ? memory_rate / bare_rate : 0);
      }
      std::printf("    processor seconds: %s | %s\n", bare_cpu.c_str(), agent_cpu.c_str());
      std::printf("    agent: %s\n", agent_detail.c_str());
      std::fflush(stdout);
      ++fan_runs_;
      if (bare_rate > 0) fan_bare_.push_back(bare_rate);
      if (agent_rate > 0) fan_agent_.push_back(agent_rate);
      else ++fan_failed_;
      if (bare_rate > 0 && agent_rate > 0) fan_ratio_.push_back(agent_rate / bare_rate);
      if (bare_rate > 0 && agent_rate > 0) {
        fan_summed_.push_back(summed_rate);
        fan_summed_ratio_.push_back(summed_rate / bare_rate);
      }
      ReviveIfDead(agent, "fan-out run " + std::to_string(rep + 1), "fanout");
      if (!agent) return;
    }
    if (memory_agent) StopAgent(*memory_agent, "the fan-out runs in memory");
    if (!agent) return;
    hwm_kib_ = ProcStatusKiB(agent->pid(), "VmHWM");
    StopAgent(*agent, "the fan-out runs");
  }

  // ---- memory with a page that reads slowly ----
  // One page of a session reads at `rate` bytes a second while `n` messages of
  // `size` bytes are published to it; it stays until the agent has stored them all,
  // then leaves. The agent's resident size: idle before, the peak over the run, and
  // a few seconds after the page left, against idle.
  void SlowPage(int64_t n, int64_t size, int64_t rate) {
    auto agent = NewAgent("slowpage");
    if (!agent) return;
    const std::string session = "slowpage";
    const std::string subject = kPrefix + session;
    const std::string durable = "kiv-session-" + session;
    nats_->AddConsumer(durable, subject);
    slow_idle_kib_ = ProcStatusKiB(agent->pid(), "VmRSS");
    Child page(bins_.page,
               {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                std::to_string(n), "--read-rate", std::to_string(rate), "--timeout-s", "1200"},
               work_ + "/page-slow.out", work_ + "/page-slow.err");
    if (!page.WaitForOut("READY", 30s)) std::fprintf(stderr, "the slow page did not subscribe\n");
    RssSampler sampler(agent->pid());
    const int64_t t0 = NowNs();
    std::vector<std::string> args{"--url", nats_->Url(), "--subjects", subject, "--count", std::to_string(n),
                                  "--size", std::to_string(size)};
    auto pub = RunTool(bins_.pub, args, "pub-slow", 600s);
    Watch w = WatchConsumers(*nats_, {durable}, true, 600s, agent->pid());
    const double stored_s = Ms(NowNs() - t0) / 1000;
    page.Stop(2s);
    std::this_thread::sleep_for(5s);
    slow_peak_kib_ = sampler.Stop();
    slow_after_kib_ = ProcStatusKiB(agent->pid(), "VmRSS");
    slow_failed_ = !Ok(pub) || w.done_ns == 0 || !ProcAlive(agent->pid());
    std::printf("  slow page: %lld messages of %lld bytes stored in %.1f s while one page read %lld bytes/s; "
                "resident idle %.1f MiB, peak %.1f MiB, 5 s after the page left %.1f MiB%s\n",
                static_cast<long long>(n), static_cast<long long>(size), stored_s, static_cast<long long>(rate),
                slow_idle_kib_ / 1024.0, slow_peak_kib_ / 1024.0, slow_after_kib_ / 1024.0,
                slow_failed_ ? " (the run did not complete)" : "");
    std::fflush(stdout);
    StopAgent(*agent, "the slow page run");
  }

  // ---- replay of stored messages to a page that connects again ----
  void Replay(int64_t n) {
    auto agent = NewAgent("replay");
    if (!agent) return;
    const std::string session = "replay";
    const std::string subject = kPrefix + session;
    const std::string durable = "kiv-session-" + session;
    if (!Publish({subject}, n, "pub-replay")) return;
    nats_->AddConsumer(durable, subject);
    // A page opens the session and goes away; the agent keeps storing.
    {
      Child page(bins_.page,
                 {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--connect-only",
                  "--timeout-s", "30"},
                 work_ + "/page-replay-0.out", work_ + "/page-replay-0.err");
      Watch w = WatchConsumers(*nats_, {durable}, true, 600s, agent->pid());
      page.Wait(30s);
      if (w.first_ns && w.done_ns) replay_ingest_ = n / (Ms(w.done_ns - w.first_ns) / 1000);
    }
    std::this_thread::sleep_for(1s);
    const double agent0 = ProcCpuSeconds(agent->pid());
    Child page(bins_.page,
               {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                std::to_string(n), "--timeout-s", "600"},
               work_ + "/page-replay.out", work_ + "/page-replay.err");
    WaitWhileAlive(page, 600s, agent->pid());
    auto pr = LastJson(page.Out());
    if (Ok(pr)) replay_rate_ = n / (Ms(I64(pr, "done_ns") - I64(pr, "connect_ns")) / 1000);
    else std::fprintf(stderr, "replay page incomplete: %s\n", page.Out().c_str());
    replay_failed_ = replay_rate_ <= 0 || replay_ingest_ <= 0;
    std::printf("  replay: %lld stored messages ingested at %s with no page; replayed at %s\n",
                static_cast<long long>(n), Rate(replay_ingest_).c_str(), Rate(replay_rate_).c_str());
    std::printf("    processor seconds of the replay: agent %.2f + page %.2f\n", ProcCpuSeconds(agent->pid()) - agent0,
                page.CpuSeconds());
    std::fflush(stdout);
    StopAgent(*agent, "the replay");
  }

  void Report() {
    std::vector<Row> rows;
    // A run that failed (the agent crashed, a page never got everything) makes the
    // figure a miss, whatever the runs that finished measured.
    auto verdict = [](bool measured, bool pass, int failed = 0, int runs = 0) -> std::string {
      std::string v = !measured ? "NO FIGURE" : (pass && failed == 0) ? "PASS" : "MISS";
      if (failed > 0) v += " (" + std::to_string(failed) + " of " + std::to_string(runs) + " runs failed)";
      return v;
    };

    const double bare = Median(one_bare_);
    const double ingest_ratio = Median(ingest_ratio_);
    rows.push_back({"ingest, one session (msg/s committed and acked to JetStream)", Rate(Median(one_ingest_)),
                    Rate(bare) + " bare", Fmt("%.2f", ingest_ratio), "≥ 0.70",
                    verdict(!ingest_ratio_.empty(), ingest_ratio >= 0.70, ingest_failed_, one_runs_)});
    const double delivery_ratio = Median(delivery_ratio_);
    rows.push_back({"delivery, one session (msg/s acked by the page)", Rate(Median(one_delivery_)), Rate(bare) + " bare",
                    Fmt("%.2f", delivery_ratio), "≥ 0.60", verdict(!delivery_ratio_.empty(), delivery_ratio >= 0.60, delivery_failed_, one_runs_)});
    const double fan_ratio = Median(fan_ratio_);
    rows.push_back({"fan-out, 20 sessions × 2 pages (msg/s acked by both pages)", Rate(Median(fan_agent_)),
                    Rate(Median(fan_bare_)) + " bare", Fmt("%.2f", fan_ratio), "≥ 0.60",
                    verdict(!fan_ratio_.empty(), fan_ratio >= 0.60, fan_failed_, fan_runs_)});
    const double fan_summed_ratio = Median(fan_summed_ratio_);
    rows.push_back({"fan-out, the same runs, every page's acknowledgements summed (msg/s)", Rate(Median(fan_summed_)),
                    Rate(Median(fan_bare_)) + " bare", Fmt("%.2f", fan_summed_ratio), "≥ 0.60",
                    verdict(!fan_summed_ratio_.empty(), fan_summed_ratio >= 0.60, fan_failed_, fan_runs_)});

    std::vector<double> one_commit;
    for (auto& c : commit_) one_commit.push_back(c.one_row_ms);
    const double commit = Median(one_commit);
    const double bare_p50 = Median(lat_bare_p50_);
    const double bound = bare_p50 + kDbFlushIntervalMs + commit + 2;
    const double p50 = Median(lat_agent_p50_), p99 = Median(lat_agent_p99_);
    rows.push_back({"latency p50, publish → page at 1,000 msg/s", Fmt("%.2f ms", p50),
                    Fmt("%.2f ms bare", bare_p50), Fmt("%.2f", bare_p50 > 0 ? p50 / bare_p50 : 0),
                    Fmt("≤ %.2f ms", bound) + " (bare p50 + 20 + " + Fmt("%.2f", commit) + " + 2)",
                    verdict(!lat_agent_p50_.empty(), p50 <= bound, lat_failed_, lat_runs_)});
    rows.push_back({"latency p99, publish → page at 1,000 msg/s", Fmt("%.2f ms", p99),
                    Fmt("%.2f ms bare", Median(lat_bare_p99_)),
                    Fmt("%.2f", Median(lat_bare_p99_) > 0 ? p99 / Median(lat_bare_p99_) : 0),
                    Fmt("≤ %.2f ms", 3 * bound) + " (3 × the p50 bound)",
                    verdict(!lat_agent_p99_.empty(), p99 <= 3 * bound, lat_failed_, lat_runs_)});
    const double replay_ratio = replay_ingest_ > 0 ? replay_rate_ / replay_ingest_ : 0;
    rows.push_back({"replay, 100,000 stored messages to a reconnecting page", Rate(replay_rate_),
                    Rate(replay_ingest_) + " ingest", Fmt("%.2f", replay_ratio), "≥ 2.00",
                    verdict(replay_rate_ > 0 && replay_ingest_ > 0, replay_ratio >= 2.0, replay_failed_ ? 1 : 0, 1)});
    const double idle_mib = Median(idle_kib_) / 1024;
    rows.push_back({"memory, resident idle (after start)", Fmt("%.1f MiB", idle_mib), "—", "—", "≤ 15 MiB",
                    verdict(!idle_kib_.empty(), idle_mib <= 15)});
    const double load_mib = static_cast<double>(std::max(load_peak_kib_, hwm_kib_)) / 1024;
    rows.push_back({"memory, resident peak under the fan-out load", Fmt("%.1f MiB", load_mib),
                    Fmt("%.1f MiB bare", static_cast<double>(bare_peak_kib_) / 1024),
                    Fmt("%.2f", bare_peak_kib_ > 0 ? load_mib * 1024 / static_cast<double>(bare_peak_kib_) : 0),
                    "≤ 64 MiB", verdict(load_peak_kib_ > 0, load_mib <= 64)});
    if (slow_idle_kib_ > 0) {
      const double peak = static_cast<double>(slow_peak_kib_) / 1024, idle = static_cast<double>(slow_idle_kib_) / 1024;
      const double after = static_cast<double>(slow_after_kib_) / 1024;
      rows.push_back({"memory, resident peak with a slow page (2,000 × 256 KiB, page at 470 KB/s)",
                      Fmt("%.1f MiB", peak), Fmt("%.1f MiB idle", idle), Fmt("%.2f", idle > 0 ? peak / idle : 0),
                      "< 128 MiB", verdict(slow_peak_kib_ > 0, peak < 128, slow_failed_ ? 1 : 0, 1)});
      rows.push_back({"memory, resident 5 s after the slow page left", Fmt("%.1f MiB", after),
                      Fmt("%.1f MiB idle", idle), Fmt("%.2f", idle > 0 ? after / idle : 0), "≤ idle + 16 MiB",
                      verdict(slow_after_kib_ > 0, after <= idle + 16, slow_failed_ ? 1 : 0, 1)});
    }
    rows.push_back({"start to listening (median of 10)", Fmt("%.1f ms", start_agent_ms_),
                    Fmt("%.1f ms bare listener", start_ref_ms_),
                    Fmt("%.2f", start_ref_ms_ > 0 ? start_agent_ms_ / start_ref_ms_ : 0), "≤ 100 ms",
                    verdict(start_ok_, start_agent_ms_ <= 100)});

    std::printf("\n| Figure | Agent | Reference | Ratio | Goal | Result |\n|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
      std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.agent.c_str(), r.reference.c_str(),
                  r.ratio.c_str(), r.goal.c_str(), r.result.c_str());
    }
    for (const auto& c : crashes_) std::printf("\nTHE AGENT CRASHED in %s\n", c.c_str());
    if (!one_ingest_with_page_.empty()) {
      std::printf("\nIngest while the page acknowledges (the delivery runs): %s, %.2f of the bare consumer.\n",
                  Rate(Median(one_ingest_with_page_)).c_str(), bare > 0 ? Median(one_ingest_with_page_) / bare : 0);
    }
    if (!memory_ratio_.empty()) {
      std::printf("Delivery with the agent's database in memory (%s), the disk's share: %.2f of the bare consumer "
                  "(median of %zu runs), against %.2f with it on disk.\n",
                  memory_root_.c_str(), Median(memory_ratio_), memory_ratio_.size(), delivery_ratio);
    }
    if (!fan_memory_ratio_.empty()) {
      std::printf("Fan-out with the agent's database in memory: %.2f of the bare consumer (median of %zu runs), "
                  "against %.2f with it on disk.\n",
                  Median(fan_memory_ratio_), fan_memory_ratio_.size(), fan_ratio);
    }
    if (replay_ingest_ > 0 && !one_ingest_.empty()) {
      std::printf("Replay against the one-session ingest instead: %.2f.\n", replay_rate_ / Median(one_ingest_));
    }
    std::vector<double> batch, sync;
    for (auto& c : commit_) {
      batch.push_back(c.batch_ms);
      sync.push_back(c.fdatasync_ms);
    }
    // Measured only by the one-session and latency runs; a run without them has no
    // disk figures to print.
    if (!commit_.empty() && Median(batch) > 0) {
      std::printf(
          "\nThe disk, measured in the agents' folders during the run (medians): one-row commit %.2f ms, "
          "commit of 200 rows of 1 KiB %.2f ms, fdatasync %.2f ms. With synchronous FULL every group of at most "
          "%d messages waits for one commit, so the disk alone caps ingest near %s.\n",
          commit, Median(batch), Median(sync), kPullBatch, Rate(kPullBatch / (Median(batch) / 1000)).c_str());
    }
    std::vector<double> store_cycle;
    for (auto& c : commit_) {
      if (c.store_cycle_ms > 0) store_cycle.push_back(c.store_cycle_ms);
    }
    if (!store_cycle.empty()) {
      const double cycle = Median(store_cycle);
      std::printf(
          "The agent's store, same folders: %d messages stored in one commit with the delivery marks of the %d "
          "before them, %.2f ms. Storing and delivering alone cap delivery near %s (%.2f of the bare consumer), "
          "before any fetching, acknowledging or pushing.\n",
          kPullBatch, kPullBatch, cycle, Rate(kPullBatch / (cycle / 1000)).c_str(),
          bare > 0 ? kPullBatch / (cycle / 1000) / bare : 0);
    }
    std::vector<double> store_cpu;
    for (auto& c : commit_) {
      if (c.store_cpu_us > 0) store_cpu.push_back(c.store_cpu_us);
    }
    if (!store_cpu.empty()) {
      const double store_us = Median(store_cpu);
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      std::printf(
          "The store's processor time in those cycles: %.1f us per message (insert, delivery mark, commit and "
          "the log's copy back, on all of its threads).\n",
          store_us);
      // A ceiling from processor time alone: an agent that did no more than the
      // bare consumer's work (with nats-server's share of it) and the store's, on
      // every processor all the time.
      auto ceiling = [&](const char* figure, const std::vector<double>& bare_us, const std::vector<double>& page_us,
                         double bare_rate, double measured) {
        if (bare_us.empty() || page_us.empty() || bare_rate <= 0) return;
        const double need = Median(bare_us) + Median(page_us) + store_us;
        const double rate = cores * 1e6 / need;
        std::printf(
            "%s: the bare run took %.1f us of processor time per message (the bare consumer and nats-server), "
            "the pages %.1f us. The bare consumer's work plus the pages' and the store's is %.1f us, so %u "
            "processors allow at most %s, %.2f of the bare consumer (measured %.2f, goal 0.60).\n",
            figure, Median(bare_us), Median(page_us), need, cores, Rate(rate).c_str(), rate / bare_rate, measured);
      };
      ceiling("Delivery, one session", one_bare_cpu_us_, one_page_cpu_us_, bare, delivery_ratio);
      ceiling("Fan-out", fan_bare_cpu_us_, fan_pages_cpu_us_, fan_bare_.empty() ? 0 : Median(fan_bare_), fan_ratio);
    }
    if (!store_run_ingest_.empty() && !store_run_delivery_.empty()) {
      std::printf(
          "The thread that stores, one session (medians): in ingest it ran %.0f%% of the run and waited %.0f%% "
          "for a processor, in delivery it ran %.0f%% and waited %.0f%%; the rest it slept (the disk's syncs, "
          "waiting for messages or marks). A wait for a processor is time when the machine's processors were "
          "all taken, by nats-server, the page or the agent's other threads.\n",
          100 * Median(store_run_ingest_), 100 * Median(store_wait_ingest_), 100 * Median(store_run_delivery_),
          100 * Median(store_wait_delivery_));
    }
    if (bare > 0 && Median(batch) > 0) {
      // What storing costs when it is done after fetching instead of beside it.
      const double fetch_ms = kPullBatch / bare * 1000;
      std::printf(
          "The bare consumer spends %.2f ms on %d messages; with one commit of %d rows after each such batch, "
          "one after the other, a consumer would ingest about %s (%.2f of the bare consumer).\n",
          fetch_ms, kPullBatch, kPullBatch, Rate(kPullBatch / ((fetch_ms + Median(batch)) / 1000)).c_str(),
          fetch_ms / (fetch_ms + Median(batch)));
    }
  }

  void SetMemoryRoot(std::string dir) { memory_root_ = std::move(dir); }

  bool Only(const std::set<std::string>& only, const std::string& name) const {
    return only.empty() || only.count(name) > 0;
  }

 private:
  Bins bins_;
  std::string work_;
  int reps_;
  std::string agent_extra_;
  // A folder in memory (tmpfs) for the diagnostic delivery run; empty: none.
  std::string memory_root_;
  std::vector<double> memory_ratio_, fan_memory_ratio_;
  std::unique_ptr<Nats> nats_;

  std::vector<CommitCost> commit_;
  int revivals_ = 0;
  int one_runs_ = 0, ingest_failed_ = 0, delivery_failed_ = 0;
  int lat_runs_ = 0, lat_failed_ = 0, fan_runs_ = 0, fan_failed_ = 0;
  bool replay_failed_ = false;
  int64_t slow_idle_kib_ = 0, slow_peak_kib_ = 0, slow_after_kib_ = 0;
  bool slow_failed_ = false;
  std::vector<std::string> crashes_;
  std::vector<double> idle_kib_;
  double start_agent_ms_ = 0, start_ref_ms_ = 0;
  bool start_ok_ = false;
  std::vector<double> one_bare_, one_ingest_, one_delivery_, one_ingest_with_page_, ingest_ratio_, delivery_ratio_;
  std::vector<double> lat_agent_p50_, lat_agent_p99_, lat_bare_p50_, lat_bare_p99_;
  std::vector<double> fan_bare_, fan_agent_, fan_ratio_, fan_summed_, fan_summed_ratio_;
  // Processor time per message, in microseconds: a bare run's (the bare consumer's
  // and nats-server's meanwhile), and the pages' in the agent's runs.
  std::vector<double> one_bare_cpu_us_, one_page_cpu_us_, fan_bare_cpu_us_, fan_pages_cpu_us_;
  // Shares of a one-session run the thread that stores spent running and waiting for a
  // processor.
  std::vector<double> store_run_ingest_, store_wait_ingest_, store_run_delivery_, store_wait_delivery_;
  int64_t load_peak_kib_ = 0, hwm_kib_ = 0, bare_peak_kib_ = 0;
  double replay_ingest_ = 0, replay_rate_ = 0;
};

std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path().string();
}

}  // namespace

constexpr char kUsage[] =
    "usage: kiv_bench_e2e [--reps N] [--only startup,one,latency,fanout,replay,slowpage] [--keep]\n"
    "                     [--agent-config '\"key\":value'] [--work DIR] [--memory-dir DIR|none]\n"
    "                     [--one-count N] [--fan-count N] [--replay-count N] [--latency-count N]\n"
    "                     [--slow-count N] [--slow-size BYTES] [--slow-rate BYTES_PER_S]\n"
    "                     [--agent BIN] [--bare BIN] [--pub BIN] [--page BIN] [--listen BIN] [--nats-server BIN]\n"
    "--reps N (default 5): one session N times, latency N/2+1 times, fan-out (N+1)/2 times;\n"
    "start-up is always the median of 10 starts.\n"
    "The working folder goes under --work, else $KIV_BENCH_DIR, else the current folder;\n"
    "keep it off tmpfs, or commits cost no disk sync.\n";

int main(int argc, char** argv) {
  Args args(argc, argv);
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto unknown =
      args.Unknown({"reps", "only", "keep", "agent-config", "work", "memory-dir", "one-count", "fan-count",
                    "replay-count", "latency-count", "slow-count", "slow-size", "slow-rate", "agent", "bare", "pub", "page", "listen", "nats-server"});
  if (!unknown.empty()) {
    for (const auto& u : unknown) std::fprintf(stderr, "unknown option: %s\n", u.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  static const std::set<std::string> kScenarios{"startup", "one", "latency", "fanout", "replay", "slowpage"};
  for (const auto& o : args.List("only")) {
    if (kScenarios.count(o) == 0) {
      std::fprintf(stderr, "unknown scenario in --only: %s (startup, one, latency, fanout, replay, slowpage)\n", o.c_str());
      return 2;
    }
  }
  if (args.Has("reps") && args.Int("reps", 0) < 1) {
    std::fprintf(stderr, "--reps takes a whole number of at least 1\n");
    return 2;
  }
  const std::string self = SelfDir();
  Bins bins;
  bins.agent = args.Str("agent", self + "/../../src/cmd/agent/kiv-nats-agent");
  bins.bare = args.Str("bare", self + "/kiv_bench_bare");
  bins.pub = args.Str("pub", self + "/kiv_bench_pub");
  bins.page = args.Str("page", self + "/kiv_bench_page");
  bins.listen = args.Str("listen", self + "/kiv_bench_listen");
  bins.nats = args.Str("nats-server", FindOnPath("nats-server", "/usr/sbin/nats-server"));
  const int reps = static_cast<int>(args.Int("reps", 5));
  std::set<std::string> only;
  for (const auto& o : args.List("only")) only.insert(o);
  const int64_t one_n = args.Int("one-count", 50000);
  const int64_t fan_n = args.Int("fan-count", 2000);
  const int64_t replay_n = args.Int("replay-count", 100000);
  const int64_t lat_n = args.Int("latency-count", 10000);
  const int64_t slow_n = args.Int("slow-count", 2000);
  const int64_t slow_size = args.Int("slow-size", 256 * 1024);
  const int64_t slow_rate = args.Int("slow-rate", 470000);

  std::string parent = args.Str("work");
  if (parent.empty()) {
    const char* env = std::getenv("KIV_BENCH_DIR");
    parent = env && *env ? env : fs::current_path().string();
  }
  std::string tmpl = parent + "/kiv-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = tmpl;
  for (const auto& b : {bins.agent, bins.bare, bins.pub, bins.page, bins.listen, bins.nats}) {
    if (access(b.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "missing program: %s\n", b.c_str());
      return 1;
    }
  }

  // The diagnostic delivery run's folder: on tmpfs only, else it says nothing.
  std::string memory;
  {
    std::string mem_parent = args.Str("memory-dir");
    if (mem_parent.empty()) mem_parent = "/dev/shm";
    struct statfs sfs {};
    if (mem_parent != "none" && statfs(mem_parent.c_str(), &sfs) == 0 && sfs.f_type == TMPFS_MAGIC) {
      std::string mt = mem_parent + "/kiv-e2e-XXXXXX";
      if (mkdtemp(mt.data())) memory = mt;
    }
  }

  int rc = 0;
  {
    const std::string extra = args.Str("agent-config");
    if (!extra.empty()) std::printf("Experiment: the agents run with %s besides the defaults\n", extra.c_str());
    Driver d(bins, work, reps, extra);
    d.SetMemoryRoot(memory);
    if (!d.Setup()) {
      rc = 1;
    } else {
      std::printf("Running (%d repetitions; the working folder is %s)\n", reps, work.c_str());
      std::fflush(stdout);
      if (d.Only(only, "startup")) d.StartUp();
      if (d.Only(only, "one")) d.OneSession(one_n);
      if (d.Only(only, "latency")) d.Latency(1000, lat_n);
      if (d.Only(only, "fanout")) d.FanOut(20, fan_n);
      if (d.Only(only, "replay")) d.Replay(replay_n);
      if (d.Only(only, "slowpage")) d.SlowPage(slow_n, slow_size, slow_rate);
      d.Report();
    }
  }
  if (!args.Has("keep")) {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!memory.empty()) fs::remove_all(memory, ec);
  }
  return rc;
}
