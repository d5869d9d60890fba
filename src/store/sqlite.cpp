/*
 * Wraps one SQLite connection so that statements are prepared once, borrowed for each use and
 * reset afterwards. Conn owns the statements, and a Query only points at one, so it must not
 * outlive its Conn. Bind errors are held back until Step, which lets calls be chained. Tx brackets
 * writes on the same connection and rolls back on destruction unless Commit succeeded.
 */
#include "store/sqlite.h"

namespace kiv::store::internal {

base::Error SqliteError(sqlite3* db) {
  if (db == nullptr) return base::Error("out of memory");
  return base::Error(sqlite3_errmsg(db));
}

Query::Query(Query&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_rc_(other.bind_rc_) {
  // The moved-from object must not reset a statement the new one is still using.
  other.stmt_ = nullptr;
}

Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    // Texts are bound without a copy, so clearing them keeps the cached statement from pointing at
    // memory the caller has freed.
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // The first failure wins; a later successful Bind does not hide it from Step.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Query& Query::Bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty payload must stay an empty text.
  const char* p = text.data() != nullptr ? text.data() : "";
  // SQLITE_STATIC makes SQLite keep the pointer: the text must stay alive and unchanged until the
  // statement is reset or the index is bound again.
  int rc = sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

base::Result<bool> Query::Step() {
  if (bind_rc_ != SQLITE_OK) {
    return base::Fail(sqlite3_errstr(bind_rc_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(SqliteError(db_));
}

base::Result<void> Query::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Query::Reset() {
  // sqlite3_reset keeps the bindings, so a parameter not bound again holds its previous value.
  sqlite3_reset(stmt_);
  bind_rc_ = SQLITE_OK;
}

std::string Query::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form, embedded
  // zero bytes included.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

base::Result<Query> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return base::Fail(SqliteError(db_.get()));
    }
    it = cache_.emplace(std::string(sql), StmtPtr(raw)).first;
  }
  // Two live Query objects for the same text share one statement, and stepping or resetting one
  // disturbs the other.
  return Query(db_.get(), it->second.get());
}

base::Result<void> Conn::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return base::Fail(std::move(text));
  }
  return {};
}

base::Result<void> Conn::Close() {
  // sqlite3_close refuses with SQLITE_BUSY while a statement exists, so the cache goes first. A
  // second Close finds a null handle and succeeds.
  cache_.clear();
  sqlite3* db = db_.release();
  if (db == nullptr) return {};
  if (sqlite3_close(db) != SQLITE_OK) {
    base::Error err = SqliteError(db);
    // Nothing of ours is left open; let SQLite finish the close when it can.
    sqlite3_close_v2(db);
    return base::Fail(std::move(err));
  }
  return {};
}

base::Result<Tx> Tx::Begin(Conn& conn) {
  if (auto r = conn.Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Tx(conn);
}

Tx::~Tx() {
  if (!done_) Rollback();
}

void Tx::Rollback() {
  done_ = true;
  // Some errors (a full disk, an I/O error) already ended the transaction.
  if (sqlite3_get_autocommit(conn_->db()) == 0) {
    sqlite3_exec(conn_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

base::Result<void> Tx::Commit() {
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    // A COMMIT that fails, for example on a busy database, can leave the transaction open, and the
    // next BEGIN would then fail.
    Rollback();
    return r;
  }
  done_ = true;
  return {};
}

}  // namespace kiv::store::internal
