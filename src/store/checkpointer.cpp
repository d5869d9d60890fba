#include "store/checkpointer.h"

#include <sqlite3.h>

#include <utility>

#include "base/thread_name.h"
#include "store/connections.h"
#include "store/sqlite.h"

namespace kiv::store::internal {

Checkpointer::Checkpointer(WriteConn& writer, std::unique_ptr<Conn> own, int pages)
    : writer_(writer), own_(std::move(own)), pages_(pages), cap_pages_(2 * pages) {}

std::unique_ptr<Checkpointer> Checkpointer::Start(WriteConn& writer, std::unique_ptr<Conn> own, int pages) {
  std::lock_guard lock(writer.Mutex());
  auto main = writer.Get();
  if (pages <= 0 || !main) {
    (void)own->Close();
    return nullptr;
  }
  std::unique_ptr<Checkpointer> c(new Checkpointer(writer, std::move(own), pages));
  c->thread_ = std::thread([self = c.get()] {
    base::SetThreadName("kiv-checkpoint");
    self->Loop();
  });
  // Replaces SQLite's own hook, the one wal_autocheckpoint set.
  sqlite3_wal_hook((*main)->db(), &Checkpointer::OnWal, c.get());
  return c;
}

Checkpointer::~Checkpointer() { Stop(); }

int Checkpointer::OnWal(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  bool copy_tail = pages >= c->cap_pages_;
  if (pages >= c->pages_) {
    std::lock_guard lock(c->mu_);
    if (c->state_ == kIdle) {
      c->state_ = kAsked;
      c->cv_.notify_one();
    } else if (c->state_ == kCopied) {
      c->state_ = kIdle;
      copy_tail = true;
    }
  }
  // The log starts over only when a write transaction begins with all of it
  // copied, and the thread's copy ends while the next commits are being written. So
  // the writer copies what came after it (a commit or two) right here, between its
  // transactions. Past the cap it copies whatever it can itself, the thread being
  // far behind (or busy: then this returns at once).
  if (copy_tail) (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void Checkpointer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || state_ == kAsked; });
    if (stop_) return;
    state_ = kRunning;
    lock.unlock();
    // PASSIVE never waits for the writer or the readers: it copies what no reader
    // still needs. The copy chases the commits that came in meanwhile (each round
    // copies only those) while it keeps gaining on them. A failure (a full disk)
    // leaves the log as it was; the writer's next commit asks again.
    int done_before = -1;
    for (int round = 0; round < 16; ++round) {
      int log = 0, done = 0;
      const int rc = sqlite3_wal_checkpoint_v2(own_->db(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      if (rc != SQLITE_OK || done >= log || done == done_before) break;
      done_before = done;
    }
    lock.lock();
    state_ = kCopied;
    ++runs_;
  }
}

void Checkpointer::Stop() {
  {
    std::lock_guard lock(writer_.Mutex());
    // Commits after this copy the log back themselves.
    if (auto main = writer_.Get(); main && thread_.joinable()) {
      sqlite3_wal_hook((*main)->db(), nullptr, nullptr);
      sqlite3_wal_autocheckpoint((*main)->db(), pages_);
    }
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (own_) (void)own_->Close();
  own_.reset();
}

}  // namespace kiv::store::internal
