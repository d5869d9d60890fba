// The two connections the store's operations run on, each with the lock that lets
// one thread at a time use it. Private to the store.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "store/sqlite.h"

namespace kiv::store {
class StoreTestPeer;
}

namespace kiv::store::internal {

// What every operation returns once the store is closed.
const base::Error& ErrClosed();

// The read-write connection: every write, and the reads that are not the pages'.
// SQLite could serialise calls itself (FULLMUTEX), but a transaction spans many
// calls and must not interleave with another thread's statements, so the lock is
// held for a whole operation and the connection is opened NOMUTEX. Taken before any
// other lock of the store, never under one.
class WriteConn {
 public:
  explicit WriteConn(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Held for a whole operation.
  std::mutex& Mutex() { return mu_; }
  // The connection, or ErrClosed once closed; with Mutex() held.
  base::Result<Conn*> Get() {
    if (!conn_) return base::Fail(ErrClosed());
    return conn_.get();
  }
  // Takes the lock; a second Close does nothing.
  base::Result<void> Close();

 private:
  friend class kiv::store::StoreTestPeer;

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_
};

// A second, read-only connection for the reads that pages and the redelivery scan
// wait on (watermarks, replay pages): on the write connection they queued behind
// every group commit and delivery mark. None without WAL, where a reader would
// block the writer's commits instead; then those reads run on the write connection.
class ReadConn {
 public:
  explicit ReadConn(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Runs `fn` with the read connection when there is one, else with the write one
  // under its lock. For single-statement reads: they see every commit that returned
  // before them and never wait for a writer (WAL). Reads wait for one another.
  template <typename Fn>
  auto Run(WriteConn& writer, Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
    {
      std::lock_guard lock(mu_);
      if (conn_) return fn(*conn_);
    }
    std::lock_guard lock(writer.Mutex());
    auto c = writer.Get();
    if (!c) return std::unexpected(c.error());
    return fn(**c);
  }
  // Later reads go to the write connection (and fail when that is closed too).
  void Close();

 private:
  friend class kiv::store::StoreTestPeer;

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_
};

}  // namespace kiv::store::internal
