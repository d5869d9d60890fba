#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/clock.h"
#include "store/checkpointer.h"
#include "store/connections.h"
#include "store/group_commit.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/sqlite_writes.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace kiv::store {

// Reaches the store's connection, to read per-connection settings and to watch the
// statements and commits an operation runs.
class StoreTestPeer {
 public:
  static sqlite3* Db(Store& s) { return s.writer_->conn_->db(); }
  static sqlite3* ReaderDb(Store& s) { return s.reader_->conn_ ? s.reader_->conn_->db() : nullptr; }
  // Holds the main connection as a long commit would.
  static std::unique_lock<std::mutex> HoldWriter(Store& s) { return std::unique_lock(s.writer_->Mutex()); }
  static void SetMarkRideWait(Store& s, std::chrono::milliseconds wait) { s.group_->mark_ride_wait_ = wait; }
  // Pages of log at which a commit asks the checkpoint thread to copy it back.
  static int WalCheckpointPages(Store& s) { return s.checkpointer_ ? s.checkpointer_->pages_ : 0; }
  static int64_t CheckpointRuns(Store& s) {
    if (!s.checkpointer_) return 0;
    std::lock_guard lock(s.checkpointer_->mu_);
    return s.checkpointer_->runs_;
  }
  // The thread is never asked again, as if it could not keep up at all.
  static void StarveCheckpointer(Store& s) {
    std::lock_guard lock(s.writer_->Mutex());
    s.checkpointer_->pages_ = std::numeric_limits<int>::max();
  }
  // Writes waiting for a commit to take them.
  static size_t Queued(Store& s) {
    std::lock_guard lock(s.group_->mu_);
    return s.group_->queue_.size();
  }
};

namespace {

namespace fs = std::filesystem;

base::TimePoint At(int64_t ms) { return base::FromMillis(ms); }

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// Counts the commits on the store's write connection into `n` until stopped.
void CountCommits(Store& s, int* n) {
  sqlite3_commit_hook(StoreTestPeer::Db(s), [](void* p) { return ++*static_cast<int*>(p), 0; }, n);
}
void StopCountingCommits(Store& s) { sqlite3_commit_hook(StoreTestPeer::Db(s), nullptr, nullptr); }

// A second, independent connection to the same file, for looking at rows and for
// setting up states the store itself would never write.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return RowsOn(db_, sql); }

  static std::vector<std::vector<std::string>> RowsOn(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(t ? t : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  int64_t Int(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty()) {
      ADD_FAILURE() << "no value: " << sql;
      return -1;
    }
    return std::stoll(rows[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<IncomingMessage> Msgs(std::initializer_list<int64_t> seqs) {
  std::vector<IncomingMessage> out;
  for (int64_t s : seqs) {
    out.push_back({.subject = "kiv.session.s", .stream_seq = s,
                   .data = "{\"n\":" + std::to_string(s) + "}", .is_json = true});
  }
  return out;
}

std::vector<int64_t> Ids(const std::vector<Message>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("kiv-store-" + std::to_string(ProcessId()) + "-" + info->test_suite_name() + "-" +
            info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = testing::Utf8Path(dir_ / "data.db");
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  // Cases of one test each get a fresh database file of their own.
  void UseNewFile(const std::string& name) {
    store_.reset();
    path_ = testing::Utf8Path(dir_ / (name + ".db"));
  }

  Store& OpenStore() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (!s) std::abort();
    store_ = std::move(*s);
    return *store_;
  }
  void CloseStore() {
    ASSERT_TRUE(store_->Close().has_value());
    store_.reset();
  }

  // Inserts and returns the new ids, failing the test on an error.
  std::vector<int64_t> Insert(const std::string& session, std::vector<IncomingMessage> msgs,
                              int64_t now_ms = 1000) {
    auto r = store_->InsertMessages(session, msgs, At(now_ms));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? Ids(r->messages) : std::vector<int64_t>{};
  }

  // Statistics must always equal what `messages` holds.
  void ExpectStatsMatchRows(RawDb& raw) {
    EXPECT_EQ(raw.Rows("SELECT session_id, total, delivered, last_at FROM session_stats "
                       "ORDER BY session_id"),
              raw.Rows("SELECT session_id, COUNT(*), "
                       "SUM(CASE WHEN status = 'delivered' THEN 1 ELSE 0 END), MAX(created_at) "
                       "FROM messages GROUP BY session_id ORDER BY session_id"));
    // Retention leaves first_at alone, so it may only be older than the oldest row.
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM session_stats s WHERE s.first_at > "
                      "(SELECT MIN(created_at) FROM messages m WHERE m.session_id = s.session_id)"),
              0);
    EXPECT_EQ(raw.Int("SELECT value FROM stats WHERE key = 'total_messages'"),
              raw.Int("SELECT COUNT(*) FROM messages"));
    EXPECT_EQ(raw.Int("SELECT value FROM stats WHERE key = 'delivered_messages'"),
              raw.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered'"));
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

// Collects the statements that the store's connection runs while `fn` runs.
template <typename Fn>
std::vector<std::string> StatementsOf(Store& s, Fn fn) {
  std::vector<std::string> sqls;
  std::vector<sqlite3*> dbs{StoreTestPeer::Db(s)};
  if (sqlite3* r = StoreTestPeer::ReaderDb(s)) dbs.push_back(r);
  for (sqlite3* db : dbs) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
          if (sql != nullptr) static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
          return 0;
        },
        &sqls);
  }
  fn();
  for (sqlite3* db : dbs) sqlite3_trace_v2(db, 0, nullptr, nullptr);
  static const std::regex kReadsMessages(R"(\bmessages\b)");
  std::vector<std::string> out;
  for (auto& sql : sqls) {
    if (std::regex_search(sql, kReadsMessages)) out.push_back(sql);
  }
  return out;
}

std::string PlanOf(Store& s, const std::string& sql) {
  std::string plan;
  for (const auto& row : RawDb::RowsOn(StoreTestPeer::Db(s), "EXPLAIN QUERY PLAN " + sql)) {
    plan += row[3] + "\n";
  }
  return plan;
}

// ---- Opening and migration ----

TEST_F(StoreTest, NewFileGetsSchemaCountersAndSettings) {
  Store& s = OpenStore();
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                     "ORDER BY type, name"),
            (std::vector<std::vector<std::string>>{
                {"index", "idx_messages_created"},
                {"index", "idx_messages_pending"},
                {"index", "idx_messages_session"},
                {"table", "message_gaps"},
                {"table", "messages"},
                {"table", "session_stats"},
                {"table", "sessions"},
                {"table", "stats"},
            }));
  EXPECT_EQ(raw.Rows("SELECT key, value FROM stats ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"delivered_messages", "0"}, {"stats_rebuilt_v2", "1"}, {"total_messages", "0"}}));
  EXPECT_EQ(raw.Rows("PRAGMA journal_mode")[0][0], "wal");
  EXPECT_EQ(raw.Int("PRAGMA page_size"), 16384);

  sqlite3* db = StoreTestPeer::Db(s);
  EXPECT_EQ(RawDb::RowsOn(db, "PRAGMA synchronous")[0][0], "2");  // FULL
  EXPECT_EQ(RawDb::RowsOn(db, "PRAGMA busy_timeout")[0][0], "5000");
  EXPECT_EQ(RawDb::RowsOn(db, "PRAGMA secure_delete")[0][0], "0");
  EXPECT_EQ(StoreTestPeer::WalCheckpointPages(s), 256);  // 4 MiB of 16 KiB pages
}

// The log is copied back into the file by a thread of its own while the writer goes
// on; when that thread is not asked (or falls behind), the writer bounds the log
// itself. Either way the log stays near 8 MiB at most and no row is lost.
TEST_F(StoreTest, LogIsCopiedBackBesideTheWriterAndStaysBounded) {
  // Under Wine on a busy machine the copy thread, asked at 4 MiB, runs up to ~70 ms
  // late (its copy itself takes ~20 ms); meanwhile the writer's own copy finds it busy
  // and the log passes the bound. That measures Wine's scheduling, not the store.
  if (testing::UnderWine()) GTEST_SKIP() << "the bound depends on how soon Wine wakes the copy thread";
  for (const bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "thread never asked" : "thread asked");
    UseNewFile(starved ? "starved" : "asked");
    Store& s = OpenStore();
    if (starved) StoreTestPeer::StarveCheckpointer(s);
    const std::string pad(1000, 'x');
    int64_t seq = 0, wal_max = 0;
    // About 12 MiB of rows in 60 commits: three times the point where the log is
    // copied back.
    for (int batch = 0; batch < 60; ++batch) {
      std::vector<IncomingMessage> msgs;
      for (int i = 0; i < 200; ++i) {
        ++seq;
        msgs.push_back({.subject = "kiv.session.s", .stream_seq = seq,
                        .data = "{\"n\":" + std::to_string(seq) + ",\"pad\":\"" + pad + "\"}",
                        .is_json = true});
      }
      ASSERT_EQ(Insert("s" + std::to_string(batch % 3), msgs).size(), 200u);
      wal_max = std::max<int64_t>(wal_max, static_cast<int64_t>(fs::file_size(path_ + "-wal")));
    }
    // 8 MiB, and what commits add while a copy is under way; without any copy the
    // log would hold all 14 MiB.
    EXPECT_LE(wal_max, (8 << 20) + (2 << 20));
    if (starved) {
      EXPECT_EQ(StoreTestPeer::CheckpointRuns(s), 0);
    } else {
      for (int i = 0; i < 500 && StoreTestPeer::CheckpointRuns(s) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GT(StoreTestPeer::CheckpointRuns(s), 0);
    }
    CloseStore();
    RawDb raw(path_);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages"), seq);
    EXPECT_EQ(raw.Int("SELECT COUNT(DISTINCT stream_seq) FROM messages"), seq);
  }
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  OpenStore();
  Insert("a", Msgs({1, 2}));
  CloseStore();
  RawDb raw(path_);
  const int64_t schema_version = raw.Int("PRAGMA schema_version");
  // A deliberately wrong row: a rebuild at open would put it right.
  raw.Exec("UPDATE session_stats SET total = 99 WHERE session_id = 'a'");

  OpenStore();
  CloseStore();
  EXPECT_EQ(raw.Int("PRAGMA schema_version"), schema_version);
  EXPECT_EQ(raw.Int("SELECT total FROM session_stats WHERE session_id = 'a'"), 99);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(StoreTest, SessionsWithoutLastSeqGainTheColumn) {
  {
    RawDb raw(path_);
    raw.Exec(
        "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, delivered_id INTEGER NOT NULL "
        "DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO sessions VALUES('a', 7, 100), ('b', 0, 200);");
  }
  Store& s = OpenStore();
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT session_id, delivered_id, last_seq, updated_at FROM sessions "
                     "ORDER BY session_id"),
            (std::vector<std::vector<std::string>>{{"a", "7", "0", "100"},
                                                   {"b", "0", "0", "200"}}));
  EXPECT_EQ(raw.Int("PRAGMA page_size"), 4096);  // an existing file keeps its pages
  EXPECT_EQ(StoreTestPeer::WalCheckpointPages(s), 1024);
  EXPECT_EQ(s.GetDeliveredID("a").value(), 7);
  EXPECT_EQ(s.LastStreamSeq("a").value(), 0);
  ASSERT_TRUE(s.UpdateLastStreamSeq("a", 12, At(300)).has_value());
  EXPECT_EQ(s.LastStreamSeq("a").value(), 12);
}

TEST_F(StoreTest, MarkerZeroRebuildsAndKeepsOtherCounters) {
  Store& s = OpenStore();
  auto ids = Insert("a", Msgs({1, 2, 3}), 1000);
  Insert("b", Msgs({1}), 2000);
  ASSERT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[0]}, At(3000)).value(), 1);
  CloseStore();
  {
    RawDb raw(path_);
    raw.Exec(
        "UPDATE stats SET value = 0 WHERE key = 'stats_rebuilt_v2';"
        "UPDATE stats SET value = 77 WHERE key IN ('total_messages', 'delivered_messages');"
        "INSERT INTO stats VALUES('lost_messages', 4), ('ws_disconnects', 9);"
        "DELETE FROM session_stats; INSERT INTO session_stats VALUES('gone', 5, 5, 1, 1);");
  }
  OpenStore();
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT key, value FROM stats ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"delivered_messages", "1"},
                                                   {"lost_messages", "4"},
                                                   {"stats_rebuilt_v2", "1"},
                                                   {"total_messages", "4"},
                                                   {"ws_disconnects", "9"}}));
  EXPECT_EQ(raw.Rows("SELECT * FROM session_stats ORDER BY session_id"),
            (std::vector<std::vector<std::string>>{{"a", "3", "1", "1000", "1000"},
                                                   {"b", "1", "0", "2000", "2000"}}));
}

TEST_F(StoreTest, OpenFailuresAreWrapped) {
  const std::string not_a_db = (dir_ / "garbage.db").string();
  {
    std::FILE* f = std::fopen(not_a_db.c_str(), "wb");
    std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {(dir_ / "missing" / "data.db").string(), "打开数据库失败："},
      {not_a_db, "数据库迁移失败："},
  };
  for (const auto& c : cases) {
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_TRUE(s.error().Text().starts_with(c.prefix)) << s.error().Text();
  }
}

#ifndef _WIN32
// Root writes any file whatever its mode, and the tests may run as root. Dropping, for
// the calling thread only, the capabilities that let it do so makes file modes count
// again; Store::Open opens its files on the calling thread.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};
#endif

// Whether this process is kept from writing `path` or from making a file in `folder`.
// access() would answer for root whatever the capabilities: try for real.
bool FileModesCount(const fs::path& path, const fs::path& folder) {
  bool kept_out = !std::fstream(path, std::ios::in | std::ios::out | std::ios::binary).is_open();
  const fs::path probe = folder / "probe";
  if (std::ofstream(probe, std::ios::binary).is_open()) {
    std::error_code ec;
    fs::remove(probe, ec);
  } else {
    kept_out = true;
  }
  return kept_out;
}

// A database the agent cannot write would take messages, acknowledge nothing it stored
// and look healthy; it must fail at start instead.
TEST_F(StoreTest, ADatabaseThatCannotBeWrittenFailsToOpen) {
  struct Case {
    const char* name;
    fs::perms file;
    fs::perms folder;
  };
  const Case cases[] = {
      {"read-only file", fs::perms::owner_read, fs::perms::owner_all},
#ifndef _WIN32
      // A folder's read-only attribute does not keep files out of it on Windows.
      {"read-only folder", fs::perms::owner_read | fs::perms::owner_write,
       fs::perms::owner_read | fs::perms::owner_exec},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const std::string path = testing::Utf8Path(folder / "data.db");
    {
      auto s = Store::Open(path);
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      ASSERT_TRUE((*s)->Close().has_value());
    }
    ASSERT_FALSE(fs::exists(folder / "data.db-wal")) << "a clean close removes the log";
    fs::permissions(folder / "data.db", c.file);
    fs::permissions(folder, c.folder);
    {
#ifndef _WIN32
      WithoutFileOverride as_a_user;
#endif
      const bool modes_count = FileModesCount(folder / "data.db", folder);
      if (modes_count) {
        auto s = Store::Open(path);
        EXPECT_FALSE(s.has_value()) << "opened as if it could store";
        if (!s) {
          EXPECT_EQ(s.error().Text(), "打开数据库失败：attempt to write a readonly database");
        }
      }
      fs::permissions(folder, fs::perms::owner_all);
      // Windows removes no read-only file.
      fs::permissions(folder / "data.db", fs::perms::owner_read | fs::perms::owner_write);
      if (!modes_count) GTEST_SKIP() << "this process writes files whatever their mode";
    }
  }
}

#ifndef _WIN32
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}
#endif

// The database holds session ids, which are bearer tokens: it and the files SQLite keeps
// beside it are the user's alone, whatever the umask, also when an older version left the
// database readable by others.
TEST_F(StoreTest, TheFilesAreTheUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX; on Windows the user's own folder keeps others out";
#else
  const mode_t old_umask = ::umask(0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before;
  };
  const Case cases[] = {
      {"new", [](const std::string&) {}},
      {"left readable by others",
       [](const std::string& path) {
         auto s = Store::Open(path);
         ASSERT_TRUE(s.has_value()) << s.error().Text();
         ASSERT_TRUE((*s)->Close().has_value());
         ::chmod(path.c_str(), 0644);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewFile(c.name);
    c.before(path_);
    Store& s = OpenStore();
    ASSERT_TRUE(s.UpdateLastStreamSeq("s", 1, At(1000)).has_value());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(Mode(path_ + suffix), 0600u) << suffix;
    CloseStore();
  }
  ::umask(old_umask);
#endif
}

TEST_F(StoreTest, CloseTwiceAndUseAfterClose) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.Close().has_value());
  EXPECT_TRUE(s.Close().has_value());
  auto r = s.InsertMessages("a", Msgs({1}), At(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "数据库已关闭");
  EXPECT_FALSE(s.GetCounter("total_messages").has_value());
  auto page = s.ListSince("a", 0, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Text(), "数据库已关闭");
  EXPECT_FALSE(s.GetDeliveredID("a").has_value());
}

// ---- Inserting ----

TEST_F(StoreTest, InsertReturnsRowsAndUpdatesBookkeeping) {
  Store& s = OpenStore();
  std::vector<IncomingMessage> in = {
      {.subject = "kiv.session.a", .stream_seq = 5, .data = "{\"x\":1}", .is_json = true},
      {.subject = "kiv.session.a", .stream_seq = 3, .data = "", .is_json = false},
      {.subject = "kiv.session.a", .stream_seq = 4, .data = std::string("a\0b", 3)},
  };
  auto r = s.InsertMessages("a", in, At(1234));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->duplicates, 0);
  ASSERT_EQ(r->messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Message& m = r->messages[i];
    if (i > 0) { EXPECT_GT(m.id, r->messages[i - 1].id); }
    EXPECT_EQ(m.session_id, "a");
    EXPECT_EQ(m.stream_seq, in[i].stream_seq);
    EXPECT_EQ(m.data, in[i].data);
    EXPECT_EQ(m.is_json, in[i].is_json);
    EXPECT_EQ(m.status, "received");
    EXPECT_EQ(m.created_at, 1234);
    EXPECT_EQ(m.delivered_at, 0);
  }
  // What was returned is what is stored, byte for byte (empty and NUL payloads too).
  auto listed = s.ListSince("a", 0, 0).value();
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ToJSON(listed[i]), ToJSON(r->messages[i]));
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT * FROM session_stats"),
            (std::vector<std::vector<std::string>>{{"a", "3", "0", "1234", "1234"}}));
  EXPECT_EQ(s.LastStreamSeq("a").value(), 5);
  EXPECT_EQ(raw.Int("SELECT last_seq FROM sessions WHERE session_id = 'a'"), 5);
  EXPECT_EQ(s.GetCounter(kCounterTotalMessages).value(), 3);

  auto empty = s.InsertMessages("a", {}, At(2000));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->duplicates, 0);
}

// Batches go in by statements of several rows; whatever mix of new rows, rows stored
// before and repeats inside the batch a statement meets, the result names exactly
// the rows stored, with their ids and texts, in the batch's order.
TEST_F(StoreTest, InsertOfManyRowsNamesEachStoredRow) {
  Store& s = OpenStore();
  RawDb raw(path_);
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t v = from; v <= to; ++v) out.push_back(v);
    return out;
  };
  auto msgs = [](const std::vector<int64_t>& seqs) {
    std::vector<IncomingMessage> out;
    for (int64_t v : seqs) {
      out.push_back({.subject = "kiv.session.s" + std::to_string(v), .stream_seq = v,
                     .data = std::string(300, 'a' + static_cast<char>(v % 26)) + std::to_string(v), .is_json = false});
    }
    return out;
  };
  auto cat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> before;
    std::vector<int64_t> batch;
  };
  const std::vector<Case> cases = {
      {"all new, 37 rows: 25, 5, 5, 1, 1", {}, range(1, 37)},
      {"stored before in each kind of statement", {1, 3, 25, 26, 31, 36, 37}, range(1, 37)},
      {"one new row among stored ones", cat(range(1, 12), range(14, 30)), range(1, 30)},
      {"repeats inside a statement and across statements",
       {},
       cat(cat({5, 5, 6}, range(7, 28)), {5, 6, 29, 29, 30, 31, 5})},
      {"repeats and rows stored before", {2, 40}, cat(cat({1, 2, 2, 40, 3}, range(4, 26)), {40, 1, 41})},
      {"everything stored before", range(1, 31), range(1, 31)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "many-" + std::to_string(n++);
    if (!c.before.empty()) {
      ASSERT_EQ(Insert(session, msgs(c.before), 1000).size(), c.before.size());
    }
    const std::vector<IncomingMessage> batch = msgs(c.batch);
    auto r = s.InsertMessages(session, batch, At(2000));
    ASSERT_TRUE(r.has_value()) << r.error().Text();

    // What should be stored: the first of each sequence not stored before.
    std::vector<int64_t> want;
    for (int64_t v : c.batch) {
      if (std::find(c.before.begin(), c.before.end(), v) == c.before.end() &&
          std::find(want.begin(), want.end(), v) == want.end()) {
        want.push_back(v);
      }
    }
    std::vector<int64_t> got_seqs;
    std::vector<std::vector<std::string>> got_rows;
    for (const Message& m : r->messages) {
      got_seqs.push_back(m.stream_seq);
      got_rows.push_back({std::to_string(m.id), std::to_string(m.stream_seq), m.subject, m.data});
    }
    EXPECT_EQ(got_seqs, want);
    EXPECT_EQ(r->duplicates, static_cast<int64_t>(c.batch.size() - want.size()));
    // The ids and texts handed back are the rows' own.
    EXPECT_EQ(got_rows, raw.Rows("SELECT id, stream_seq, subject, data FROM messages WHERE session_id = '" + session +
                                 "' AND created_at = 2000 ORDER BY id"));
    for (const Message& m : r->messages) {
      EXPECT_EQ(m.data, std::string(300, 'a' + static_cast<char>(m.stream_seq % 26)) + std::to_string(m.stream_seq));
    }
  }
  ExpectStatsMatchRows(raw);
}

TEST_F(StoreTest, InsertCountsDuplicates) {
  Store& s = OpenStore();
  Insert("a", Msgs({10, 20}), 1000);
  RawDb raw(path_);
  const auto stats_before = raw.Rows("SELECT * FROM session_stats");

  // Every message stored before: nothing changes.
  auto all_dup = s.InsertMessages("a", Msgs({10, 20}), At(5000)).value();
  EXPECT_TRUE(all_dup.messages.empty());
  EXPECT_EQ(all_dup.duplicates, 2);
  EXPECT_EQ(raw.Rows("SELECT * FROM session_stats"), stats_before);
  EXPECT_EQ(s.GetCounter(kCounterTotalMessages).value(), 2);
  EXPECT_EQ(raw.Int("SELECT updated_at FROM sessions WHERE session_id = 'a'"), 1000);

  // A new one among duplicates, one repeated inside the batch, and one whose
  // sequence is lower than last_seq: only new rows move last_seq, never down.
  auto mixed = s.InsertMessages("a", Msgs({20, 15, 15, 30, 10}), At(6000)).value();
  EXPECT_EQ(mixed.duplicates, 3);
  ASSERT_EQ(mixed.messages.size(), 2u);
  EXPECT_EQ(mixed.messages[0].stream_seq, 15);
  EXPECT_EQ(mixed.messages[1].stream_seq, 30);
  EXPECT_EQ(s.LastStreamSeq("a").value(), 30);
  auto lower = s.InsertMessages("a", Msgs({12}), At(7000)).value();
  EXPECT_EQ(lower.messages.size(), 1u);
  EXPECT_EQ(raw.Int("SELECT last_seq FROM sessions WHERE session_id = 'a'"), 30);

  // The same sequence in another session is not a duplicate.
  EXPECT_EQ(s.InsertMessages("b", Msgs({10}), At(8000)).value().duplicates, 0);
  ExpectStatsMatchRows(raw);
  EXPECT_EQ(s.GetCounter(kCounterDuplicateMessages).value(), 0);
}

TEST_F(StoreTest, FailedInsertLeavesNoTrace) {
  Store& s = OpenStore();
  Insert("a", Msgs({1}), 1000);
  RawDb raw(path_);
  raw.Exec(
      "CREATE TRIGGER fail_seq BEFORE INSERT ON messages WHEN NEW.stream_seq = 4 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  const auto before = raw.Rows(
      "SELECT (SELECT COUNT(*) FROM messages), (SELECT group_concat(key || '=' || value) FROM "
      "stats), (SELECT group_concat(session_id || total) FROM session_stats), "
      "(SELECT group_concat(session_id || last_seq) FROM sessions)");

  auto r = s.InsertMessages("a", Msgs({2, 3, 4, 5}), At(2000));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("injected failure"), std::string::npos);
  EXPECT_EQ(raw.Rows(
                "SELECT (SELECT COUNT(*) FROM messages), (SELECT group_concat(key || '=' || value) "
                "FROM stats), (SELECT group_concat(session_id || total) FROM session_stats), "
                "(SELECT group_concat(session_id || last_seq) FROM sessions)"),
            before);

  // The connection is usable afterwards and the ids of the failed batch are not
  // visible as gaps to later reads.
  raw.Exec("DROP TRIGGER fail_seq");
  auto ok = s.InsertMessages("a", Msgs({2, 3, 4, 5}), At(3000));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->messages.size(), 4u);
  ExpectStatsMatchRows(raw);
}

// The pipeline's form: the stored rows take the very texts of their messages; a
// skipped duplicate, and every message of a batch that fails, keeps its own.
TEST_F(StoreTest, InsertMovedTakesTheTextsOfStoredMessagesOnly) {
  Store& s = OpenStore();
  Insert("a", Msgs({1}), 1000);
  auto message = [](int64_t seq) {
    // Longer than any string kept inside its object: a move hands over the buffer.
    return IncomingMessage{.subject = "kiv.session.a-long-enough-subject-" + std::to_string(seq),
                           .stream_seq = seq,
                           .data = "{\"n\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(200, 'x') + "\"}",
                           .is_json = true};
  };
  std::vector<IncomingMessage> in = {message(2), message(1), message(3)};
  const std::vector<IncomingMessage> original = in;
  const char* const buffer2 = in[0].data.data();
  const char* const buffer3 = in[2].data.data();

  // One batch alone: what the pipeline hands over when it keeps up.
  auto moved = [&s](std::vector<IncomingMessage>& batch, int64_t ms) {
    std::vector<IncomingMessage>* const one[] = {&batch};
    return std::move(s.InsertBatchesMoved("a", one, At(ms)).at(0));
  };
  auto r = moved(in, 2000);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->duplicates, 1);
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages[0].data, original[0].data);
  EXPECT_EQ(r->messages[0].subject, original[0].subject);
  EXPECT_EQ(r->messages[0].data.data(), buffer2);
  EXPECT_EQ(r->messages[1].data, original[2].data);
  EXPECT_EQ(r->messages[1].subject, original[2].subject);
  EXPECT_EQ(r->messages[1].data.data(), buffer3);
  EXPECT_EQ(in[1].data, original[1].data);
  EXPECT_EQ(in[1].subject, original[1].subject);
  auto listed = s.ListSince("a", 0, 0).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(ToJSON(listed[1]), ToJSON(r->messages[0]));
  EXPECT_EQ(ToJSON(listed[2]), ToJSON(r->messages[1]));

  RawDb raw(path_);
  raw.Exec(
      "CREATE TRIGGER fail_seq BEFORE INSERT ON messages WHEN NEW.stream_seq = 5 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  std::vector<IncomingMessage> failing = {message(4), message(5)};
  const std::vector<IncomingMessage> failing_original = failing;
  EXPECT_FALSE(moved(failing, 3000).has_value());
  for (size_t i = 0; i < failing.size(); ++i) {
    EXPECT_EQ(failing[i].data, failing_original[i].data) << i;
    EXPECT_EQ(failing[i].subject, failing_original[i].subject) << i;
  }
  ExpectStatsMatchRows(raw);
}

// A session's batches handed over together go in, in their order, with one commit;
// each gets the result it would get alone, and one that fails takes no other with it.
TEST_F(StoreTest, BatchesOfOneSessionShareOneCommitAndFailAlone) {
  Store& s = OpenStore();
  Insert("a", Msgs({1}), 1000);
  RawDb raw(path_);
  int commits = 0;
  CountCommits(s, &commits);
  std::vector<IncomingMessage> b1 = Msgs({2, 3}), b2, b3 = Msgs({3, 4, 1});
  std::vector<IncomingMessage>* const batches[] = {&b1, &b2, &b3};
  auto r = s.InsertBatchesMoved("a", batches, At(2000));
  StopCountingCommits(s);
  EXPECT_EQ(commits, 1);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& one : r) ASSERT_TRUE(one.has_value()) << one.error().Text();
  auto seqs = [](const InsertResult& x) {
    std::vector<int64_t> out;
    for (const auto& m : x.messages) out.push_back(m.stream_seq);
    return out;
  };
  EXPECT_EQ(seqs(*r[0]), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(r[0]->duplicates, 0);
  EXPECT_TRUE(r[1]->messages.empty());
  EXPECT_EQ(seqs(*r[2]), (std::vector<int64_t>{4}));
  EXPECT_EQ(r[2]->duplicates, 2);  // 3 from the batch before it, 1 from the earlier call
  auto listed = s.ListSince("a", 0, 0).value();
  ASSERT_EQ(listed.size(), 4u);
  // Ids follow the batches' order; the rows carry their texts.
  EXPECT_EQ(ToJSON(listed[1]), ToJSON(r[0]->messages[0]));
  EXPECT_EQ(ToJSON(listed[2]), ToJSON(r[0]->messages[1]));
  EXPECT_EQ(ToJSON(listed[3]), ToJSON(r[2]->messages[0]));
  EXPECT_EQ(r[2]->messages[0].data, "{\"n\":4}");

  raw.Exec(
      "CREATE TRIGGER fail_seq BEFORE INSERT ON messages WHEN NEW.stream_seq = 8 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  std::vector<IncomingMessage> c1 = Msgs({7}), c2 = Msgs({8, 9}), c3 = Msgs({10});
  std::vector<IncomingMessage>* const failing[] = {&c1, &c2, &c3};
  auto f = s.InsertBatchesMoved("a", failing, At(3000));
  ASSERT_EQ(f.size(), 3u);
  ASSERT_TRUE(f[0].has_value());
  EXPECT_EQ(seqs(*f[0]), std::vector<int64_t>{7});
  ASSERT_FALSE(f[1].has_value());
  EXPECT_NE(f[1].error().Text().find("injected failure"), std::string::npos);
  EXPECT_EQ(c2[1].data, "{\"n\":9}");  // a failed batch keeps its texts
  ASSERT_TRUE(f[2].has_value());
  EXPECT_EQ(seqs(*f[2]), std::vector<int64_t>{10});
  EXPECT_EQ(raw.Rows("SELECT group_concat(stream_seq) FROM (SELECT stream_seq FROM messages ORDER BY id)")[0][0],
            "1,2,3,4,7,10");
  ExpectStatsMatchRows(raw);
}

// Batches of several threads share commits; a batch that fails leaves no trace and
// takes no other batch with it.
TEST_F(StoreTest, ConcurrentInsertsShareCommitsAndFailAlone) {
  Store& s = OpenStore();
  RawDb raw(path_);
  raw.Exec(
      "CREATE TRIGGER fail_seq BEFORE INSERT ON messages WHEN NEW.stream_seq % 1000 = 999 "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  int commits = 0;
  CountCommits(s, &commits);

  constexpr int kThreads = 6, kBatches = 40, kPerBatch = 25;
  std::atomic<int> failed{0};
  std::vector<std::vector<int64_t>> stored(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "s" + std::to_string(t);
      for (int b = 0; b < kBatches; ++b) {
        std::vector<IncomingMessage> msgs;
        for (int k = 0; k < kPerBatch; ++k) {
          const int64_t seq = b * kPerBatch + k + 1;
          msgs.push_back({.subject = "kiv.session." + session, .stream_seq = seq, .data = "x", .is_json = false});
        }
        auto r = s.InsertMessages(session, msgs, At(1000 + b));
        if (!r) {
          EXPECT_NE(r.error().Text().find("injected failure"), std::string::npos) << r.error().Text();
          ++failed;
          continue;
        }
        EXPECT_EQ(r->messages.size(), static_cast<size_t>(kPerBatch));
        for (const auto& m : r->messages) stored[t].push_back(m.stream_seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  StopCountingCommits(s);

  // Sequence 999 falls in batch 39 (976..1000) of every thread.
  EXPECT_EQ(failed.load(), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const std::string session = "s" + std::to_string(t);
    auto rows = raw.Rows("SELECT COUNT(*), MIN(stream_seq), MAX(stream_seq) FROM messages WHERE session_id = '" +
                         session + "'");
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string((kBatches - 1) * kPerBatch), "1",
                                                  std::to_string((kBatches - 1) * kPerBatch)}))
        << session;
    EXPECT_EQ(stored[t].size(), static_cast<size_t>((kBatches - 1) * kPerBatch));
  }
  ExpectStatsMatchRows(raw);
  std::printf("%d batches in %d commits\n", kThreads * kBatches, commits);
}

// Delivery marks join the inserts' group commits; a mark that fails is undone alone
// and leaves the inserts and marks it shared a commit with in place.
TEST_F(StoreTest, MarksShareCommitsWithInsertsAndFailAlone) {
  Store& s = OpenStore();
  RawDb raw(path_);
  raw.Exec(
      "CREATE TRIGGER fail_mark BEFORE UPDATE OF status ON messages WHEN NEW.stream_seq % 100 = 50 "
      "BEGIN SELECT RAISE(ABORT, 'injected mark failure'); END;");
  int commits = 0;
  CountCommits(s, &commits);

  constexpr int kThreads = 4, kRounds = 30, kPerRound = 10;
  std::atomic<int> failed_marks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "s" + std::to_string(t);
      for (int b = 0; b < kRounds; ++b) {
        std::vector<IncomingMessage> msgs;
        for (int k = 0; k < kPerRound; ++k) {
          msgs.push_back({.subject = "x", .stream_seq = b * kPerRound + k + 1, .data = "d", .is_json = false});
        }
        auto r = s.InsertMessages(session, msgs, At(1000 + b));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        auto m = s.MarkDeliveredBatch(session, Ids(r->messages), At(2000 + b));
        if (!m) {
          EXPECT_NE(m.error().Text().find("injected mark failure"), std::string::npos) << m.error().Text();
          ++failed_marks;
          continue;
        }
        EXPECT_EQ(*m, kPerRound);
      }
    });
  }
  for (auto& th : threads) th.join();
  StopCountingCommits(s);

  // Sequences 50, 150 and 250 of every session fall in a mark that fails.
  EXPECT_EQ(failed_marks.load(), kThreads * 3);
  for (int t = 0; t < kThreads; ++t) {
    const std::string session = "s" + std::to_string(t);
    EXPECT_EQ(raw.Rows("SELECT status, COUNT(*) FROM messages WHERE session_id = '" + session +
                       "' GROUP BY status ORDER BY status"),
              (std::vector<std::vector<std::string>>{{"delivered", "270"}, {"received", "30"}}))
        << session;
    EXPECT_EQ(s.GetDeliveredID(session).value(),
              raw.Int("SELECT MAX(id) FROM messages WHERE status = 'delivered' AND session_id = '" + session + "'"));
  }
  ExpectStatsMatchRows(raw);
  EXPECT_LT(commits, kThreads * kRounds * 2);
  std::printf("%d inserts and marks in %d commits\n", kThreads * kRounds * 2, commits);
}

// While batches are being stored, a mark waits for the next batch and shares its
// commit instead of rewriting the rows' pages in a commit of its own.
TEST_F(StoreTest, MarksWaitForTheNextBatchWhileBatchesAreComing) {
  Store& s = OpenStore();
  const std::vector<int64_t> first = Insert("a", Msgs({1, 2, 3}));
  ASSERT_EQ(first.size(), 3u);
  int commits = 0;
  CountCommits(s, &commits);

  // Long enough that a slow machine cannot let the mark go alone.
  StoreTestPeer::SetMarkRideWait(s, std::chrono::seconds(30));
  base::Result<int64_t> marked;
  std::thread marker([&] { marked = s.MarkDeliveredBatch("a", first, At(2000)); });
  for (int i = 0; i < 5000 && StoreTestPeer::Queued(s) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<int64_t> second = Insert("a", Msgs({4, 5}));
  marker.join();
  StopCountingCommits(s);

  EXPECT_EQ(commits, 1);
  ASSERT_TRUE(marked.has_value()) << marked.error().Text();
  EXPECT_EQ(*marked, 3);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(s.GetDeliveredID("a").value(), first.back());
  RawDb raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND delivered_at = 2000"), 3);
  ExpectStatsMatchRows(raw);
}

// ---- Delivery marks ----

// Writes of the store's connection that reach a file other than the database and
// its log: SQLite's statement journals, which spill to a temporary file past 64 KiB
// and hold a copy of every page a savepoint or an aborting statement touches.
std::atomic<int> g_side_writes{0};

bool CountSideWrite(std::string_view path) {
  if (!path.ends_with(".db") && !path.ends_with(".db-wal") && !path.ends_with(".db-shm")) ++g_side_writes;
  return true;
}

// Inserts and delivery marks of many rows, alone and sharing a commit, copy no page
// aside first: a failed write rolls back its whole transaction instead.
TEST_F(StoreTest, CommitsCopyNoPagesAside) {
  Store& s = OpenStore();
  auto rows = [](int64_t from, int n) {
    std::vector<IncomingMessage> out;
    for (int64_t seq = from; seq < from + n; ++seq) {
      out.push_back({.subject = "kiv.session.s", .stream_seq = seq, .data = std::string(1000, 'x'), .is_json = false});
    }
    return out;
  };
  const std::vector<int64_t> first = Insert("a", rows(1, 400));
  ASSERT_EQ(first.size(), 400u);

  std::optional<testing::SqliteWrites> writes(std::in_place, &CountSideWrite);
  ASSERT_TRUE(writes->Hooked());
  g_side_writes = 0;

  // A mark of 200 rows alone: about a dozen pages in one statement.
  const std::vector<int64_t> alone(first.begin(), first.begin() + 200);
  auto marked_alone = s.MarkDeliveredBatch("a", alone, At(2000));
  const int after_alone = g_side_writes.load();

  // A mark that shares its commit with an insert.
  int commits = 0;
  CountCommits(s, &commits);
  StoreTestPeer::SetMarkRideWait(s, std::chrono::seconds(30));
  const std::vector<int64_t> rest(first.begin() + 200, first.end());
  base::Result<int64_t> marked_shared;
  std::thread marker([&] { marked_shared = s.MarkDeliveredBatch("a", rest, At(3000)); });
  for (int i = 0; i < 5000 && StoreTestPeer::Queued(s) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<int64_t> second = Insert("a", rows(401, 400), 3000);
  marker.join();
  StopCountingCommits(s);
  const int after_shared = g_side_writes.load() - after_alone;
  writes.reset();  // all back to the real calls

  ASSERT_TRUE(marked_alone.has_value()) << marked_alone.error().Text();
  ASSERT_TRUE(marked_shared.has_value()) << marked_shared.error().Text();
  EXPECT_EQ(*marked_alone, 200);
  EXPECT_EQ(*marked_shared, 200);
  EXPECT_EQ(second.size(), 400u);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(after_alone, 0);
  EXPECT_EQ(after_shared, 0);
  RawDb raw(path_);
  ExpectStatsMatchRows(raw);
}

// Marks skip the disk sync (a lost mark only repeats a message the page drops by id);
// everything else keeps it, also after a mark that failed.
TEST_F(StoreTest, DeliveryMarksAloneSkipTheDiskSync) {
  Store& s = OpenStore();
  const std::vector<int64_t> own = Insert("a", Msgs({1, 2, 3}));
  ASSERT_EQ(own.size(), 3u);
  sqlite3* db = StoreTestPeer::Db(s);
  auto all_statements = [&](auto fn) {
    std::vector<std::string> sqls;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p))) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql);
          }
          return 0;
        },
        &sqls);
    fn();
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return sqls;
  };
  auto index_of = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) - v.begin();
  };

  const std::vector<int64_t> ids{own[0], own[1]};
  auto mark = all_statements([&] { ASSERT_TRUE(s.MarkDeliveredBatch("a", ids, At(5000))); });
  const auto normal = index_of(mark, "PRAGMA synchronous=NORMAL"), begin = index_of(mark, "BEGIN IMMEDIATE"),
             commit = index_of(mark, "COMMIT"), full = index_of(mark, "PRAGMA synchronous=FULL");
  ASSERT_LT(full, static_cast<long>(mark.size()));
  EXPECT_LT(normal, begin);
  EXPECT_LT(commit, full);
  EXPECT_EQ(RawDb::RowsOn(db, "PRAGMA synchronous")[0][0], "2");

  auto insert = all_statements([&] { Insert("a", Msgs({4})); });
  EXPECT_EQ(index_of(insert, "PRAGMA synchronous=NORMAL"), static_cast<long>(insert.size()));

  RawDb raw(path_);
  raw.Exec("CREATE TRIGGER fail_mark BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const std::vector<int64_t> third{own[2]};
  EXPECT_FALSE(s.MarkDeliveredBatch("a", third, At(6000)));
  EXPECT_EQ(RawDb::RowsOn(db, "PRAGMA synchronous")[0][0], "2");
}

TEST_F(StoreTest, MarkDeliveredCases) {
  struct Case {
    std::string name;
    int own;                           // rows of session "a"
    std::vector<int> pick;             // indexes into the own ids; -1: an id of session "b"
    std::vector<int64_t> literal;      // extra raw ids (0, negatives, unknown)
    std::vector<int> premarked;        // own indexes already delivered at t=500
    int64_t want_changed;
    int want_watermark_index;          // own index of the expected watermark, -1: none
  };
  const Case cases[] = {
      {"repeats", 5, {1, 3, 3, 1}, {}, {}, 2, 3},
      {"zero_and_negative", 8, {6, 6, 2}, {0, -5}, {}, 2, 6},
      {"other_sessions_ids", 3, {0, -1}, {}, {}, 1, 0},
      {"only_foreign_and_unknown", 2, {-1}, {999999}, {}, 0, -1},
      {"already_delivered_not_counted", 4, {1, 3}, {}, {3}, 1, 3},
      {"nothing_valid", 2, {}, {0, -1, -2}, {}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewFile(c.name);
    Store& s = OpenStore();
    std::vector<IncomingMessage> msgs;
    for (int i = 1; i <= c.own; ++i) msgs.push_back(Msgs({i})[0]);
    auto own = Insert("a", msgs, 100);
    auto foreign = Insert("b", Msgs({1}), 100);
    std::vector<int64_t> pre;
    for (int i : c.premarked) pre.push_back(own[i]);
    if (!pre.empty()) { ASSERT_TRUE(s.MarkDeliveredBatch("a", pre, At(500)).has_value()); }
    std::vector<int64_t> ids = c.literal;
    for (int i : c.pick) ids.push_back(i < 0 ? foreign[0] : own[i]);

    auto changed = s.MarkDeliveredBatch("a", ids, At(2000));
    ASSERT_TRUE(changed.has_value()) << changed.error().Text();
    EXPECT_EQ(*changed, c.want_changed);
    EXPECT_EQ(s.GetDeliveredID("a").value(),
              c.want_watermark_index < 0 ? 0 : own[c.want_watermark_index]);
    RawDb raw(path_);
    // Other sessions' rows never change; premarked rows keep their time.
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE session_id = 'b' AND "
                      "status = 'received' AND delivered_at = 0"), 1);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE delivered_at = 500"),
              static_cast<int64_t>(pre.size()));
    EXPECT_EQ(s.GetDeliveredID("b").value(), 0);
    ExpectStatsMatchRows(raw);

    // The same marks again change nothing.
    EXPECT_EQ(s.MarkDeliveredBatch("a", ids, At(3000)).value(), 0);
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE delivered_at = 3000"), 0);
  }
}

TEST_F(StoreTest, MarkDeliveredInChunksOfOneTransaction) {
  Store& s = OpenStore();
  std::vector<IncomingMessage> msgs;
  for (int i = 1; i <= 1200; ++i) msgs.push_back(Msgs({i})[0]);
  auto ids = Insert("a", msgs, 100);
  ASSERT_EQ(ids.size(), 1200u);
  std::vector<int64_t> reversed(ids.rbegin(), ids.rend());

  RawDb raw(path_);
  // A failure in the third chunk undoes the first two.
  raw.Exec("CREATE TRIGGER fail_mark BEFORE UPDATE ON messages WHEN OLD.id = " +
           std::to_string(ids[1100]) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto failed = s.MarkDeliveredBatch("a", reversed, At(2000));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered'"), 0);
  EXPECT_EQ(s.GetDeliveredID("a").value(), 0);
  EXPECT_EQ(s.GetCounter(kCounterDeliveredMessages).value(), 0);
  ExpectStatsMatchRows(raw);

  raw.Exec("DROP TRIGGER fail_mark");
  base::Result<int64_t> changed;
  auto sqls = StatementsOf(s, [&] { changed = s.MarkDeliveredBatch("a", reversed, At(2000)); });
  EXPECT_EQ(std::count_if(sqls.begin(), sqls.end(),
                          [](const std::string& q) { return q.starts_with("UPDATE OR FAIL messages"); }),
            3);  // chunks of 500, 500 and 200
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_EQ(*changed, 1200);
  EXPECT_EQ(s.GetDeliveredID("a").value(), ids.back());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND "
                    "delivered_at = 2000"), 1200);
  ExpectStatsMatchRows(raw);

  // Sizes that need padding to a prepared shape (and one that needs none).
  for (int n : {1, 3, 257, 499, 500, 501}) {
    SCOPED_TRACE(n);
    auto more = Insert("c" + std::to_string(n), std::vector<IncomingMessage>(msgs.begin(), msgs.begin() + n));
    EXPECT_EQ(s.MarkDeliveredBatch("c" + std::to_string(n), more, At(3000)).value(), n);
    EXPECT_EQ(s.GetDeliveredID("c" + std::to_string(n)).value(), more.back());
  }
  ExpectStatsMatchRows(raw);
}

TEST_F(StoreTest, AcknowledgingAGapClearsIt) {
  Store& s = OpenStore();
  auto ids = Insert("a", Msgs({1, 2, 3}));
  ASSERT_EQ(s.RecordGaps("a", ids[0], ids[2], At(100)).value(), 3);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 3);
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[1]}, At(200)).value(), 1);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 2);
  RawDb raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM message_gaps WHERE message_id = " +
                    std::to_string(ids[1])), 0);
  // A counter that drifted below the gap rows is never driven negative.
  raw.Exec("UPDATE stats SET value = 0 WHERE key = 'lost_messages'");
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[0], ids[2]}, At(300)).value(), 2);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 0);
}

// The pages' marks of several sessions go to the store together: one commit, a
// result per session, and a mark that fails takes no other with it.
TEST_F(StoreTest, MarksOfSeveralSessionsShareOneCommitAndFailAlone) {
  Store& s = OpenStore();
  const auto a = Insert("a", Msgs({1, 2}));
  const auto b = Insert("b", Msgs({1, 2}));
  const auto c = Insert("c", Msgs({1}));
  RawDb raw(path_);
  int commits = 0;
  CountCommits(s, &commits);
  const std::vector<int64_t> none;
  const Store::MarkRequest first[] = {{"a", a}, {"b", b}, {"c", none}};
  auto r = s.MarkDeliveredBatches(first, At(500));
  StopCountingCommits(s);
  EXPECT_EQ(commits, 1);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].value(), 2);
  EXPECT_EQ(r[1].value(), 2);
  EXPECT_EQ(r[2].value(), 0);

  raw.Exec(
      "CREATE TRIGGER fail_b BEFORE UPDATE ON messages WHEN OLD.session_id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  const auto a2 = Insert("a", Msgs({3}));
  const auto b2 = Insert("b", Msgs({3}));
  const Store::MarkRequest second[] = {{"a", a2}, {"b", b2}, {"c", c}};
  auto f = s.MarkDeliveredBatches(second, At(600));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].value(), 1);
  ASSERT_FALSE(f[1].has_value());
  EXPECT_NE(f[1].error().Text().find("injected failure"), std::string::npos);
  EXPECT_EQ(f[2].value(), 1);
  EXPECT_EQ(raw.Rows("SELECT group_concat(session_id) FROM messages WHERE status = 'received'")[0][0], "b");
  EXPECT_EQ(s.GetDeliveredID("b").value(), b.back());
  ExpectStatsMatchRows(raw);
}

// Every page of a session acknowledges every id: a mark of ids already marked
// changes nothing and costs no transaction; a gap recorded after the mark, or an id
// stored only after it was first named, is still marked.
TEST_F(StoreTest, RepeatedMarksSkipTheirTransaction) {
  Store& s = OpenStore();
  auto ids = Insert("a", Msgs({1, 2, 3}));
  RawDb raw(path_);
  int commits = 0;
  CountCommits(s, &commits);
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[0], ids[1]}, At(200)).value(), 2);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[1], ids[0]}, At(300)).value(), 0);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[1], ids[2]}, At(300)).value(), 1);
  EXPECT_EQ(commits, 2);
  // Another session naming the same ids marks nothing of its own, but is not skipped.
  EXPECT_EQ(s.MarkDeliveredBatch("b", std::vector<int64_t>{ids[0]}, At(300)).value(), 0);
  EXPECT_EQ(commits, 3);
  StopCountingCommits(s);

  // A page that skipped an already marked id reports the gap; its acknowledgement of
  // the id, when it comes, clears the gap.
  ASSERT_EQ(s.RecordGaps("a", ids[0], ids[0], At(400)).value(), 1);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 1);
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[0]}, At(500)).value(), 0);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM message_gaps"), 0);

  // An id named before its row exists is marked once the row is there.
  const int64_t next = ids[2] + 1;
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[2], next}, At(600)).value(), 0);
  auto more = Insert("a", Msgs({4}));
  ASSERT_EQ(more, std::vector<int64_t>{next});
  EXPECT_EQ(s.MarkDeliveredBatch("a", std::vector<int64_t>{next}, At(700)).value(), 1);
  EXPECT_EQ(s.GetDeliveredID("a").value(), next);
  ExpectStatsMatchRows(raw);
}

TEST_F(StoreTest, LastStreamSeqCases) {
  struct Case {
    std::string name;
    int64_t last_seq;  // via UpdateLastStreamSeq; 0: not called
    std::vector<int64_t> stored;
    int64_t want;
  };
  const Case cases[] = {
      {"nothing_anywhere", 0, {}, 0},
      {"stored_above_recorded", 40, {50, 55}, 55},
      {"recorded_above_stored", 70, {50, 55}, 70},
      {"recorded_only", 9, {}, 9},
  };
  Store& s = OpenStore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t seq : c.stored) Insert(c.name, Msgs({seq}));
    if (c.last_seq > 0) { ASSERT_TRUE(s.UpdateLastStreamSeq(c.name, c.last_seq, At(5)).has_value()); }
    EXPECT_EQ(s.LastStreamSeq(c.name).value(), c.want);
    EXPECT_EQ(s.MaxStreamSeq(c.name).value(), c.stored.empty() ? 0 : c.stored.back());
  }
  // The recorded sequence never goes down.
  ASSERT_TRUE(s.UpdateLastStreamSeq("recorded_only", 3, At(6)).has_value());
  EXPECT_EQ(s.LastStreamSeq("recorded_only").value(), 9);
}

TEST_F(StoreTest, WatermarksAndDeliveredID) {
  Store& s = OpenStore();
  EXPECT_EQ(s.GetDeliveredID("nobody").value(), 0);
  auto a = Insert("a", Msgs({1, 2}));
  auto b = Insert("b", Msgs({1}));
  ASSERT_TRUE(s.UpdateLastStreamSeq("c", 4, At(1)).has_value());  // row with watermark 0
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{a[1]}, At(2)).has_value());
  ASSERT_TRUE(s.MarkDeliveredBatch("b", b, At(2)).has_value());
  // A lower id later does not lower the watermark.
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{a[0]}, At(3)).has_value());
  EXPECT_EQ(s.DeliveredWatermarks().value(),
            (std::map<std::string, int64_t>{{"a", a[1]}, {"b", b[0]}}));
}

// ---- Reads ----

TEST_F(StoreTest, ListSinceAndHistory) {
  Store& s = OpenStore();
  std::vector<IncomingMessage> msgs;
  for (int i = 1; i <= 1201; ++i) msgs.push_back(Msgs({i})[0]);
  auto ids = Insert("a", msgs);
  Insert("b", Msgs({1, 2}));

  auto page = s.ListSince("a", ids[0], 500).value();
  ASSERT_EQ(page.size(), 500u);
  EXPECT_EQ(page.front().id, ids[1]);
  EXPECT_EQ(page.back().id, ids[500]);
  EXPECT_TRUE(std::is_sorted(page.begin(), page.end(),
                             [](const Message& x, const Message& y) { return x.id < y.id; }));
  EXPECT_EQ(s.ListSince("a", ids[0], 0).value().size(), 1200u);
  EXPECT_TRUE(s.ListSince("a", ids.back(), 0).value().empty());
  EXPECT_TRUE(s.ListSince("nobody", 0, 0).value().empty());

  auto h = s.History("a", 2, 1).value();
  EXPECT_EQ(Ids(h), (std::vector<int64_t>{ids[1199], ids[1198]}));
  EXPECT_EQ(s.History("b", 100, 0).value().size(), 2u);
}

// Pages wait on these reads at every handshake and replay page; they must not queue
// behind a commit, and must see every commit that returned before them.
TEST_F(StoreTest, ReadsDoNotWaitForTheWriter) {
  Store& s = OpenStore();
  auto ids = Insert("a", Msgs({1, 2, 3}));
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{ids[1]}, At(2)).has_value());
  ASSERT_NE(StoreTestPeer::ReaderDb(s), nullptr);
  EXPECT_TRUE(sqlite3_db_readonly(StoreTestPeer::ReaderDb(s), "main"));

  auto writer = StoreTestPeer::HoldWriter(s);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_EQ(s.GetDeliveredID("a").value(), ids[1]);
    EXPECT_EQ(Ids(s.ListSince("a", ids[0], 10).value()), (std::vector<int64_t>{ids[1], ids[2]}));
    EXPECT_EQ(Ids(s.ListUnackedBefore(1'000'000, 0, 10).value()), (std::vector<int64_t>{ids[0], ids[2]}));
    EXPECT_EQ(s.History("a", 1, 0).value().size(), 1u);
    EXPECT_EQ(s.DeliveredWatermarks().value().at("a"), ids[1]);
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool finished_while_held = done;
  writer.unlock();
  reader.join();
  EXPECT_TRUE(finished_while_held) << "reads waited for the writer's lock";
}

TEST_F(StoreTest, ListUnackedBeforeSkipsDeliveredAndNewRows) {
  Store& s = OpenStore();
  auto early = Insert("a", Msgs({1, 2, 3}), 1000);
  auto other = Insert("b", Msgs({1}), 1500);
  auto at_cutoff = Insert("a", Msgs({4}), 2000);
  Insert("a", Msgs({5}), 2500);
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{early[1]}, At(1800)).has_value());

  EXPECT_EQ(Ids(s.ListUnackedBefore(2000, 0, 0).value()),
            (std::vector<int64_t>{early[0], early[2], other[0]}));
  EXPECT_EQ(Ids(s.ListUnackedBefore(2000, early[0], 1).value()), (std::vector<int64_t>{early[2]}));
  EXPECT_EQ(Ids(s.ListUnackedBefore(2001, other[0], 10).value()),
            (std::vector<int64_t>{at_cutoff[0]}));

  // A limit of 0 means 1000.
  std::vector<IncomingMessage> many;
  for (int i = 100; i < 1300; ++i) many.push_back(Msgs({i})[0]);
  Insert("c", many, 500);
  auto capped = s.ListUnackedBefore(2000, 0, 0).value();
  EXPECT_EQ(capped.size(), 1000u);
  for (const auto& m : capped) {
    EXPECT_EQ(m.status, "received");
    EXPECT_LT(m.created_at, 2000);
  }
}

TEST_F(StoreTest, TheTextlessScanMatchesTheFullOneAndRowsAreReadBackByID) {
  Store& s = OpenStore();
  auto a = Insert("a", Msgs({1, 2, 3}), 1000);
  auto b = Insert("b", Msgs({1}), 1500);
  Insert("a", Msgs({4}), 2500);
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{a[1]}, At(1800)).has_value());

  for (auto [cutoff, after, limit] : {std::tuple{2000, int64_t{0}, 0}, {2000, a[0], 1}, {3000, b[0], 10}}) {
    auto full = s.ListUnackedBefore(cutoff, after, limit).value();
    auto ids = s.ListUnackedIDsBefore(cutoff, after, limit).value();
    ASSERT_EQ(ids.size(), full.size()) << cutoff << " " << after << " " << limit;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i].id, full[i].id);
      EXPECT_EQ(ids[i].session_id, full[i].session_id);
      EXPECT_EQ(ids[i].created_at, full[i].created_at);
    }
  }

  // Delivered and unknown ids are left out, repeats read once, the result ascends.
  auto rows = s.ListReceivedByIDs(std::vector<int64_t>{b[0], a[1], 999999, a[0], b[0]}).value();
  EXPECT_EQ(Ids(rows), (std::vector<int64_t>{a[0], b[0]}));
  EXPECT_EQ(rows[0].session_id, "a");
  EXPECT_EQ(rows[0].data, Msgs({1})[0].data);
  EXPECT_TRUE(s.ListReceivedByIDs({}).value().empty());
  // A byte bound stops after the row that reaches it.
  const size_t one = rows[0].data.size();
  EXPECT_EQ(Ids(s.ListReceivedByIDs(std::vector<int64_t>{a[0], a[2], b[0]}, one).value()),
            (std::vector<int64_t>{a[0]}));
  EXPECT_EQ(Ids(s.ListReceivedByIDs(std::vector<int64_t>{a[0], a[2], b[0]}, one + 1).value()),
            (std::vector<int64_t>{a[0], a[2]}));
}

// ---- Gaps, counters, statistics ----

TEST_F(StoreTest, RecordGapsCases) {
  Store& s = OpenStore();
  // Session "a" owns two ids inside 10..20; "b" owns the rest.
  std::vector<int64_t> a_ids;
  for (int64_t seq = 1; seq <= 25; ++seq) {
    const bool own = seq == 12 || seq == 15;
    auto id = Insert(own ? "a" : "b", Msgs({seq}));
    ASSERT_EQ(id.size(), 1u);
    ASSERT_EQ(id[0], seq);  // fresh file: ids count from 1
  }
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{15}, At(5)).has_value());

  struct Case {
    int64_t from, to, want, want_lost;
  };
  const Case cases[] = {
      {10, 20, 2, 2},  // delivered or not, only the session's own ids
      {10, 20, 0, 2},  // once
      {0, 20, 0, 2},
      {-3, 20, 0, 2},
      {20, 10, 0, 2},
      {12, 12, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(s.RecordGaps("a", c.from, c.to, At(100)).value(), c.want);
    EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), c.want_lost);
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT session_id, message_id, created_at FROM message_gaps ORDER BY 2"),
            (std::vector<std::vector<std::string>>{{"a", "12", "100"}, {"a", "15", "100"}}));
}

TEST_F(StoreTest, Counters) {
  Store& s = OpenStore();
  EXPECT_EQ(s.GetCounter("ws_disconnects").value(), 0);
  EXPECT_EQ(s.IncrementCounter("ws_disconnects").value(), 1);
  EXPECT_EQ(s.IncrementCounter("ws_disconnects").value(), 2);
  struct Case {
    std::string key;
    int64_t start;  // -1: missing
    int64_t amount, want;
  };
  const Case cases[] = {
      {"c1", 3, -5, 0}, {"c2", 3, 4, 7}, {"c3", -1, -2, 0}, {"c4", -1, 6, 6},
  };
  for (const auto& c : cases) {
    if (c.start >= 0) { ASSERT_TRUE(s.AddCounter(c.key, c.start).has_value()); }
    ASSERT_TRUE(s.AddCounter(c.key, c.amount).has_value());
    EXPECT_EQ(s.GetCounter(c.key).value(), c.want) << c.key;
  }
}

TEST_F(StoreTest, SummariesAndOverallStats) {
  Store& s = OpenStore();
  auto a = Insert("a", Msgs({1, 2, 3}), 1000);
  Insert("a", Msgs({4}), 4000);
  Insert("b", Msgs({1}), 3000);
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{a[0], a[1]}, At(5000)).has_value());
  ASSERT_TRUE(s.AddCounter(kCounterDuplicateMessages, 6).has_value());
  ASSERT_TRUE(s.RecordGaps("b", 1, 100, At(5000)).has_value());

  auto sums = s.SubscriptionSummaries().value();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(ToJSON(sums[0]),
            R"({"sessionId":"a","total":4,"delivered":2,"pending":2,"firstAt":1000,)"
            R"("lastAt":4000,"active":false})");
  EXPECT_EQ(sums[1].session_id, "b");
  EXPECT_EQ(ToJSON(s.OverallStats().value()),
            R"({"subscriptions":2,"totalMessages":5,"delivered":2,"pending":3,)"
            R"("duplicates":6,"lostMessages":1})");

  // Counters that disagree never give a negative pending.
  RawDb raw(path_);
  raw.Exec("UPDATE stats SET value = 10 WHERE key = 'total_messages';"
           "UPDATE stats SET value = 12 WHERE key = 'delivered_messages';"
           "UPDATE session_stats SET delivered = 9 WHERE session_id = 'a'");
  EXPECT_EQ(s.OverallStats().value().pending, 0);
  EXPECT_EQ(s.SubscriptionSummaries().value()[0].pending, 0);
}

TEST(StoreJson, MessageFormKeepsPayloadAsText) {
  Message m{.id = 7, .session_id = "s<1>", .subject = "kiv.session.s", .stream_seq = 42,
            .data = R"({"a":"x&y"})", .is_json = true, .status = "delivered",
            .created_at = 1700000000000, .delivered_at = 1700000000500};
  EXPECT_EQ(ToJSON(m),
            R"({"id":7,"sessionId":"s\u003c1\u003e","subject":"kiv.session.s","streamSeq":42,)"
            R"("data":"{\"a\":\"x\u0026y\"}","isJson":true,"status":"delivered",)"
            R"("createdAt":1700000000000,"deliveredAt":1700000000500})");
}

// ---- Retention ----

TEST_F(StoreTest, RetentionBatches) {
  struct Case {
    int old_rows;
    int64_t want_commits;
  };
  const Case cases[] = {{0, 0}, {12000, 3}, {5000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_rows);
    UseNewFile("old" + std::to_string(c.old_rows));
    Store& s = OpenStore();
    std::vector<IncomingMessage> old_msgs;
    for (int i = 1; i <= c.old_rows; ++i) old_msgs.push_back(Msgs({i})[0]);
    Insert("a", old_msgs, 1000);
    auto young = Insert("a", Msgs({100000}), 9000);
    if (c.old_rows > 0) {
      ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{1, 2, 3}, At(1500)).has_value());
    }

    int commits = 0;
    CountCommits(s, &commits);
    auto deleted = s.DeleteMessagesBefore(9000);
    StopCountingCommits(s);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
    EXPECT_EQ(*deleted, c.old_rows);
    EXPECT_EQ(commits, c.want_commits);
    EXPECT_EQ(Ids(s.ListSince("a", 0, 0).value()), young);  // strictly before the cutoff
    RawDb raw(path_);
    ExpectStatsMatchRows(raw);
  }
}

TEST_F(StoreTest, RetentionLowersStatisticsAndKeepsSessions) {
  Store& s = OpenStore();
  auto a = Insert("a", Msgs({1, 2, 3, 4, 5, 6, 7}), 1000);
  Insert("a", Msgs({8, 9}), 5000);
  auto b = Insert("b", Msgs({1, 2}), 1000);
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>{a[0], a[1], a[2]}, At(1200)).has_value());
  ASSERT_TRUE(s.MarkDeliveredBatch("b", b, At(1200)).has_value());
  ASSERT_TRUE(s.RecordGaps("a", a[5], a[6], At(1300)).has_value());

  EXPECT_EQ(s.DeleteMessagesBefore(5000).value(), 9);
  RawDb raw(path_);
  EXPECT_EQ(raw.Rows("SELECT session_id, total, delivered, first_at, last_at FROM session_stats"),
            (std::vector<std::vector<std::string>>{{"a", "2", "0", "1000", "5000"}}));
  EXPECT_EQ(s.GetCounter(kCounterTotalMessages).value(), 2);
  EXPECT_EQ(s.GetCounter(kCounterDeliveredMessages).value(), 0);
  EXPECT_EQ(s.OverallStats().value().subscriptions, 1);
  // Watermarks, sequences, gaps and the lost counter stay.
  EXPECT_EQ(s.GetDeliveredID("b").value(), b[1]);
  EXPECT_EQ(s.LastStreamSeq("b").value(), 2);
  EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), 2);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM message_gaps"), 2);
}

TEST_F(StoreTest, FailedRetentionBatchLeavesNoTrace) {
  Store& s = OpenStore();
  std::vector<IncomingMessage> msgs;
  for (int i = 1; i <= 7000; ++i) msgs.push_back(Msgs({i})[0]);
  auto ids = Insert("a", msgs, 1000);
  ASSERT_TRUE(s.MarkDeliveredBatch("a", std::vector<int64_t>(ids.begin() + 4990, ids.begin() + 5010),
                                   At(1100)).has_value());
  RawDb raw(path_);
  raw.Exec("CREATE TRIGGER fail_delete BEFORE DELETE ON messages WHEN OLD.id = " +
           std::to_string(ids[6000]) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");

  auto r = s.DeleteMessagesBefore(2000);
  ASSERT_FALSE(r.has_value());
  // The first batch stands, the failed second one left nothing behind.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages"), 2000);
  EXPECT_EQ(raw.Int("SELECT MIN(id) FROM messages"), ids[5000]);
  ExpectStatsMatchRows(raw);

  raw.Exec("DROP TRIGGER fail_delete");
  EXPECT_EQ(s.DeleteMessagesBefore(2000).value(), 2000);
  ExpectStatsMatchRows(raw);
}

// ---- Query plans ----

TEST_F(StoreTest, QueriesUseTheirIndexes) {
  Store& s = OpenStore();
  auto ids = Insert("a", Msgs({1, 2, 3}), 1000);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string index;
  };
  const Case cases[] = {
      {"replay", [&] { (void)s.ListSince("a", 0, 500); }, "idx_messages_session"},
      {"history", [&] { (void)s.History("a", 100, 0); }, "idx_messages_session"},
      {"redelivery", [&] { (void)s.ListUnackedBefore(5000, 0, 1000); }, "idx_messages_pending"},
      {"retention", [&] { (void)s.DeleteMessagesBefore(5000); }, "idx_messages_created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sqls = StatementsOf(s, c.call);
    ASSERT_FALSE(sqls.empty());
    for (const auto& sql : sqls) {
      const std::string plan = PlanOf(s, sql);
      EXPECT_NE(plan.find(c.index), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN messages"), std::string::npos) << sql << "\n" << plan;
    }
  }
  // Delivery marks find rows by id, never by scanning.
  auto sqls = StatementsOf(s, [&] { (void)s.MarkDeliveredBatch("a", ids, At(2000)); });
  ASSERT_FALSE(sqls.empty());
  for (const auto& sql : sqls) EXPECT_EQ(PlanOf(s, sql).find("SCAN"), std::string::npos) << sql;
}

// ---- Statistics stay in step under any mix of operations ----

TEST_F(StoreTest, RandomOperationsKeepStatisticsInStep) {
  struct Row {
    std::string session;
    int64_t seq;
    int64_t created;
    bool delivered;
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    UseNewFile("seed" + std::to_string(seed));
    Store& s = OpenStore();
    RawDb raw(path_);
    std::mt19937 rng(seed);
    auto uniform = [&](int64_t lo, int64_t hi) {
      return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    const std::string sessions[] = {"a", "b", "c"};
    std::map<int64_t, Row> rows;
    std::set<std::pair<std::string, int64_t>> gaps;
    std::map<std::string, int64_t> watermark;
    int64_t now = 1000, last_id = 0;

    for (int step = 0; step < 300; ++step) {
      now += uniform(0, 400);
      const std::string& session = sessions[uniform(0, 2)];
      const int op = static_cast<int>(uniform(0, 9));
      if (op < 4) {
        std::vector<IncomingMessage> batch;
        std::set<int64_t> seen;
        int64_t want_dups = 0;
        std::vector<int64_t> seqs;
        for (int i = uniform(1, 15); i > 0; --i) seqs.push_back(uniform(1, 80));
        for (int64_t seq : seqs) {
          batch.push_back(Msgs({seq})[0]);
          bool stored = std::any_of(rows.begin(), rows.end(), [&](auto& kv) {
            return kv.second.session == session && kv.second.seq == seq;
          });
          if (stored || !seen.insert(seq).second) ++want_dups;
        }
        auto r = s.InsertMessages(session, batch, At(now));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->duplicates, want_dups);
        for (const auto& m : r->messages) {
          EXPECT_GT(m.id, last_id);
          last_id = m.id;
          rows[m.id] = Row{session, m.stream_seq, now, false};
        }
      } else if (op < 7) {
        std::vector<int64_t> ids;
        for (int i = uniform(0, 30); i > 0; --i) ids.push_back(uniform(-2, last_id + 3));
        int64_t want = 0;
        std::set<int64_t> uniq(ids.begin(), ids.end());
        for (int64_t id : uniq) {
          auto it = rows.find(id);
          if (id <= 0) continue;
          gaps.erase({session, id});
          if (it == rows.end() || it->second.session != session) continue;
          watermark[session] = std::max(watermark[session], id);
          if (!it->second.delivered) {
            it->second.delivered = true;
            ++want;
          }
        }
        EXPECT_EQ(s.MarkDeliveredBatch(session, ids, At(now)).value(), want);
      } else if (op < 9) {
        const int64_t from = uniform(-1, last_id), to = from + uniform(-2, 20);
        int64_t want = 0;
        if (from > 0) {
          for (auto it = rows.lower_bound(from); it != rows.end() && it->first <= to; ++it) {
            if (it->second.session == session && gaps.insert({session, it->first}).second) ++want;
          }
        }
        EXPECT_EQ(s.RecordGaps(session, from, to, At(now)).value(), want);
      } else {
        const int64_t cutoff = uniform(1000, now);
        int64_t want = 0;
        for (auto it = rows.begin(); it != rows.end();) {
          if (it->second.created < cutoff) {
            it = rows.erase(it);
            ++want;
          } else {
            ++it;
          }
        }
        EXPECT_EQ(s.DeleteMessagesBefore(cutoff).value(), want);
      }
      ExpectStatsMatchRows(raw);
      EXPECT_EQ(s.GetCounter(kCounterLostMessages).value(), static_cast<int64_t>(gaps.size()));
      if (HasFailure()) return;
    }
    EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages"), static_cast<int64_t>(rows.size()));
    for (const auto& session : sessions) {
      EXPECT_EQ(s.GetDeliveredID(session).value(), watermark[session]);
    }
  }
}

TEST_F(StoreTest, ConcurrentCallersShareTheConnection) {
  Store& s = OpenStore();
  constexpr int kThreads = 4, kBatches = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      const std::string session = "s" + std::to_string(t);
      for (int b = 0; b < kBatches; ++b) {
        std::vector<IncomingMessage> batch;
        for (int i = 0; i < 10; ++i) batch.push_back(Msgs({b * 10 + i + 1})[0]);
        auto r = s.InsertMessages(session, batch, At(1000 + b));
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        ASSERT_TRUE(s.MarkDeliveredBatch(session, Ids(r->messages), At(2000 + b)).has_value());
        ASSERT_TRUE(s.ListUnackedBefore(5000, 0, 100).has_value());
        ASSERT_TRUE(s.IncrementCounter(kCounterWsDisconnects).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  RawDb raw(path_);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered'"),
            kThreads * kBatches * 10);
  EXPECT_EQ(s.GetCounter(kCounterWsDisconnects).value(), kThreads * kBatches);
  ExpectStatsMatchRows(raw);
}

}  // namespace
}  // namespace kiv::store
