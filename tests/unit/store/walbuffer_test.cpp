// The log's write-gathering file layer: fewer writes, nothing committed held back,
// nothing torn by a crash, and a failed write fails the commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "store/walbuffer.h"
#include "support/sqlite_writes.h"
#include "support/temp_dir.h"

namespace kiv::store::internal {
namespace {

namespace fs = std::filesystem;

// Counts (or fails) the writes that reach a log file.
std::atomic<int> g_wal_writes{0};
std::atomic<bool> g_fail_wal{false};

bool CountWalWrite(std::string_view path) {
  if (!path.ends_with("-wal")) return true;
  ++g_wal_writes;
  return !g_fail_wal;
}

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

class WalBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kiv-walbuf-" + std::to_string(ProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = testing::Utf8Path(dir_ / "t.db");
    vfs_ = BufferedWalVfs();
    ASSERT_NE(vfs_, nullptr);
    writes_.emplace(&CountWalWrite);
    ASSERT_TRUE(writes_->Hooked());
    g_fail_wal = false;
  }

  void TearDown() override {
    writes_.reset();  // all back to the real calls
    g_fail_wal = false;
    fs::remove_all(dir_);
  }

  // A connection through the layer (`buffered`) or straight to the file system.
  sqlite3* Open(bool buffered) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              buffered ? vfs_ : nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  static int Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }

  static int64_t Int(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  }

  // Rows of about 1 KiB, as the store writes them.
  static int InsertRows(sqlite3* db, int n, bool commit = true) {
    if (int rc = Exec(db, "BEGIN"); rc != SQLITE_OK) return rc;
    int rc = Exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                          ") INSERT INTO t(v) SELECT randomblob(1000) FROM c");
    if (rc == SQLITE_OK && commit) rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
    return rc;
  }

  static void Setup(sqlite3* db) {
    ASSERT_EQ(Exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                       "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)"),
              SQLITE_OK);
  }

  fs::path dir_;
  std::string path_;
  const char* vfs_ = nullptr;
  std::optional<testing::SqliteWrites> writes_;
};

TEST_F(WalBufferTest, GathersFramesAndHoldsNothingCommitted) {
  sqlite3* writer = Open(true);
  Setup(writer);
  sqlite3* reader = Open(false);
  int64_t expected = 0;
  for (const char* sync : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(sync);
    ASSERT_EQ(Exec(writer, std::string("PRAGMA synchronous=") + sync), SQLITE_OK);
    for (int round = 0; round < 3; ++round) {
      const auto wal_before = fs::file_size(path_ + "-wal");
      g_wal_writes = 0;
      ASSERT_EQ(InsertRows(writer, 200), SQLITE_OK);
      expected += 200;
      // Read at once by a connection that does not go through the layer.
      EXPECT_EQ(Int(reader, "SELECT COUNT(*) FROM t"), expected);
      const auto frames = (fs::file_size(path_ + "-wal") - wal_before) / (16384 + 24);
      ASSERT_GE(frames, 14u);
      // Two writes per frame without the layer; runs of seven frames with it.
      EXPECT_GT(g_wal_writes.load(), 0) << "the writes are watched";
      EXPECT_LE(g_wal_writes.load(), static_cast<int>(frames / 7 + 2)) << frames << " frames";
    }
  }
  EXPECT_EQ(Int(reader, "SELECT COUNT(*) FROM t"), expected);
  sqlite3_close_v2(reader);
  sqlite3_close_v2(writer);
  sqlite3* again = Open(false);
  EXPECT_EQ(Int(again, "SELECT COUNT(*) FROM t"), expected);
  sqlite3_close_v2(again);
}

TEST_F(WalBufferTest, ProcessEndingMidTransactionKeepsEveryCommit) {
  // Committed rows must be in the file when COMMIT returns, not when the connection
  // closes; frames of a transaction still open may be lost, but tear nothing.
#ifdef _WIN32
  GTEST_SKIP() << "needs fork; under Wine the agent run kills the agent mid-stream";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = Open(true);
    // Below FULL nothing syncs the log at a commit; the layer itself must write it.
    Exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
             "PRAGMA synchronous=NORMAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    for (int i = 0; i < 3; ++i) {
      if (InsertRows(db, 100) != SQLITE_OK) _exit(2);
    }
    if (InsertRows(db, 150, /*commit=*/false) != SQLITE_OK) _exit(3);
    _exit(0);  // no close, no rollback
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  sqlite3* db = Open(false);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM t"), 300);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
#endif
}

TEST_F(WalBufferTest, FailedLogWriteFailsTheCommitAndLeavesTheFileWhole) {
  sqlite3* writer = Open(true);
  Setup(writer);
  sqlite3* reader = Open(false);
  ASSERT_EQ(InsertRows(writer, 50), SQLITE_OK);
  g_fail_wal = true;
  // Large enough that held frames are written before the commit frame, and small
  // enough that everything waits for it.
  for (int rows : {200, 5}) {
    SCOPED_TRACE(rows);
    EXPECT_NE(InsertRows(writer, rows), SQLITE_OK);
    EXPECT_EQ(Int(reader, "SELECT COUNT(*) FROM t"), 50);
  }
  g_fail_wal = false;
  ASSERT_EQ(InsertRows(writer, 200), SQLITE_OK);
  EXPECT_EQ(Int(reader, "SELECT COUNT(*) FROM t"), 250);
  sqlite3_close_v2(reader);
  sqlite3_close_v2(writer);
  sqlite3* again = Open(false);
  EXPECT_EQ(Int(again, "SELECT COUNT(*) FROM t"), 250);
  sqlite3_close_v2(again);
}

}  // namespace
}  // namespace kiv::store::internal
