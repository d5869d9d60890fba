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
#include "driver.h"

using namespace kiv::bench;

namespace {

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
