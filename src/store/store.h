// The message database: every message fetched from JetStream, per-session delivery
// bookkeeping, the ids pages reported as skipped, and running statistics, in one
// SQLite file opened once by the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::store {

namespace internal {
class Checkpointer;
class Conn;
class GroupCommitter;
class ReadConn;
class RecentMarks;
class WriteConn;
}  // namespace internal

inline constexpr std::string_view kStatusReceived = "received";
inline constexpr std::string_view kStatusDelivered = "delivered";

// Keys of the `stats` table.
inline constexpr std::string_view kCounterTotalMessages = "total_messages";
inline constexpr std::string_view kCounterDeliveredMessages = "delivered_messages";
inline constexpr std::string_view kCounterLostMessages = "lost_messages";
inline constexpr std::string_view kCounterDuplicateMessages = "duplicate_messages";
inline constexpr std::string_view kCounterWsDisconnects = "ws_disconnects";
inline constexpr std::string_view kCounterNatsDisconnects = "nats_disconnects";
inline constexpr std::string_view kCounterStatsRebuilt = "stats_rebuilt_v2";

// A message as fetched from NATS, before it is stored.
struct IncomingMessage {
  std::string subject;
  int64_t stream_seq = 0;
  std::string data;
  bool is_json = false;
};

// One stored row of `messages`.
struct Message {
  int64_t id = 0;
  std::string session_id;
  std::string subject;
  int64_t stream_seq = 0;
  std::string data;
  bool is_json = false;
  std::string status;  // kStatusReceived or kStatusDelivered
  int64_t created_at = 0;
  int64_t delivered_at = 0;  // 0 while received
  // Not stored: set by code of this process that checked `data` as JSON itself and
  // set `is_json` from that check, so that pushing the row need not parse it again.
  // Rows read from the database never have it, whatever their `is_json`.
  bool json_checked = false;
};

// A stored row that no page has acknowledged yet, without its text.
struct PendingRow {
  int64_t id = 0;
  std::string session_id;
  int64_t created_at = 0;
};

struct InsertResult {
  std::vector<Message> messages;  // the newly stored rows, in input order
  int duplicates = 0;             // messages whose (session, stream sequence) was stored before
};

struct SubscriptionSummary {
  std::string session_id;
  int64_t total = 0;
  int64_t delivered = 0;
  int64_t pending = 0;
  int64_t first_at = 0;
  int64_t last_at = 0;
  bool active = false;  // the store leaves it false; the dashboard fills it in
};

struct OverallStats {
  int64_t subscriptions = 0;
  int64_t total_messages = 0;
  int64_t delivered = 0;
  int64_t pending = 0;
  int64_t duplicates = 0;
  int64_t lost_messages = 0;
};

// JSON forms for the dashboard. The payload goes out as a string, never parsed.
void WriteJSON(base::json::Writer& w, const Message& m);
void WriteJSON(base::json::Writer& w, const SubscriptionSummary& s);
// The same members without the braces, for an answer that adds members of its own.
void WriteJSONMembers(base::json::Writer& w, const SubscriptionSummary& s);
void WriteJSON(base::json::Writer& w, const OverallStats& s);
std::string ToJSON(const Message& m);
std::string ToJSON(const SubscriptionSummary& s);
std::string ToJSON(const OverallStats& s);

// The handle of the open database. Operations return SQLite's error unchanged; each
// multi-statement write is all or nothing.
//
// Threads: the handle is safe to share, and any call may run on any thread at the
// same time as any other; Close waits for the operations under way on each
// connection, and the calls after it fail. The store has up to three SQLite
// connections, each opened NOMUTEX and used by one thread at a time under a lock of
// its own:
//  - the write connection takes every write and the remaining reads
//    (LastStreamSeq, MaxStreamSeq, the counters, SubscriptionSummaries,
//    OverallStats). Its lock is held for a whole operation, so transactions never
//    interleave and these calls run one after another. Inserts and marks reach it
//    through the group commit: the threads that call them while a commit is under
//    way queue their writes, and one of them then runs the whole queue in one
//    transaction and hands each caller its result; a lock of its own guards the
//    queue. DeleteMessagesBefore takes the write lock once per kDeleteBatchSize
//    rows, so writes run between its batches.
//  - the read connection (read-only; only when the file is in WAL mode) takes
//    GetDeliveredID, DeliveredWatermarks, ListSince, ListUnackedBefore,
//    ListUnackedIDsBefore, ListReceivedByIDs and History. They never wait for the
//    writer and see every commit that returned before they began; they wait for one
//    another. Without it they run on the write connection, under its lock.
//  - the checkpoint connection (WAL only) belongs to a thread of the store that
//    copies the log back into the file beside the writer; commits hand it work
//    under a lock of its own.
// A cache of the ids recently marked, under a lock of its own, lets a mark of ids
// already delivered return without the write connection. Lock order: the write
// connection's lock first; the group, checkpoint and cache locks are taken under it
// or alone, never one under another, and the read lock is only ever taken alone.
class Store {
 public:
  // Rows that one retention transaction deletes at most.
  static constexpr int kDeleteBatchSize = 5000;
  // Ids that one delivery-mark statement takes at most.
  static constexpr int kMarkChunkSize = 500;
  // A mark waits up to kMarkRideWait for an insert to commit it with, when one
  // committed within kMarkRideRecent (batches are still coming). The wait starts when
  // the connection is free: a session queues its next batch soon after its commit.
  static constexpr std::chrono::milliseconds kMarkRideWait{5};
  static constexpr std::chrono::milliseconds kMarkRideRecent{250};

  // Opens or creates the database, applies the schema and its migration, and
  // rebuilds the statistics unless they are known to be in step. A database that can
  // be read but not written is refused ("打开数据库失败：…").
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail. A second Close does nothing.
  base::Result<void> Close();

  // Recomputes `session_stats`, "total_messages" and "delivered_messages" from
  // `messages` and sets the marker "stats_rebuilt_v2".
  base::Result<void> RebuildStats();

  // Stores a fetched batch in one transaction; a message already stored for the
  // session (same stream sequence) is skipped and counted as a duplicate. Batches
  // of other threads that wait meanwhile share that transaction's commit; should one
  // of them fail, the group is redone with each batch in a transaction of its own, so
  // one batch's failure leaves the others alone.
  base::Result<InsertResult> InsertMessages(std::string_view session_id,
                                            std::span<const IncomingMessage> messages,
                                            base::TimePoint now);
  // Stores several batches of one session, in this order, in one commit with each
  // other (and with what other threads queue meanwhile): each batch is stored as
  // InsertMessages stores it, with a result of its own, one per batch. A session
  // whose batches queue up while it stores pays one commit for them all. The subject
  // and data of each message stored move into the row returned instead of being
  // copied: the caller's thread then neither copies nor frees them. Skipped
  // duplicates, and every message of a failed batch, keep theirs.
  std::vector<base::Result<InsertResult>> InsertBatchesMoved(std::string_view session_id,
                                                             std::span<std::vector<IncomingMessage>* const> batches,
                                                             base::TimePoint now);
  // Marks the session's ids delivered, clears their gaps and raises the watermark.
  // Returns how many rows changed from received to delivered. Shares commits with
  // concurrent inserts and marks as InsertMessages does; a group of marks alone
  // commits without waiting for the disk.
  base::Result<int64_t> MarkDeliveredBatch(std::string_view session_id,
                                           std::span<const int64_t> ids, base::TimePoint now);
  // Several sessions' marks, each as MarkDeliveredBatch makes it, queued together so
  // that one commit takes them all; one result per entry, in order.
  struct MarkRequest {
    std::string_view session;
    std::span<const int64_t> ids;
  };
  std::vector<base::Result<int64_t>> MarkDeliveredBatches(std::span<const MarkRequest> marks, base::TimePoint now);
  base::Result<void> UpdateLastStreamSeq(std::string_view session_id, int64_t seq,
                                         base::TimePoint now);
  // The larger of the recorded last sequence and the largest stored one.
  base::Result<int64_t> LastStreamSeq(std::string_view session_id);
  base::Result<int64_t> MaxStreamSeq(std::string_view session_id);
  base::Result<int64_t> GetDeliveredID(std::string_view session_id);
  // Sessions whose watermark is above 0.
  base::Result<std::map<std::string, int64_t>> DeliveredWatermarks();

  // The session's rows above after_id, ascending; every one when limit <= 0.
  base::Result<std::vector<Message>> ListSince(std::string_view session_id, int64_t after_id,
                                               int limit);
  // Received rows of every session created before cutoff_ms with ids above
  // after_id, ascending; limit <= 0 means 1000.
  base::Result<std::vector<Message>> ListUnackedBefore(int64_t cutoff_ms, int64_t after_id,
                                                       int limit);
  // The same rows as ListUnackedBefore without their texts: the redelivery scan runs
  // every second over every waiting row, and reads a text only when it pushes it.
  base::Result<std::vector<PendingRow>> ListUnackedIDsBefore(int64_t cutoff_ms, int64_t after_id,
                                                             int limit);
  // The rows with these ids that are still received, ascending by id; it stops after
  // the row whose text brings the total to max_bytes or more (0: no bound).
  base::Result<std::vector<Message>> ListReceivedByIDs(std::span<const int64_t> ids, size_t max_bytes = 0);
  // The session's rows newest first.
  base::Result<std::vector<Message>> History(std::string_view session_id, int limit,
                                             int offset);
  // Records the session's own ids in [from_id, to_id] as skipped, each pair once;
  // returns the number newly recorded.
  base::Result<int64_t> RecordGaps(std::string_view session_id, int64_t from_id, int64_t to_id,
                                   base::TimePoint now);

  base::Result<int64_t> IncrementCounter(std::string_view key);
  // Adds a signed amount; the counter never goes below 0.
  base::Result<void> AddCounter(std::string_view key, int64_t amount);
  // 0 for a missing key.
  base::Result<int64_t> GetCounter(std::string_view key);
  // Most recently active session first.
  base::Result<std::vector<SubscriptionSummary>> SubscriptionSummaries();
  base::Result<store::OverallStats> OverallStats();

  // Deletes every message created before cutoff_ms, kDeleteBatchSize rows per
  // transaction so other callers get the connection in between. On a failed batch
  // the earlier batches stay deleted and the error is returned.
  base::Result<int64_t> DeleteMessagesBefore(int64_t cutoff_ms);

 private:
  friend class StoreTestPeer;

  Store(std::unique_ptr<internal::Conn> conn, std::unique_ptr<internal::Conn> reader);

  base::Result<void> ensureStatsReady();
  // These two run with the write connection's lock held.
  base::Result<void> RebuildStatsLocked();
  base::Result<int64_t> GetCounterLocked(std::string_view key);
  base::Result<int64_t> deleteBatch(int64_t cutoff_ms, int n);

  // Declared first, destroyed last: the others use it.
  std::unique_ptr<internal::WriteConn> writer_;
  std::unique_ptr<internal::ReadConn> reader_;
  std::unique_ptr<internal::RecentMarks> recent_marks_;
  std::unique_ptr<internal::GroupCommitter> group_;
  std::unique_ptr<internal::Checkpointer> checkpointer_;  // none without WAL
};

}  // namespace kiv::store
