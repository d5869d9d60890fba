// Thin RAII layer over the SQLite C API, private to the store: one connection with
// a cache of prepared statements, statements that reset themselves, and transactions
// that roll back unless committed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace kiv::store::internal {

// The connection's current error text as an Error.
base::Error SqliteError(sqlite3* db);

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// One use of a prepared statement. The statement stays owned by the connection's
// cache; this object resets it when it goes away, so no cached statement keeps a
// read transaction open (which would hold back WAL checkpoints).
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  ~Query();

  Query& Bind(int index, int64_t value);
  Query& Bind(int index, std::string_view text);

  // Steps once: true with a row to read, false when the statement is done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Result<void> Run();
  // Resets for the next execution with new bindings.
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = SQLITE_OK;
};

class Conn {
 public:
  explicit Conn(DbPtr db) : db_(std::move(db)) {}

  sqlite3* db() const { return db_.get(); }

  // The cached statement for `sql`, prepared on first use and kept for the life of
  // the connection. Only fixed texts of the store come here, so the cache is bounded.
  base::Result<Query> Prepare(std::string_view sql);
  // Runs a script of statements without caching them.
  base::Result<void> Exec(const char* sql);
  int64_t Changes() const { return sqlite3_changes64(db_.get()); }

  // Finalizes every cached statement and closes the handle.
  base::Result<void> Close();

 private:
  // Lets the hot paths look statements up by string_view without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  DbPtr db_;
  std::unordered_map<std::string, StmtPtr, TextHash, std::equal_to<>> cache_;
};

// A write transaction. BEGIN IMMEDIATE takes the write lock up front, so a writer in
// another process makes us wait under the busy timeout instead of failing on the
// read-to-write upgrade.
class Tx {
 public:
  static base::Result<Tx> Begin(Conn& conn);
  Tx(Tx&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  base::Result<void> Commit();

 private:
  explicit Tx(Conn& conn) : conn_(&conn) {}
  void Rollback();

  Conn* conn_;
  bool done_ = false;
};

}  // namespace kiv::store::internal
