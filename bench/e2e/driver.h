// The end-to-end benchmark's driver: the helpers its scenarios share, and the Driver
// that runs the programs next to the agent, scenario by scenario (a file each), and
// prints the table of their figures.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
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

#include "common.h"
#include "fixtures.h"
#include "proc.h"

namespace kiv::bench {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

inline constexpr const char* kPrefix = "kiv.session.";
// The agent's defaults that the goals refer to.
inline constexpr int kDbFlushIntervalMs = 20;

inline double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The last line of a program's output that is a JSON object.
json::object LastJson(const std::string& out);

int64_t I64(const json::object& o, const char* k);
double Dbl(const json::object& o, const char* k);
bool Ok(const json::object& o);

std::string Join(const std::vector<std::string>& v);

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
                     std::chrono::seconds timeout, pid_t agent = -1);

// How many rows of `sessions` the agent's database holds as delivered, read beside
// the running agent (WAL lets it write on); -1 when it cannot be read. Pages count a
// message acknowledged when they send the "ack"; this is how far the agent's marks
// have followed them.
int64_t MarkedDelivered(const std::string& agent_dir, const std::vector<std::string>& sessions);

// Waits for `c` to end; gives up early when `agent` has ended (crashed). True when
// `c` ended.
bool WaitWhileAlive(Process& c, std::chrono::seconds timeout, pid_t agent);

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
double SelfCpuSeconds();

// Median times of the store's insert and delivery mark of kPullBatch messages.
// The agent's store as a delivering session uses it: each batch of 200 is stored in
// one commit with the page's delivery marks of the batch before (a mark waits for
// the next batch while batches are coming). Returns the median milliseconds from
// the start of a batch's insert until it and the marks are both committed, and the
// processor time per message over the counted rounds (the driver does nothing else
// meanwhile).
StoreCost MeasureStore(const std::string& dir, int rounds);

CommitCost MeasureCommit(const std::string& dir, int rounds);

// ---- the driver ----

struct Bins {
  std::string agent, bare, pub, page, listen, nats;
};

struct Row {
  std::string figure, agent, reference, ratio, goal, result;
};

std::string Fmt(const char* f, double v);
std::string Rate(double r);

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
    Process c(bin, args, {}, base + ".err", base + ".out");
    auto st = c.Wait(timeout);
    if (!st) {
      std::fprintf(stderr, "%s did not finish in time\n", name.c_str());
      c.Stop(2s);
    }
    auto out = LastJson(c.Stdout());
    if (!st || *st != 0) std::fprintf(stderr, "%s: exit %d, %s\n", name.c_str(), st.value_or(-999), c.Stderr().c_str());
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
    idle_kib_.push_back(static_cast<double>(ProcStatusKiB(a->Pid(), "VmRSS")));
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
    if (!agent || ProcAlive(agent->Pid())) return;
    StopAgent(*agent, what);
    agent = NewAgent(name + "-" + std::to_string(++revivals_), root);
  }

  // The scenarios (a file each) and the table of their figures.
  void StartUp();
  void OneSession(int64_t n);
  void Latency(int64_t rate, int64_t count);
  void FanOut(int sessions, int64_t per_session);
  void SlowPage(int64_t n, int64_t size, int64_t rate);
  void Replay(int64_t n);
  void Report();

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

}  // namespace kiv::bench
