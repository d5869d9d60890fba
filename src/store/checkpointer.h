// Copies the write-ahead log back into the database file on a thread of its own.
// Private to the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace kiv::store {
class StoreTestPeer;
}

namespace kiv::store::internal {

class Conn;
class WriteConn;

// Done by the committing writer, as SQLite does by default, the copy held the one
// write connection that every session's batches and every page's marks wait for,
// and under load nearly every commit filled the log. So it runs here, with a
// connection of its own. A writer commit asks for it once the log holds `pages_`,
// and the first commit after the thread's copy copies the few pages written
// meanwhile, so the log can start over. Should the log reach `cap_pages_`, the writer
// copies it itself, so it stays bounded however far the thread falls behind.
//
// `mu_` guards the state between the writer's hook and the thread, and the stop
// flag; the hook takes it under the write connection's lock. `pages_` and
// `cap_pages_` are read by the hook, on the committing thread under the write
// connection's lock, and set before the hook is installed.
// Lock order: the write connection's, then `mu_`.
class Checkpointer {
 public:
  // Starts the thread on `own`, a read-write connection of its own to the file,
  // asked every `pages` pages of log, and hooks the writer's commits. With pages <= 0
  // (unknown), or the writer closed, it closes `own` and returns nullptr: the
  // writer keeps SQLite's own checkpoints.
  static std::unique_ptr<Checkpointer> Start(WriteConn& writer, std::unique_ptr<Conn> own, int pages);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Unhooks the writer, whose commits then copy the log back themselves, ends the
  // thread and closes its connection. A second Stop does nothing.
  void Stop();

 private:
  friend class kiv::store::StoreTestPeer;

  Checkpointer(WriteConn& writer, std::unique_ptr<Conn> own, int pages);
  static int OnWal(void* self, sqlite3* db, const char* name, int pages);
  void Loop();

  WriteConn& writer_;
  std::unique_ptr<Conn> own_;  // used by the thread only
  int pages_ = 0;
  int cap_pages_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  enum StateKind { kIdle, kAsked, kRunning, kCopied };
  StateKind state_ = kIdle;
  bool stop_ = false;
  int64_t runs_ = 0;  // copies done, for tests
  std::thread thread_;
};

}  // namespace kiv::store::internal
