// Store figures, each next to a reference measured in the same run on the same
// file system: the store's operations against bare prepared SQL doing the same row
// work, the redelivery scan against itself without delivered history, and the cost
// of one durable commit, which bounds every write figure.
//
// Files go to a folder of their own under $KIV_BENCH_DIR, or under the current
// directory (not the temp folder, which is often tmpfs where fsync costs nothing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using kiv::store::IncomingMessage;
using kiv::store::Store;

constexpr int kInsertBatch = 200;
constexpr size_t kPayloadBytes = 1024;
constexpr int kMarkBatch = 1000;
constexpr int kPage = 500;
constexpr int kListRows = 20000;
constexpr int kUnacked = 1000;
constexpr int kDeliveredHistory = 1000000;

// A folder of our own inside the chosen one, removed at the end.
const fs::path& BenchDir() {
  static const fs::path kDir = [] {
    const char* env = std::getenv("KIV_BENCH_DIR");
    fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::current_path();
    fs::path d = base / ("kiv-store-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return kDir;
}

// A fresh database path: the file and its WAL companions removed.
std::string FreshFile(const std::string& name) {
  fs::path p = BenchDir() / (name + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(p.string() + suffix);
  return p.string();
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<Store> OpenStore(const std::string& path) {
  auto s = Store::Open(path);
  if (!s) Fail(s.error().Text());
  return std::move(*s);
}

// A connection set up the way the store sets up its own: WAL, synchronous FULL, a
// checkpoint every 4 MiB of log. The schema and the page size are the store's, the file
// created by opening it with the store first.
struct RawDb {
  explicit RawDb(const std::string& path) {
    (void)OpenStore(path)->Close();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Fail("open " + path);
    }
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=256");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      Fail(sqlite3_errmsg(db));
    }
    return st;
  }
  sqlite3* db = nullptr;
};

std::vector<IncomingMessage> MakeBatch(int n, int64_t first_seq) {
  std::vector<IncomingMessage> out;
  for (int i = 0; i < n; ++i) {
    std::string data(kPayloadBytes, 'x');
    data.replace(0, 12, std::to_string(first_seq + i));
    out.push_back({.subject = "kiv.session.bench", .stream_seq = first_seq + i,
                   .data = std::move(data), .is_json = false});
  }
  return out;
}

kiv::base::TimePoint Now() { return std::chrono::system_clock::now(); }

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a figure and its reference alternately, one of each per iteration, so that
// both see the same disk and the same load from other processes; the order flips
// every iteration. Each side returns the seconds of its timed part, or a negative
// value on failure. The time column shows the figure; the counters show both, in
// milliseconds, and `ratio` = ratio_of(figure, reference).
template <typename Figure, typename Reference, typename Ratio>
void Paired(benchmark::State& state, Figure figure, Reference reference, Ratio ratio_of) {
  double fig = 0, ref = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double f = 0, r = 0;
    if (n % 2 == 0) {
      f = figure();
      r = reference();
    } else {
      r = reference();
      f = figure();
    }
    if (f < 0 || r < 0) {
      state.SkipWithError("operation failed");
      return;
    }
    state.SetIterationTime(f);
    fig += f;
    ref += r;
    ++n;
  }
  if (n == 0) return;
  state.counters["store_ms"] = fig / static_cast<double>(n) * 1e3;
  state.counters["ref_ms"] = ref / static_cast<double>(n) * 1e3;
  state.counters["ratio"] = ratio_of(fig, ref);
}

double Throughput(double fig, double ref) { return ref / fig; }
double TimeRatio(double fig, double ref) { return fig / ref; }

// ---- InsertMessages against a bare loop of prepared inserts ----

void BM_InsertMessages(benchmark::State& state) {
  auto store = OpenStore(FreshFile("insert-store"));
  RawDb raw(FreshFile("insert-bare"));
  sqlite3_stmt* ins = raw.Prepare(
      "INSERT INTO messages(session_id, subject, stream_seq, data, is_json, status, created_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, 'received', ?6)");
  const auto batch = MakeBatch(kInsertBatch, 1);
  int64_t n_store = 0, n_bare = 0;
  // The previous result stays alive until the next call has returned, as it would
  // while the hub still holds the pushed rows. Freeing it right away returns the
  // top of the heap to the system and the next call pays page faults to take it
  // back, which measures the allocator (and, in a VM, TLB shootdowns), not the store.
  kiv::base::Result<kiv::store::InsertResult> previous;
  Paired(
      state,
      [&] {
        // A new session each time: its sessions and session_stats rows are created too.
        const std::string session = "session-" + std::to_string(n_store++);
        auto t0 = Clock::now();
        auto r = store->InsertMessages(session, batch, Now());
        const double sec = Since(t0);
        const bool ok = r && r->messages.size() == kInsertBatch;
        previous = std::move(r);
        return ok ? sec : -1;
      },
      [&] {
        const std::string session = "session-" + std::to_string(n_bare++);
        auto t0 = Clock::now();
        const int64_t t = kiv::base::ToMillis(Now());
        raw.Exec("BEGIN IMMEDIATE");
        for (const auto& m : batch) {
          sqlite3_bind_text(ins, 1, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
          sqlite3_bind_text(ins, 2, m.subject.data(), static_cast<int>(m.subject.size()),
                            SQLITE_STATIC);
          sqlite3_bind_int64(ins, 3, m.stream_seq);
          sqlite3_bind_text(ins, 4, m.data.data(), static_cast<int>(m.data.size()), SQLITE_STATIC);
          sqlite3_bind_int64(ins, 5, m.is_json ? 1 : 0);
          sqlite3_bind_int64(ins, 6, t);
          if (sqlite3_step(ins) != SQLITE_DONE) Fail(sqlite3_errmsg(raw.db));
          sqlite3_reset(ins);
        }
        raw.Exec("COMMIT");
        return Since(t0);
      },
      Throughput);
  sqlite3_finalize(ins);
}

// ---- MarkDeliveredBatch against a bare loop of prepared updates ----

void BM_MarkDeliveredBatch(benchmark::State& state) {
  const std::string path = FreshFile("mark-store");
  auto store = OpenStore(path);
  // Rows are stored through a second store on the same file: a mark that follows the
  // same store's insert would wait for its next batch, and this times a mark alone.
  auto filler = OpenStore(path);
  RawDb raw(FreshFile("mark-bare"));
  sqlite3_stmt* ins = raw.Prepare(
      "INSERT INTO messages(session_id, subject, stream_seq, data, is_json, status, created_at) "
      "VALUES('s', 'kiv.session.bench', ?1, ?2, 0, 'received', ?3) RETURNING id");
  sqlite3_stmt* upd =
      raw.Prepare("UPDATE messages SET status = 'delivered', delivered_at = ?1 WHERE id = ?2");
  int64_t seq_store = 1, seq_bare = 1;
  Paired(
      state,
      [&] {
        // Fresh received rows each time, stored outside the timed part.
        auto stored = filler->InsertMessages("s", MakeBatch(kMarkBatch, seq_store), Now());
        if (!stored) return -1.0;
        seq_store += kMarkBatch;
        std::vector<int64_t> ids;
        for (const auto& m : stored->messages) ids.push_back(m.id);
        auto t0 = Clock::now();
        auto r = store->MarkDeliveredBatch("s", ids, Now());
        const double sec = Since(t0);
        return r && *r == kMarkBatch ? sec : -1.0;
      },
      [&] {
        std::vector<int64_t> ids;
        raw.Exec("BEGIN IMMEDIATE");
        for (const auto& m : MakeBatch(kMarkBatch, seq_bare)) {
          sqlite3_bind_int64(ins, 1, m.stream_seq);
          sqlite3_bind_text(ins, 2, m.data.data(), static_cast<int>(m.data.size()),
                            SQLITE_TRANSIENT);
          sqlite3_bind_int64(ins, 3, kiv::base::ToMillis(Now()));
          if (sqlite3_step(ins) != SQLITE_ROW) Fail(sqlite3_errmsg(raw.db));
          ids.push_back(sqlite3_column_int64(ins, 0));
          sqlite3_reset(ins);
        }
        raw.Exec("COMMIT");
        seq_bare += kMarkBatch;
        auto t0 = Clock::now();
        const int64_t t = kiv::base::ToMillis(Now());
        raw.Exec("BEGIN IMMEDIATE");
        for (int64_t id : ids) {
          sqlite3_bind_int64(upd, 1, t);
          sqlite3_bind_int64(upd, 2, id);
          if (sqlite3_step(upd) != SQLITE_DONE) Fail(sqlite3_errmsg(raw.db));
          sqlite3_reset(upd);
        }
        raw.Exec("COMMIT");
        return Since(t0);
      },
      TimeRatio);
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
}

// ---- ListSince pages against a bare prepared select ----

// One file of kListRows rows of session "s".
const std::string& ListFile() {
  static const std::string kPath = [] {
    std::string p = FreshFile("list");
    auto store = OpenStore(p);
    for (int64_t seq = 1; seq <= kListRows; seq += 1000) {
      if (auto r = store->InsertMessages("s", MakeBatch(1000, seq), Now()); !r) {
        Fail(r.error().Text());
      }
    }
    return p;
  }();
  return kPath;
}

void BM_ListSincePage(benchmark::State& state) {
  auto store = OpenStore(ListFile());
  RawDb raw(ListFile());
  sqlite3_stmt* sel = raw.Prepare(
      "SELECT id, session_id, subject, stream_seq, data, is_json, status, created_at, "
      "delivered_at FROM messages WHERE session_id = 's' AND id > ?1 ORDER BY id LIMIT ?2");
  int64_t after_store = 0, after_bare = 0;
  Paired(
      state,
      [&] {
        auto t0 = Clock::now();
        auto page = store->ListSince("s", after_store, kPage);
        const double sec = Since(t0);
        after_store = (after_store + kPage) % (kListRows - kPage);
        return page && page->size() == kPage ? sec : -1.0;
      },
      [&] {
        auto t0 = Clock::now();
        sqlite3_bind_int64(sel, 1, after_bare);
        sqlite3_bind_int64(sel, 2, kPage);
        int rows = 0;
        size_t bytes = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) {
          for (int c : {1, 2, 4, 6}) {
            benchmark::DoNotOptimize(sqlite3_column_text(sel, c));
            bytes += static_cast<size_t>(sqlite3_column_bytes(sel, c));
          }
          for (int c : {0, 3, 5, 7, 8}) benchmark::DoNotOptimize(sqlite3_column_int64(sel, c));
          ++rows;
        }
        sqlite3_reset(sel);
        benchmark::DoNotOptimize(bytes);
        const double sec = Since(t0);
        after_bare = (after_bare + kPage) % (kListRows - kPage);
        return rows == kPage ? sec : -1.0;
      },
      TimeRatio);
  sqlite3_finalize(sel);
}

// ---- ListUnackedBefore with and without a large delivered history ----

std::string UnackedFile(int delivered_rows) {
  const std::string path = FreshFile("unacked-" + std::to_string(delivered_rows));
  RawDb raw(path);
  // One transaction: the delivered history first (lowest ids, oldest), then the
  // unacknowledged rows that the scan must find. The statistics tables are not
  // read by the scan and are left as they are.
  raw.Exec("BEGIN");
  if (delivered_rows > 0) {
    const std::string fill =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(delivered_rows) +
        ") INSERT INTO messages(session_id, subject, stream_seq, data, is_json, status, "
        "created_at, delivered_at) SELECT 'old' || (x % 100), 'kiv.session.old', x, "
        "'{\"n\":' || x || '}', 1, 'delivered', 1000 + x / 100, 2000000 FROM n";
    raw.Exec(fill.c_str());
  }
  const std::string pending =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
      std::to_string(kUnacked) +
      ") INSERT INTO messages(session_id, subject, stream_seq, data, is_json, status, "
      "created_at) SELECT 'live', 'kiv.session.live', x, '{\"n\":' || x || '}', 1, "
      "'received', 3000000 + x FROM n";
  raw.Exec(pending.c_str());
  raw.Exec("COMMIT");
  return path;
}

void BM_ListUnackedBefore(benchmark::State& state) {
  static const std::string kWithHistory = UnackedFile(kDeliveredHistory);
  static const std::string kWithout = UnackedFile(0);
  auto full = OpenStore(kWithHistory);
  auto empty = OpenStore(kWithout);
  const int64_t cutoff = 4000000;
  auto scan = [cutoff](Store& s) {
    auto t0 = Clock::now();
    auto rows = s.ListUnackedBefore(cutoff, 0, kUnacked);
    const double sec = Since(t0);
    return rows && rows->size() == kUnacked ? sec : -1.0;
  };
  Paired(
      state, [&] { return scan(*full); }, [&] { return scan(*empty); }, TimeRatio);
}

// ---- The disk's limit ----

void BM_OneRowCommit(benchmark::State& state) {
  RawDb raw(FreshFile("commit"));
  sqlite3_stmt* up = raw.Prepare("INSERT OR REPLACE INTO stats(key, value) VALUES('bench', ?1)");
  const std::string path = (BenchDir() / "fsync.bin").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) Fail("open " + path);
  char block[512] = {};
  int64_t n = 0;
  Paired(
      state,
      [&] {
        auto t0 = Clock::now();
        raw.Exec("BEGIN IMMEDIATE");
        sqlite3_bind_int64(up, 1, n++);
        if (sqlite3_step(up) != SQLITE_DONE) Fail(sqlite3_errmsg(raw.db));
        sqlite3_reset(up);
        raw.Exec("COMMIT");
        return Since(t0);
      },
      [&] {
        block[0] = static_cast<char>(n);
        auto t0 = Clock::now();
        if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) {
          return -1.0;
        }
        if (::fdatasync(fd) != 0) return -1.0;
        return Since(t0);
      },
      TimeRatio);
  ::close(fd);
  sqlite3_finalize(up);
}

BENCHMARK(BM_InsertMessages)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_MarkDeliveredBatch)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ListSincePage)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ListUnackedBefore)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_OneRowCommit)->Unit(benchmark::kMillisecond)->UseManualTime();

// Keeps the counters of every run, so the summary can print each pair.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto name = r.run_name.function_name;
      for (const char* key : {"store_ms", "ref_ms", "ratio"}) {
        auto it = r.counters.find(key);
        if (it != r.counters.end()) values_[name][key].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  struct Pair {
    double store_ms = -1, ref_ms = -1, ratio = -1;
  };
  // The repetition whose ratio is the median, so the three numbers printed belong
  // together; store_ms < 0 when the benchmark did not run.
  Pair Get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return {};
    const auto& m = it->second;
    auto col = [&](const char* key) -> const std::vector<double>* {
      auto kv = m.find(key);
      return kv == m.end() ? nullptr : &kv->second;
    };
    const auto *fig = col("store_ms"), *ref = col("ref_ms"), *ratio = col("ratio");
    if (!fig || !ref || !ratio || ratio->empty() || fig->size() != ratio->size() ||
        ref->size() != ratio->size()) {
      return {};
    }
    std::vector<size_t> order(ratio->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return (*ratio)[a] < (*ratio)[b]; });
    const size_t mid = order[order.size() / 2];
    return {(*fig)[mid], (*ref)[mid], (*ratio)[mid]};
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

void PrintSummary(const CapturingReporter& rep) {
  std::printf("\nstore figures against references measured alongside them (files in %s)\n",
              BenchDir().string().c_str());
  struct Line {
    const char* bench;
    const char* what;
    const char* ref;
    const char* ratio;
    const char* goal;
  };
  const Line lines[] = {
      {"BM_InsertMessages", "InsertMessages 200 x 1 KiB, new session", "bare prepared inserts, 1 tx",
       "throughput ratio", "(goal >= 0.70)"},
      {"BM_MarkDeliveredBatch", "MarkDeliveredBatch 1000 ids", "bare prepared updates, 1 tx",
       "time ratio", ""},
      {"BM_ListSincePage", "ListSince page of 500 x 1 KiB", "bare prepared select", "time ratio",
       ""},
      {"BM_ListUnackedBefore", "ListUnackedBefore 1000, 1,000,000 delivered",
       "same, no delivered rows", "time ratio", "(goal <= 1.50)"},
      {"BM_OneRowCommit", "one-row commit (WAL, synchronous FULL)", "pwrite 512 B + fdatasync",
       "time ratio", ""},
  };
  for (const Line& l : lines) {
    const auto p = rep.Get(l.bench);
    if (p.store_ms < 0) {
      std::printf("  %-44s not run\n", l.what);
      continue;
    }
    std::printf("  %-44s %9.3f ms | %-28s %9.3f ms | %s %.2f %s\n", l.what, p.store_ms, l.ref,
                p.ref_ms, l.ratio, p.ratio, l.goal);
  }
  const double ins = rep.Get("BM_InsertMessages").store_ms;
  const double commit = rep.Get("BM_OneRowCommit").store_ms;
  if (ins > 0 && commit > 0) {
    std::printf("  one InsertMessages batch costs %.2f one-row commits; at this disk's commit "
                "cost the ceiling is about %.0f batches/s\n",
                ins / commit, 1e3 / commit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  return 0;
}
