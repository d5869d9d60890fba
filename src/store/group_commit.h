// Group commit: the inserts and delivery marks that threads queue while one commits
// go into the next transaction together. Private to the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/store.h"

namespace kiv::store {
class StoreTestPeer;
}

namespace kiv::store::internal {

class Conn;
class WriteConn;

// A write waiting to join the next commit: a batch to insert, or (with `mark`)
// sorted, distinct ids to mark delivered.
struct PendingWrite {
  std::string_view session;
  std::span<const IncomingMessage> messages;
  std::span<const int64_t> ids;
  bool mark = false;
  base::TimePoint now;
  // Set by the group's leader.
  std::optional<base::Result<InsertResult>> inserted;
  std::optional<base::Result<int64_t>> marked;
  // For a mark: the largest of its ids that is a row of the session, 0 if none.
  int64_t marked_up_to = 0;
  // For each row in `inserted`, the message it was stored from: the rows' texts are
  // copied after the commit, outside the group's serialised work.
  std::vector<size_t> inserted_from;
  bool done() const { return inserted.has_value() || marked.has_value(); }
};

// The two writes, with the store's other message operations (messages.cpp): each
// runs inside the group's open transaction and sets what PendingWrite says it sets.
base::Result<InsertResult> InsertBatchTx(Conn& conn, PendingWrite& p);
base::Result<int64_t> MarkBatchTx(Conn& conn, PendingWrite& p);

// One waiting thread leads and commits everything queued by then; the others sleep
// until their result is in. Sessions storing at once, and the pages' delivery marks,
// then share one transaction and one disk sync instead of taking the write
// connection one after the other.
//
// `mu_` guards the queue, the leader flag, the time of the last insert, and the
// results of queued writes until they are done. The leader lets go of it before it
// takes the write connection's lock, and takes it again under that lock to hand the
// results over: the order is the write connection's lock, then `mu_`.
class GroupCommitter {
 public:
  explicit GroupCommitter(WriteConn& writer) : writer_(writer) {}

  // Queues `mine` and returns once all their results are set, by this thread as the
  // group's leader or by another one.
  void Write(std::span<PendingWrite* const> mine);

 private:
  friend class kiv::store::StoreTestPeer;

  // How one transaction of WriteGroup ended: `lost` when it could not begin or
  // commit, `failed_write` when a write failed and the transaction was rolled back.
  struct TxOutcome {
    std::optional<base::Error> lost;
    bool failed_write = false;
  };
  // Runs every write of `group` in one transaction; sets each one's result.
  void WriteGroup(std::vector<PendingWrite*>& group);
  // Runs `writes` in one transaction, each one's result into `results` (indexed
  // alike); rolls back at the first write that fails.
  template <typename Outcomes>
  TxOutcome WriteTx(Conn& conn, std::span<PendingWrite* const> writes, Outcomes& results);

  WriteConn& writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PendingWrite*> queue_;
  bool leading_ = false;
  // When a group with an insert last committed; marks wait for the next one while
  // it is recent.
  std::chrono::steady_clock::time_point last_insert_{};
  std::chrono::milliseconds mark_ride_wait_ = Store::kMarkRideWait;  // tests lengthen it
};

}  // namespace kiv::store::internal
