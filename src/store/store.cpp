// Opening, schema, migration and the statistics rebuild.
#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "store/bookkeeping.h"
#include "store/sqlite.h"

namespace kiv::store {

using internal::Conn;
using internal::Query;
using internal::Tx;

namespace {

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  subject TEXT NOT NULL,
  stream_seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  is_json INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'received',
  created_at INTEGER NOT NULL,
  delivered_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(session_id, stream_seq)
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, id);
CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_pending ON messages(created_at) WHERE status = 'received';
CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  delivered_id INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS stats (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS message_gaps (
  session_id TEXT NOT NULL,
  message_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, message_id)
);
CREATE TABLE IF NOT EXISTS session_stats (
  session_id TEXT PRIMARY KEY,
  total INTEGER NOT NULL DEFAULT 0,
  delivered INTEGER NOT NULL DEFAULT 0,
  first_at INTEGER NOT NULL DEFAULT 0,
  last_at INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr int64_t kWalCheckpointBytes = 4 << 20;

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::Sentinel("数据库已关闭");
  return err;
}

// Table and column names come from the store's own constants, never from input;
// PRAGMA and ALTER TABLE take no parameters for them.
base::Result<void> addColumnIfMissing(Conn& c, std::string_view table, std::string_view column,
                                      std::string_view decl) {
  auto q = c.Prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!q) return std::unexpected(q.error());
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (q->Text(1) == column) return {};
  }
  q->Reset();
  std::string alter =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
      std::string(decl);
  return c.Exec(alter.c_str());
}

// The pragmas are the first statements that read the file, so a file that is not a
// database or cannot be read fails here, reported like the schema.
base::Result<void> configure(Conn& c) {
  // Only a new, empty file takes this (an existing one keeps its size). Rows are about
  // 1 KiB and written in runs; with 4 KiB pages every commit wrote about four times as
  // many WAL frames, each its own system calls, and a stored-then-delivered message
  // cost a third more store time.
  if (auto r = c.Exec("PRAGMA page_size=16384"); !r) return r;
  // A file system without shared memory leaves the journal in its old mode; the
  // store still works there, as it would have before WAL was asked for.
  if (auto r = c.Exec("PRAGMA journal_mode=WAL"); !r) return r;
  // The WAL is copied back into the file once it holds about 4 MiB, whatever the page
  // size (SQLite counts pages: its default of 1000 would let a log of 16 KiB pages
  // reach 16 MiB, which a nearly full disk may never have room for, and then no
  // commit would succeed again even after space came back).
  if (auto q = c.Prepare("PRAGMA page_size"); q) {
    if (auto row = q->Step(); row && *row && q->Int(0) > 0) {
      const int64_t pages = std::max<int64_t>(1, kWalCheckpointBytes / q->Int(0));
      q->Reset();
      if (auto r = c.Exec(("PRAGMA wal_autocheckpoint=" + std::to_string(pages)).c_str()); !r) return r;
    }
  }
  // FULL syncs the WAL on every commit: a committed batch survives power loss before
  // JetStream is told it is stored. Set explicitly so a build default cannot weaken it.
  return c.Exec("PRAGMA synchronous=FULL");
}

// The read connection shares the file only through WAL; an in-memory or temporary
// database would be a different, empty one.
bool canHaveReader(Conn& main, const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return false;
  auto q = main.Prepare("PRAGMA journal_mode");
  if (!q) return false;
  auto row = q->Step();
  return row && *row && q->Text(0) == "wal";
}

// Read-only, so a fault in the store's own code cannot write through it. A reader
// that cannot be opened leaves the reads on the main connection.
std::unique_ptr<Conn> openReader(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  internal::DbPtr db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), 5000);
  auto conn = std::make_unique<Conn>(std::move(db));
  if (auto q = conn->Prepare("SELECT 1 FROM sessions LIMIT 0"); !q || !q->Step()) {
    (void)conn->Close();
    return nullptr;
  }
  return conn;
}

base::Result<void> migrate(Conn& c) {
  if (auto r = configure(c); !r) return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  if (auto r = c.Exec(kSchema); !r) return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  if (auto r = addColumnIfMissing(c, "sessions", "last_seq", "INTEGER NOT NULL DEFAULT 0"); !r) {
    return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

Store::~Store() {
  if (reader_) (void)reader_->Close();
  if (conn_) (void)conn_->Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  internal::DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return base::Fail(base::Wrap("打开数据库失败：", internal::SqliteError(db.get())));
  }
  sqlite3_busy_timeout(db.get(), 5000);
  auto conn = std::make_unique<Conn>(std::move(db));
  if (auto r = migrate(*conn); !r) {
    (void)conn->Close();
    return std::unexpected(r.error());
  }
  std::unique_ptr<Conn> reader = canHaveReader(*conn, path) ? openReader(path) : nullptr;
  std::unique_ptr<Store> store(new Store(std::move(conn)));
  store->reader_ = std::move(reader);
  if (auto r = store->ensureStatsReady(); !r) {
    (void)store->Close();
    return std::unexpected(r.error());
  }
  return store;
}

base::Result<void> Store::Close() {
  {
    std::lock_guard lock(readMu_);
    if (reader_) (void)reader_->Close();
    reader_.reset();
  }
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  auto r = conn_->Close();
  conn_.reset();
  return r;
}

base::Result<Conn*> Store::conn() {
  if (!conn_) return base::Fail(ErrClosed());
  return conn_.get();
}

base::Result<void> Store::ensureStatsReady() {
  std::lock_guard lock(mu_);
  auto c = conn();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare("SELECT value FROM stats WHERE key = ?1");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, kCounterStatsRebuilt);
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  if (*row && q->Int(0) > 0) return {};
  q->Reset();
  return rebuildStatsLocked();
}

base::Result<void> Store::RebuildStats() {
  std::lock_guard lock(mu_);
  return rebuildStatsLocked();
}

base::Result<void> Store::rebuildStatsLocked() {
  auto c = conn();
  if (!c) return std::unexpected(c.error());
  Conn& conn = **c;
  auto tx = Tx::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  static constexpr const char* kSteps[] = {
      "DELETE FROM session_stats",
      "INSERT INTO session_stats(session_id, total, delivered, first_at, last_at) "
      "SELECT session_id, COUNT(*), "
      "COALESCE(SUM(CASE WHEN status = 'delivered' THEN 1 ELSE 0 END), 0), "
      "MIN(created_at), MAX(created_at) FROM messages GROUP BY session_id",
      "INSERT INTO stats(key, value) VALUES('total_messages', (SELECT COUNT(*) FROM messages)) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "INSERT INTO stats(key, value) VALUES('delivered_messages', "
      "(SELECT COUNT(*) FROM messages WHERE status = 'delivered')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "INSERT INTO stats(key, value) VALUES('stats_rebuilt_v2', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
  };
  for (const char* sql : kSteps) {
    if (auto r = conn.Exec(sql); !r) return r;
  }
  return tx->Commit();
}

}  // namespace kiv::store
