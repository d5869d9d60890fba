// Gaps, counters, statistics, their JSON forms, and retention deletes.
#include <algorithm>
#include <map>

#include "store/bookkeeping.h"
#include "store/connections.h"
#include "store/recent_marks.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kiv::store {

using internal::Conn;
using internal::Query;
using internal::Tx;

// Turns the ids from from_id to to_id, both included, into gaps, but only those that are rows of
// this session. Gaps already on record are ignored by the primary key and not counted again: for 5
// to 8 with rows 5, 6 and 8, and 6 already a gap, two are added, the lost counter rises by 2 and 2
// is returned.
base::Result<int64_t> Store::RecordGaps(std::string_view session_id, int64_t from_id,
                                        int64_t to_id, base::TimePoint now) {
  // Row ids start at 1; an inverted or non-positive range is answered with zero, not an error.
  if (from_id <= 0 || to_id < from_id) return 0;
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  Conn& conn = **c;
  // Declared after the lock, so on an early return the rollback runs while the lock is still held.
  auto tx = Tx::Begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto q = conn.Prepare(
      "INSERT OR IGNORE INTO message_gaps(session_id, message_id, created_at) "
      "SELECT ?1, id, ?2 FROM messages WHERE session_id = ?1 AND id BETWEEN ?3 AND ?4");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, session_id).Bind(2, base::ToMillis(now)).Bind(3, from_id).Bind(4, to_id);
  if (auto r = q->Run(); !r) return std::unexpected(r.error());
  // Read right after the insert, because the next write on this connection replaces the number.
  const int64_t added = conn.Changes();
  if (added > 0) {
    if (auto r = internal::addCounterTx(conn, kCounterLostMessages, added); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  // Only after the commit, since a rolled-back gap leaves the remembered ids valid, and still
  // under the writer's lock.
  if (added > 0) {
    // The next mark of these ids must clear them.
    recent_marks_->GapRecorded(session_id);
  }
  return added;
}

// Creates a missing counter at 1, otherwise adds 1, and gets the new value from the same
// statement, so no second read is needed.
base::Result<int64_t> Store::IncrementCounter(std::string_view key) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare(
      "INSERT INTO stats(key, value) VALUES(?1, 1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + 1 RETURNING value");
  if (!q) return std::unexpected(q.error());
  auto row = q->Bind(1, key).Step();
  if (!row) return std::unexpected(row.error());
  const int64_t value = *row ? q->Int(0) : 0;
  // Step stopped on the returned row. Running to the end completes the statement and with it its
  // implicit commit, whose failure is reported in place of the value. The value is copied out
  // first because the row is gone afterwards.
  if (auto r = q->Run(); !r) return std::unexpected(r.error());
  return value;
}

base::Result<void> Store::AddCounter(std::string_view key, int64_t amount) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  return internal::addCounterTx(**c, key, amount);
}

base::Result<int64_t> Store::GetCounter(std::string_view key) {
  std::lock_guard lock(writer_->Mutex());
  return GetCounterLocked(key);
}

// The caller holds the writer's lock. This lets OverallStats read several counters under a single
// lock; a key with no row reads as 0.
base::Result<int64_t> Store::GetCounterLocked(std::string_view key) {
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare("SELECT value FROM stats WHERE key = ?1");
  if (!q) return std::unexpected(q.error());
  auto row = q->Bind(1, key).Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

base::Result<std::vector<SubscriptionSummary>> Store::SubscriptionSummaries() {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  // MAX with two arguments is the larger of them, so a total of 3 with 5 delivered shows 0
  // pending, not -2. The session id breaks ties in last_at and keeps the order stable.
  auto q = (*c)->Prepare(
      "SELECT session_id, total, delivered, MAX(0, total - delivered), first_at, last_at "
      "FROM session_stats ORDER BY last_at DESC, session_id ASC");
  if (!q) return std::unexpected(q.error());
  std::vector<SubscriptionSummary> out;
  for (;;) {
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // The table has no column for `active`, so it is false in every summary returned here.
    out.push_back(SubscriptionSummary{
        .session_id = q->Text(0),
        .total = q->Int(1),
        .delivered = q->Int(2),
        .pending = q->Int(3),
        .first_at = q->Int(4),
        .last_at = q->Int(5),
        .active = false,
    });
  }
}

// Holds the lock across all the reads, so the writing methods here cannot change one counter
// between two of them. The message figures come from the counters and not from a scan of the
// messages.
base::Result<store::OverallStats> Store::OverallStats() {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  store::OverallStats out;
  {
    auto q = (*c)->Prepare("SELECT COUNT(*) FROM session_stats");
    if (!q) return std::unexpected(q.error());
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    out.subscriptions = *row ? q->Int(0) : 0;
  }
  std::pair<std::string_view, int64_t*> reads[] = {
      {kCounterTotalMessages, &out.total_messages},
      {kCounterDeliveredMessages, &out.delivered},
      {kCounterDuplicateMessages, &out.duplicates},
      {kCounterLostMessages, &out.lost_messages},
  };
  for (auto& [key, dst] : reads) {
    auto v = GetCounterLocked(key);
    if (!v) return std::unexpected(v.error());
    *dst = *v;
  }
  // Derived, not stored: 10 messages with 7 delivered give 3. The clamp keeps a delivered count
  // above the total from showing as negative.
  out.pending = std::max<int64_t>(0, out.total_messages - out.delivered);
  return out;
}

// Repeats batches until one comes back short. If the batch size were 500, 1200 old rows would go
// as 500, 500 and 200, while exactly 1000 would need a third, empty batch. After an error the
// earlier batches stay deleted, though their count is not returned. Rows created exactly at the
// cutoff are kept.
base::Result<int64_t> Store::DeleteMessagesBefore(int64_t cutoff_ms) {
  int64_t total = 0;
  for (;;) {
    auto n = deleteBatch(cutoff_ms, kDeleteBatchSize);
    if (!n) return std::unexpected(n.error());
    total += *n;
    if (*n < kDeleteBatchSize) return total;
  }
}

// One transaction: the first n old rows in id order, their statistics lowered with
// them. The lock is taken per batch so the message path can run in between.
base::Result<int64_t> Store::deleteBatch(int64_t cutoff_ms, int n) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  Conn& conn = **c;
  auto tx = Tx::Begin(conn);
  if (!tx) return std::unexpected(tx.error());

  // The largest id of this batch. With old ids 3, 4, 9, 12 and n = 3 it is 9. A newer row with id
  // 7 also lies below it, which is why the statements that follow test created_at as well. MAX
  // over no rows still yields one row holding NULL, hence the IsNull test.
  int64_t last_id = 0;
  {
    // The hint keeps the age condition on idx_messages_created; left alone the
    // planner walks the whole table in id order when nothing is old.
    auto q = conn.Prepare(
        "SELECT MAX(id) FROM (SELECT id FROM messages INDEXED BY idx_messages_created "
        "WHERE created_at < ?1 ORDER BY id ASC LIMIT ?2)");
    if (!q) return std::unexpected(q.error());
    auto row = q->Bind(1, cutoff_ms).Bind(2, int64_t{n}).Step();
    if (!row) return std::unexpected(row.error());
    if (!*row || q->IsNull(0)) return 0;  // nothing old left; the transaction rolls back
    last_id = q->Int(0);
  }

  struct Delta {
    int64_t removed = 0;
    int64_t delivered = 0;
  };
  // Gathered before the delete, while the rows can still be counted. A session losing three rows,
  // two of them delivered, gets {3, 2}.
  std::map<std::string, Delta> deltas;
  {
    auto q = conn.Prepare(
        "SELECT session_id, COUNT(*), "
        "COALESCE(SUM(CASE WHEN status = 'delivered' THEN 1 ELSE 0 END), 0) "
        "FROM messages INDEXED BY idx_messages_created "
        "WHERE id <= ?1 AND created_at < ?2 GROUP BY session_id");
    if (!q) return std::unexpected(q.error());
    q->Bind(1, last_id).Bind(2, cutoff_ms);
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      deltas[q->Text(0)] = Delta{q->Int(1), q->Int(2)};
    }
  }

  // Must keep the same condition as the count above; otherwise the statistics would drop by a
  // different number than the rows.
  auto del = conn.Prepare("DELETE FROM messages WHERE id <= ?1 AND created_at < ?2");
  if (!del) return std::unexpected(del.error());
  if (auto r = del->Bind(1, last_id).Bind(2, cutoff_ms).Run(); !r) {
    return std::unexpected(r.error());
  }
  // Taken before the statistics are updated, as those writes would overwrite the connection's
  // change count.
  const int64_t deleted = conn.Changes();

  // Sums the sessions' delivered rows for the global counter: {3, 2} and {1, 0} lower the total by
  // 4 and the delivered count by 2. The duplicate and lost counters are not lowered here.
  int64_t delivered = 0;
  for (const auto& [session_id, d] : deltas) {
    if (auto r = internal::shrinkSessionStatsTx(conn, session_id, d.removed, d.delivered); !r) {
      return std::unexpected(r.error());
    }
    delivered += d.delivered;
  }
  if (deleted > 0) {
    if (auto r = internal::addCounterTx(conn, kCounterTotalMessages, -deleted); !r) {
      return std::unexpected(r.error());
    }
  }
  if (delivered > 0) {
    if (auto r = internal::addCounterTx(conn, kCounterDeliveredMessages, -delivered); !r) {
      return std::unexpected(r.error());
    }
  }
  // Rows, session statistics and counters change together; a failure in any step above rolls all
  // of them back.
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return deleted;
}

// `data` is written as a JSON string even when is_json is set, so a reader has to parse it a
// second time to get at the payload's structure.
void WriteJSON(base::json::Writer& w, const Message& m) {
  w.BeginObject()
      .Key("id").Int(m.id)
      .Key("sessionId").String(m.session_id)
      .Key("subject").String(m.subject)
      .Key("streamSeq").Int(m.stream_seq)
      .Key("data").String(m.data)
      .Key("isJson").Bool(m.is_json)
      .Key("status").String(m.status)
      .Key("createdAt").Int(m.created_at)
      .Key("deliveredAt").Int(m.delivered_at)
      .EndObject();
}

// Writes the members without braces, so the caller must have an object open and can add members of
// its own to it.
void WriteJSONMembers(base::json::Writer& w, const SubscriptionSummary& s) {
  w.Key("sessionId").String(s.session_id)
      .Key("total").Int(s.total)
      .Key("delivered").Int(s.delivered)
      .Key("pending").Int(s.pending)
      .Key("firstAt").Int(s.first_at)
      .Key("lastAt").Int(s.last_at)
      .Key("active").Bool(s.active);
}

void WriteJSON(base::json::Writer& w, const SubscriptionSummary& s) {
  w.BeginObject();
  WriteJSONMembers(w, s);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const OverallStats& s) {
  w.BeginObject()
      .Key("subscriptions").Int(s.subscriptions)
      .Key("totalMessages").Int(s.total_messages)
      .Key("delivered").Int(s.delivered)
      .Key("pending").Int(s.pending)
      .Key("duplicates").Int(s.duplicates)
      .Key("lostMessages").Int(s.lost_messages)
      .EndObject();
}

namespace {
// The type of `v` picks the WriteJSON overload, which keeps the text forms below identical to what
// is written into a larger document.
template <typename T>
std::string JSONText(const T& v) {
  std::string out;
  base::json::Writer w(out);
  WriteJSON(w, v);
  return out;
}
}  // namespace

std::string ToJSON(const Message& m) { return JSONText(m); }
std::string ToJSON(const SubscriptionSummary& s) { return JSONText(s); }
std::string ToJSON(const OverallStats& s) { return JSONText(s); }

}  // namespace kiv::store
