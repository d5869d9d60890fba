// The disk: what one commit costs here, with SQLite alone and with the agent's store.
#include "driver.h"

#include <sqlite3.h>

#include "base/clock.h"
#include "store/store.h"

namespace kiv::bench {

// Adds user and system time over all threads of the process, so work on a store's background
// threads counts too. Only the difference of two readings is useful: 1.50 s user plus 0.25 s
// system gives 1.75, whatever ran before included.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each round inserts a batch while a second thread marks the ids the previous round returned. An
// all-zero result means no figure, and the report leaves such entries out.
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
    // Taken once the three warm-up rounds are over, so processor time and counted messages cover
    // the same rounds.
    if (i == 3) cpu0 = SelfCpuSeconds();
    for (auto& m : batch) {
      m.subject = std::string(kPrefix) + "probe";
      m.stream_seq = ++seq;
      m.data = MakePayload(seq, 0);
      m.is_json = true;
    }
    std::thread marker;
    if (!prev.empty()) {
      // The thread gets its own copy of the ids and of the round number. It shares ok by
      // reference, which needs no lock because ok is read only after the join.
      marker = std::thread([&, ids = prev, i] {
        if (!(*store)->MarkDeliveredBatch("probe", ids, kiv::base::FromMillis(2000 + i))) ok = false;
      });
      // Queued and waiting for the batch, as a page's marks are while batches flow.
      std::this_thread::sleep_for(2ms);
    }
    // The clock starts after the 2 ms pause, which therefore stays out of the cycle time.
    const int64_t t0 = NowNs();
    auto r = (*store)->InsertMessages("probe", batch, kiv::base::FromMillis(1000 + i));
    // Joining before t1 makes the cycle last until both the insert and the marks have returned.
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
  // Seconds become microseconds per message: 0.2 s over 4,000 messages is 50.
  return {Median(cycle), cpu * 1e6 / static_cast<double>(counted)};
}

CommitCost MeasureCommit(const std::string& dir, int rounds) {
  CommitCost c;
  const std::string path = dir + "/commit-probe.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // In WAL mode, FULL syncs the log at every commit; with NORMAL the timings below would mostly
  // miss the disk.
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
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so row must stay unchanged
      // while the statement uses it.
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
    // The offsets cycle through eight 512-byte blocks, so round 9 writes at 512 again and the file
    // stops growing at 4 KiB.
    const int64_t t0 = NowNs();
    (void)!pwrite(fd, block, sizeof block, (i % 8) * 512);
    fdatasync(fd);
    sync.push_back(Ms(NowNs() - t0));
  }
  ::close(fd);
  // The statement goes first, since sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  c.one_row_ms = Median(one);
  c.batch_ms = Median(batch);
  c.fdatasync_ms = Median(sync);
  // Runs after the other probes, so its writes do not disturb their timings; 5 rounds here become
  // 20 counted store cycles.
  const StoreCost store = MeasureStore(dir, rounds * 4);
  c.store_cycle_ms = store.cycle_ms;
  c.store_cpu_us = store.cpu_us_per_msg;
  return c;
}

}  // namespace kiv::bench
