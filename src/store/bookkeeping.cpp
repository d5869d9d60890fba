/*
 * Keeps the store's counters, per-session statistics and delivery positions in step with its
 * message rows, and holds small helpers for building and reading queries. The bump functions for
 * inserted and delivered rows change the session's statistics first and then the overall counter
 * through addCounterTx. No transaction is opened here, so after an error the caller has to roll
 * back to undo writes already made. Positions rise through MAX in the SQL, so a repeated or late
 * update cannot move them back.
 */
#include "store/bookkeeping.h"

#include <algorithm>
#include <unordered_set>

namespace kiv::store::internal {

base::Result<void> addCounterTx(Conn& c, std::string_view key, int64_t amount) {
  // Both branches clamp: -3 on a new key stores 0, and -8 on a stored 5 also gives 0.
  auto q = c.Prepare(
      "INSERT INTO stats(key, value) VALUES(?1, MAX(0, ?2)) "
      "ON CONFLICT(key) DO UPDATE SET value = MAX(0, value + ?2)");
  if (!q) return std::unexpected(q.error());
  return q->Bind(1, key).Bind(2, amount).Run();
}

base::Result<void> bumpSessionInsertTx(Conn& c, std::string_view session_id, int64_t n,
                                       int64_t t_ms) {
  if (n <= 0) return {};
  // A stored first_at of 0 counts as unset; otherwise MIN and MAX widen the span, so rows may
  // arrive out of order: 100 to 200 with a new 50 becomes 50 to 200.
  auto q = c.Prepare(
      "INSERT INTO session_stats(session_id, total, delivered, first_at, last_at) "
      "VALUES(?1, ?2, 0, ?3, ?3) "
      "ON CONFLICT(session_id) DO UPDATE SET total = total + excluded.total, "
      "first_at = CASE WHEN first_at = 0 THEN excluded.first_at "
      "ELSE MIN(first_at, excluded.first_at) END, "
      "last_at = MAX(last_at, excluded.last_at)");
  if (!q) return std::unexpected(q.error());
  if (auto r = q->Bind(1, session_id).Bind(2, n).Bind(3, t_ms).Run(); !r) return r;
  return addCounterTx(c, kCounterTotalMessages, n);
}

base::Result<void> bumpSessionDeliveredTx(Conn& c, std::string_view session_id, int64_t n) {
  if (n <= 0) return {};
  // An update alone: a session without a statistics row does not gain one.
  auto q = c.Prepare("UPDATE session_stats SET delivered = delivered + ?1 WHERE session_id = ?2");
  if (!q) return std::unexpected(q.error());
  if (auto r = q->Bind(1, n).Bind(2, session_id).Run(); !r) return r;
  return addCounterTx(c, kCounterDeliveredMessages, n);
}

base::Result<void> updateDeliveredIDTx(Conn& c, std::string_view session_id, int64_t id,
                                       int64_t now_ms) {
  // updated_at is overwritten even when the watermark stays: 7 remains 7 after a late 5.
  auto q = c.Prepare(
      "INSERT INTO sessions(session_id, delivered_id, updated_at) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(session_id) DO UPDATE SET "
      "delivered_id = MAX(delivered_id, excluded.delivered_id), "
      "updated_at = excluded.updated_at");
  if (!q) return std::unexpected(q.error());
  return q->Bind(1, session_id).Bind(2, id).Bind(3, now_ms).Run();
}

base::Result<void> bumpLastSeqTx(Conn& c, std::string_view session_id, int64_t seq,
                                 int64_t t_ms) {
  if (seq <= 0) return {};
  // A new row starts with delivered_id 0, so recording a sequence marks nothing as delivered; an
  // existing watermark is not touched.
  auto q = c.Prepare(
      "INSERT INTO sessions(session_id, delivered_id, last_seq, updated_at) "
      "VALUES(?1, 0, ?2, ?3) "
      "ON CONFLICT(session_id) DO UPDATE SET last_seq = MAX(last_seq, excluded.last_seq), "
      "updated_at = excluded.updated_at");
  if (!q) return std::unexpected(q.error());
  return q->Bind(1, session_id).Bind(2, seq).Bind(3, t_ms).Run();
}

base::Result<void> shrinkSessionStatsTx(Conn& c, std::string_view session_id, int64_t removed,
                                        int64_t delivered) {
  auto q = c.Prepare(
      "UPDATE session_stats SET total = MAX(0, total - ?2), "
      "delivered = MAX(0, delivered - ?3) WHERE session_id = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto r = q->Bind(1, session_id).Bind(2, removed).Bind(3, delivered).Run(); !r) return r;
  // Runs after the update, so a session whose total has reached 0 loses its statistics row. The
  // overall counters are not reduced here.
  auto d = c.Prepare("DELETE FROM session_stats WHERE session_id = ?1 AND total <= 0");
  if (!d) return std::unexpected(d.error());
  return d->Bind(1, session_id).Run();
}

base::Result<std::vector<Message>> scanMessages(Query& q) {
  std::vector<Message> out;
  for (;;) {
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    Message& m = out.emplace_back();
    // The indexes follow the query's column order, so the SELECT must list its columns the same
    // way.
    m.id = q.Int(0);
    m.session_id = q.Text(1);
    m.subject = q.Text(2);
    m.stream_seq = q.Int(3);
    m.data = q.Text(4);
    m.is_json = q.Int(5) != 0;
    m.status = q.Text(6);
    m.created_at = q.Int(7);
    m.delivered_at = q.Int(8);
  }
}

std::vector<int64_t> normalizeIDs(std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  out.reserve(ids.size());
  std::unordered_set<int64_t> seen;
  seen.reserve(ids.size());
  for (int64_t id : ids) {
    // insert reports false for a repeat: {5, 0, 3, 5} ends up as {3, 5} after the sort.
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Numbering from first leaves the lower parameters for the caller's other values. An n of zero or
// less gives an empty string.
std::string placeholders(int n, int first) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
    out += std::to_string(first + i);
  }
  return out;
}

}  // namespace kiv::store::internal
