#include "store/group_commit.h"

#include <algorithm>
#include <utility>

#include "store/connections.h"
#include "store/sqlite.h"

namespace kiv::store::internal {

void GroupCommitter::Write(std::span<PendingWrite* const> mine) {
  std::unique_lock lock(mu_);
  // Queued together, so that one leader takes them all, in this order.
  queue_.insert(queue_.end(), mine.begin(), mine.end());
  // While batches are being stored, a mark waits a little for the next one to lead:
  // a commit of its own rewrote the marked rows' pages in a transaction of its own,
  // as costly as the insert's, and the insert waited for it. A mark that is late or
  // lost only brings a message to its pages again, so marks can wait; with nothing
  // being stored they commit at once.
  auto all_done = [&] { return std::all_of(mine.begin(), mine.end(), [](const PendingWrite* p) { return p->done(); }); };
  const auto now = std::chrono::steady_clock::now();
  const bool marks_only = std::all_of(mine.begin(), mine.end(), [](const PendingWrite* p) { return p->mark; });
  const bool ride = marks_only && now - last_insert_ < Store::kMarkRideRecent;
  auto deadline = now + mark_ride_wait_;
  while (!all_done()) {
    if (leading_) {
      cv_.wait(lock);
      // The wait counts from the end of the commit in progress: the sessions it
      // stored for queue their next batches only after it.
      deadline = std::chrono::steady_clock::now() + mark_ride_wait_;
    } else if (ride && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
    } else {
      break;
    }
  }
  if (all_done()) return;
  leading_ = true;
  std::vector<PendingWrite*> group;
  group.swap(queue_);
  const bool inserts = std::any_of(group.begin(), group.end(), [](const PendingWrite* p) { return !p->mark; });
  lock.unlock();
  WriteGroup(group);
  lock.lock();
  leading_ = false;
  if (inserts) last_insert_ = std::chrono::steady_clock::now();
  lock.unlock();
  cv_.notify_all();
}

namespace {

// What one queued write came to, until the leader hands it over.
struct WriteOutcome {
  std::optional<base::Result<InsertResult>> inserted;
  std::optional<base::Result<int64_t>> marked;
  bool Has() const { return inserted.has_value() || marked.has_value(); }
  bool ok() const { return inserted ? inserted->has_value() : marked->has_value(); }
  base::Error Failure() const { return inserted ? inserted->error() : marked->error(); }
};

}  // namespace

void GroupCommitter::WriteGroup(std::vector<PendingWrite*>& group) {
  std::vector<WriteOutcome> results(group.size());
  // Results are read by other threads only after the group lock hands them over.
  auto hand_over = [&](const std::optional<base::Error>& lost) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < group.size(); ++i) {
      PendingWrite& p = *group[i];
      if (lost && (!results[i].Has() || results[i].ok())) {
        if (p.mark) p.marked = std::unexpected(*lost);
        else p.inserted = std::unexpected(*lost);
      } else if (p.mark) {
        p.marked = std::move(*results[i].marked);
      } else {
        p.inserted = std::move(*results[i].inserted);
      }
    }
  };
  std::lock_guard lock(writer_.Mutex());
  auto c = writer_.Get();
  if (!c) return hand_over(c.error());
  Conn& conn = **c;

  // The whole group goes in one transaction, without a savepoint per write: SQLite
  // copies every page a savepoint touches into a statement journal first, which
  // cost more than the writes themselves. Should one write fail, the transaction
  // is rolled back and every write is redone in a transaction of its own, so that
  // failure takes no other write with it.
  const TxOutcome together = WriteTx(conn, group, results);
  if (together.failed_write && group.size() > 1) {
    for (size_t i = 0; i < group.size(); ++i) {
      std::vector<PendingWrite*> one{group[i]};
      std::vector<WriteOutcome> alone(1);
      const TxOutcome r = WriteTx(conn, one, alone);
      results[i] = std::move(alone[0]);
      if (r.lost) {
        if (group[i]->mark) results[i].marked = std::unexpected(*r.lost);
        else results[i].inserted = std::unexpected(*r.lost);
      }
    }
    return hand_over(std::nullopt);
  }
  hand_over(together.lost);
}

template <typename Outcomes>
GroupCommitter::TxOutcome GroupCommitter::WriteTx(Conn& conn, std::span<PendingWrite* const> writes,
                                                  Outcomes& results) {
  // A delivery mark that a power cut takes back only sends the message to the page
  // again, which drops repeats by id; so a group of marks alone does not wait for the
  // disk. The next commit that does (every insert) syncs the log the marks sit in.
  // Restored after the transaction ends, whichever way.
  struct RestoreSync {
    Conn* conn = nullptr;
    ~RestoreSync() {
      if (conn) (void)conn->Exec("PRAGMA synchronous=FULL");
    }
  } restore;
  if (std::all_of(writes.begin(), writes.end(), [](const PendingWrite* p) { return p->mark; })) {
    if (auto r = conn.Exec("PRAGMA synchronous=NORMAL"); !r) return {r.error(), false};
    restore.conn = &conn;
  }

  auto begun = Tx::Begin(conn);
  if (!begun) return {begun.error(), false};
  std::optional<Tx> tx(std::move(*begun));
  for (size_t i = 0; i < writes.size(); ++i) {
    PendingWrite& p = *writes[i];
    if (p.mark) results[i].marked = MarkBatchTx(conn, p);
    else results[i].inserted = InsertBatchTx(conn, p);
    if (!results[i].ok()) {
      // What the transaction holds so far is undone with it, before anyone sees a
      // result.
      tx.reset();
      return {std::nullopt, true};
    }
  }
  if (auto r = tx->Commit(); !r) return {r.error(), false};
  return {};
}

}  // namespace kiv::store::internal
