// Opening, schema, migration, closing and the statistics rebuild.
#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "store/checkpointer.h"
#include "store/connections.h"
#include "store/group_commit.h"
#include "store/recent_marks.h"
#include "store/sqlite.h"
#include "store/walbuffer.h"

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

// The file layer for every connection of the store, with SQLite's process-wide
// settings made first, once: they must come before SQLite initialises itself.
const char* StoreVfs() {
  static const char* const kVFS = [] {
    // The allocator's statistics, which nothing here reads, take a global lock
    // around every allocation SQLite makes; a busy writer makes many.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return internal::BufferedWalVfs();
  }();
  return kVFS;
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

// How many of the file's pages make kWalCheckpointBytes of log; 0 if unknown.
int WalCheckpointPages(Conn& c) {
  auto q = c.Prepare("PRAGMA page_size");
  if (!q) return 0;
  auto row = q->Step();
  const int64_t page = row && *row ? q->Int(0) : 0;
  q->Reset();
  return page > 0 ? static_cast<int>(std::max<int64_t>(1, kWalCheckpointBytes / page)) : 0;
}

// The pragmas are the first statements that read the file, so a file that is not a
// database or cannot be read fails here, reported like the schema.
base::Result<void> Configure(Conn& c) {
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
  if (const int pages = WalCheckpointPages(c); pages > 0) {
    if (auto r = c.Exec(("PRAGMA wal_autocheckpoint=" + std::to_string(pages)).c_str()); !r) return r;
  }
  // SQLite's own default, which some system builds change: with it on, every
  // delivery mark (which rewrites its row) and every new page was zeroed first, a
  // third of a mark's processor time and an eighth of an insert's.
  if (auto r = c.Exec("PRAGMA secure_delete=OFF"); !r) return r;
  // FULL syncs the WAL on every commit: a committed batch survives power loss before
  // JetStream is told it is stored. Set explicitly so a build default cannot weaken it.
  return c.Exec("PRAGMA synchronous=FULL");
}

// The read and checkpoint connections share the file only through WAL; an
// in-memory or temporary database would be a different, empty one.
bool CanShareFile(Conn& main, const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return false;
  auto q = main.Prepare("PRAGMA journal_mode");
  if (!q) return false;
  auto row = q->Step();
  return row && *row && q->Text(0) == "wal";
}

// A second connection to the file: `flags` SQLITE_OPEN_READONLY for the reader, so a
// fault in the store's own code cannot write through it, or SQLITE_OPEN_READWRITE
// for the checkpointer, which writes the log back into the file. One that cannot be
// opened leaves its work on the main connection.
std::unique_ptr<Conn> OpenSide(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, StoreVfs());
  internal::DbPtr db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), 5000);
  auto conn = std::make_unique<Conn>(std::move(db));
  // The first read also opens the log, which a checkpoint needs.
  if (auto q = conn->Prepare("SELECT 1 FROM sessions LIMIT 0"); !q || !q->Step()) {
    (void)conn->Close();
    return nullptr;
  }
  return conn;
}

// A file or disk the agent may not write opens without complaint (SQLite falls back to
// reading), and a migration with nothing to change writes nothing: the store would then
// take messages it can never keep. Run after the migration, whose settings (the page size
// of a new file) must come before the first transaction.
base::Result<void> CheckWritable(Conn& c) {
  if (sqlite3_db_readonly(c.db(), "main") == 1) return base::Fail(sqlite3_errstr(SQLITE_READONLY));
  // Only a refusal to write counts here: a lock another process holds for longer than
  // the busy wait says nothing about whether the file can be written.
  const int rc = sqlite3_exec(c.db(), "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr);
  std::optional<base::Error> refused;
  if ((rc & 0xff) == SQLITE_READONLY) refused = internal::SqliteError(c.db());
  if (!sqlite3_get_autocommit(c.db())) (void)sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (refused) return base::Fail(std::move(*refused));
  return {};
}

base::Result<void> migrate(Conn& c) {
  if (auto r = Configure(c); !r) return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  if (auto r = c.Exec(kSchema); !r) return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  if (auto r = addColumnIfMissing(c, "sessions", "last_seq", "INTEGER NOT NULL DEFAULT 0"); !r) {
    return base::Fail(base::Wrap("数据库迁移失败：", r.error()));
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<Conn> conn, std::unique_ptr<Conn> reader)
    : writer_(std::make_unique<internal::WriteConn>(std::move(conn))),
      reader_(std::make_unique<internal::ReadConn>(std::move(reader))),
      recent_marks_(std::make_unique<internal::RecentMarks>()),
      group_(std::make_unique<internal::GroupCommitter>(*writer_)) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // Rows hold session ids, which are bearer tokens: the file is the user's alone. SQLite
  // gives the log and shared-memory files it creates the mode of the database file, so
  // creating that one first is enough for them; files left by an older version are
  // tightened.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    if (auto r = platform::MakePrivateFile(platform::PathFromUtf8(path), true); !r) return base::Fail(base::Wrap("打开数据库失败：", r.error()));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      if (auto r = platform::MakePrivateFile(platform::PathFromUtf8(path + suffix), false); !r)
        return base::Fail(base::Wrap("打开数据库失败：", r.error()));
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           StoreVfs());
  internal::DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return base::Fail(base::Wrap("打开数据库失败：", internal::SqliteError(db.get())));
  }
  sqlite3_busy_timeout(db.get(), 5000);
  auto conn = std::make_unique<Conn>(std::move(db));
  if (auto r = migrate(*conn); !r) {
    // A folder the log cannot be created in shows here, as a refused write: that is
    // no fault of the file's schema.
    if ((sqlite3_errcode(conn->db()) & 0xff) == SQLITE_READONLY) {
      base::Error cause = internal::SqliteError(conn->db());
      (void)conn->Close();
      return base::Fail(base::Wrap("打开数据库失败：", cause));
    }
    (void)conn->Close();
    return std::unexpected(r.error());
  }
  if (auto r = CheckWritable(*conn); !r) {
    (void)conn->Close();
    return base::Fail(base::Wrap("打开数据库失败：", r.error()));
  }
  const bool side = CanShareFile(*conn, path);
  std::unique_ptr<Conn> reader = side ? OpenSide(path, SQLITE_OPEN_READONLY) : nullptr;
  std::unique_ptr<Conn> checkpointer = side ? OpenSide(path, SQLITE_OPEN_READWRITE) : nullptr;
  const int wal_pages = WalCheckpointPages(*conn);
  std::unique_ptr<Store> store(new Store(std::move(conn), std::move(reader)));
  if (checkpointer) {
    store->checkpointer_ = internal::Checkpointer::Start(*store->writer_, std::move(checkpointer), wal_pages);
  }
  if (auto r = store->ensureStatsReady(); !r) {
    (void)store->Close();
    return std::unexpected(r.error());
  }
  return store;
}

base::Result<void> Store::Close() {
  if (checkpointer_) checkpointer_->Stop();
  reader_->Close();
  return writer_->Close();
}

base::Result<void> Store::ensureStatsReady() {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare("SELECT value FROM stats WHERE key = ?1");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, kCounterStatsRebuilt);
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  if (*row && q->Int(0) > 0) return {};
  q->Reset();
  return RebuildStatsLocked();
}

base::Result<void> Store::RebuildStats() {
  std::lock_guard lock(writer_->Mutex());
  return RebuildStatsLocked();
}

base::Result<void> Store::RebuildStatsLocked() {
  auto c = writer_->Get();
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
