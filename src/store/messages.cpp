// The message path: storing fetched batches, delivery marks, per-session
// bookkeeping, and the three message queries.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "store/bookkeeping.h"
#include "store/connections.h"
#include "store/group_commit.h"
#include "store/recent_marks.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kiv::store {

using internal::Conn;
using internal::PendingWrite;
using internal::Query;

namespace {

constexpr char kMessageColumns[] =
    "id, session_id, subject, stream_seq, data, is_json, status, created_at, delivered_at";

// Statement shapes for a chunk of delivery marks. A chunk is padded up to the next
// size here by repeating its last id (harmless inside IN), so at most a handful of
// shapes are ever prepared and each is reused.
constexpr int kChunkShapes[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, Store::kMarkChunkSize};

int ShapeFor(int n) {
  for (int s : kChunkShapes) {
    if (n <= s) return s;
  }
  return Store::kMarkChunkSize;
}

// Rows per insert statement: SQLite spends about as many instructions starting an
// insert (cursors on the table and its four indexes, the AUTOINCREMENT counter) as
// storing a row of 1 KiB, so 25 rows to a statement take about half the processor
// time of one row to a statement (counted with callgrind). A batch goes in by 25s,
// its rest by 5s and then singly, so three statements serve every batch.
constexpr int kInsertShapes[] = {25, 5, 1};
constexpr int kInsertColumns = 7;

int InsertShapeFor(size_t left) {
  for (int s : kInsertShapes) {
    if (left >= static_cast<size_t>(s)) return s;
  }
  return 1;
}

std::string BuildInsertSQL(int rows) {
  // OR FAIL: a statement of many rows that may abort keeps a statement journal, a
  // copy of every page it touches; nothing but the skipped pair can conflict here,
  // and a failed write rolls back its whole transaction anyway.
  std::string sql =
      "INSERT OR FAIL INTO messages(session_id, subject, stream_seq, data, is_json, status, created_at) VALUES ";
  for (int r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += "(" + internal::placeholders(kInsertColumns, r * kInsertColumns + 1) + ")";
  }
  return sql + " ON CONFLICT(session_id, stream_seq) DO NOTHING";
}

const std::string& InsertSQL(int rows) {
  static const std::array<std::string, std::size(kInsertShapes)> kTexts = [] {
    std::array<std::string, std::size(kInsertShapes)> t;
    for (size_t i = 0; i < t.size(); ++i) t[i] = BuildInsertSQL(kInsertShapes[i]);
    return t;
  }();
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (kInsertShapes[i] == rows) return kTexts[i];
  }
  return kTexts.back();
}

// The result of a stored batch, with the texts of its stored rows, moved out of
// `take` when given, else copied.
base::Result<InsertResult> FinishInsert(PendingWrite& me, std::vector<IncomingMessage>* take) {
  // The texts go into the rows only now: the write may redo the batch alone, from
  // the same messages, after another batch of its group failed.
  if (me.inserted->has_value()) {
    std::vector<Message>& rows = (*me.inserted)->messages;
    for (size_t i = 0; i < rows.size() && i < me.inserted_from.size(); ++i) {
      const size_t from = me.inserted_from[i];
      rows[i].session_id = std::string(me.session);
      if (take != nullptr) {
        rows[i].subject = std::move((*take)[from].subject);
        rows[i].data = std::move((*take)[from].data);
      } else {
        rows[i].subject = me.messages[from].subject;
        rows[i].data = me.messages[from].data;
      }
      rows[i].status = std::string(kStatusReceived);
    }
  }
  return std::move(*me.inserted);
}

}  // namespace

base::Result<InsertResult> Store::InsertMessages(std::string_view session_id,
                                                 std::span<const IncomingMessage> messages,
                                                 base::TimePoint now) {
  if (messages.empty()) return InsertResult{};
  PendingWrite me{.session = session_id, .messages = messages, .now = now};
  PendingWrite* const mine[] = {&me};
  group_->Write(mine);
  return FinishInsert(me, nullptr);
}

std::vector<base::Result<InsertResult>> Store::InsertBatchesMoved(
    std::string_view session_id, std::span<std::vector<IncomingMessage>* const> batches, base::TimePoint now) {
  std::vector<PendingWrite> writes;
  writes.reserve(batches.size());  // `mine` points into it
  std::vector<PendingWrite*> mine;
  for (std::vector<IncomingMessage>* b : batches) {
    if (b->empty()) continue;
    writes.push_back(PendingWrite{.session = session_id, .messages = *b, .now = now});
    mine.push_back(&writes.back());
  }
  if (!mine.empty()) group_->Write(mine);
  std::vector<base::Result<InsertResult>> out;
  out.reserve(batches.size());
  size_t w = 0;
  for (std::vector<IncomingMessage>* b : batches) {
    out.push_back(b->empty() ? base::Result<InsertResult>(InsertResult{}) : FinishInsert(writes[w++], b));
  }
  return out;
}

base::Result<int64_t> Store::MarkDeliveredBatch(std::string_view session_id,
                                                std::span<const int64_t> ids,
                                                base::TimePoint now) {
  const MarkRequest one[] = {{session_id, ids}};
  return std::move(MarkDeliveredBatches(one, now).front());
}

std::vector<base::Result<int64_t>> Store::MarkDeliveredBatches(std::span<const MarkRequest> marks,
                                                               base::TimePoint now) {
  const uint64_t epoch = recent_marks_->Epoch();
  std::vector<std::vector<int64_t>> norms(marks.size());
  std::vector<PendingWrite> writes(marks.size());
  std::vector<PendingWrite*> queued;
  for (size_t i = 0; i < marks.size(); ++i) {
    norms[i] = internal::normalizeIDs(marks[i].ids);
    recent_marks_->DropKnown(marks[i].session, norms[i]);
    writes[i] = PendingWrite{.session = marks[i].session, .ids = norms[i], .mark = true, .now = now};
    if (!norms[i].empty()) queued.push_back(&writes[i]);
  }
  if (!queued.empty()) group_->Write(queued);
  std::vector<base::Result<int64_t>> out;
  out.reserve(marks.size());
  for (size_t i = 0; i < marks.size(); ++i) {
    if (norms[i].empty()) {
      out.emplace_back(0);
      continue;
    }
    if (writes[i].marked->has_value()) {
      recent_marks_->Remember(marks[i].session, norms[i], writes[i].marked_up_to, epoch);
    }
    out.push_back(std::move(*writes[i].marked));
  }
  return out;
}

namespace internal {

base::Result<InsertResult> InsertBatchTx(Conn& conn, PendingWrite& p) {
  const std::string_view session_id = p.session;
  InsertResult out;
  const int64_t t = base::ToMillis(p.now);
  int64_t max_seq = 0;
  out.messages.reserve(p.messages.size());
  p.inserted_from.clear();
  p.inserted_from.reserve(p.messages.size());
  auto stored = [&](size_t i, int64_t id) {
    const IncomingMessage& in = p.messages[i];
    // The texts are filled in by FinishInsert after the commit.
    out.messages.push_back(Message{
        .id = id,
        .stream_seq = in.stream_seq,
        .is_json = in.is_json,
        .created_at = t,
        .delivered_at = 0,
    });
    p.inserted_from.push_back(i);
    max_seq = std::max(max_seq, in.stream_seq);
  };

  for (size_t start = 0; start < p.messages.size();) {
    const int rows = InsertShapeFor(p.messages.size() - start);
    // The insert skips a stored (session, stream sequence) pair. RETURNING would
    // name the stored rows but costs about as much CPU again as the insert itself
    // (measured by the store benchmark); sqlite3_changes and sqlite3_last_insert_rowid
    // name them instead, below.
    auto q = conn.Prepare(InsertSQL(rows));
    if (!q) return std::unexpected(q.error());
    for (int r = 0; r < rows; ++r) {
      const IncomingMessage& in = p.messages[start + static_cast<size_t>(r)];
      const int b = r * kInsertColumns;
      q->Bind(b + 1, session_id)
          .Bind(b + 2, in.subject)
          .Bind(b + 3, in.stream_seq)
          .Bind(b + 4, in.data)
          .Bind(b + 5, int64_t{in.is_json ? 1 : 0})
          .Bind(b + 6, kStatusReceived)
          .Bind(b + 7, t);
    }
    if (auto r = q->Run(); !r) return std::unexpected(r.error());
    q->Reset();

    // AUTOINCREMENT gives every stored row an id above all the table held before, in
    // the order of the statement's VALUES; a skipped row may use up an id too. So
    // when all rows were stored their ids run last - rows + 1 .. last, and otherwise
    // the stored rows are the table's `changed` highest ids.
    const int64_t changed = conn.Changes();
    const int64_t last = sqlite3_last_insert_rowid(conn.db());
    if (changed == rows) {
      for (int r = 0; r < rows; ++r) stored(start + static_cast<size_t>(r), last - rows + 1 + r);
    } else if (changed == 0) {
      out.duplicates += rows;
    } else {
      // Some rows were stored before (a redelivery, or the same sequence twice in the
      // batch): a row is one this statement stored when its id is among the new ones
      // and above the one stored for the row before it (a repeat in the batch finds
      // the same id again).
      auto lowest = conn.Prepare("SELECT id FROM messages ORDER BY id DESC LIMIT 1 OFFSET ?1");
      if (!lowest) return std::unexpected(lowest.error());
      lowest->Bind(1, changed - 1);
      auto low_row = lowest->Step();
      if (!low_row) return std::unexpected(low_row.error());
      const int64_t low = *low_row ? lowest->Int(0) : last + 1;
      lowest->Reset();
      auto find = conn.Prepare("SELECT id FROM messages WHERE session_id = ?1 AND stream_seq = ?2");
      if (!find) return std::unexpected(find.error());
      int64_t prev = 0;
      int64_t found = 0;
      for (int r = 0; r < rows; ++r) {
        const size_t i = start + static_cast<size_t>(r);
        find->Bind(1, session_id).Bind(2, p.messages[i].stream_seq);
        auto row = find->Step();
        if (!row) return std::unexpected(row.error());
        const int64_t id = *row ? find->Int(0) : 0;
        find->Reset();
        if (id >= low && id > prev) {
          stored(i, id);
          prev = id;
          ++found;
        } else {
          ++out.duplicates;
        }
      }
      if (found != changed) return std::unexpected(base::Error("stored rows and their ids disagree"));
    }
    start += static_cast<size_t>(rows);
  }

  if (!out.messages.empty()) {
    const auto n = static_cast<int64_t>(out.messages.size());
    if (auto r = bumpSessionInsertTx(conn, session_id, n, t); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = bumpLastSeqTx(conn, session_id, max_seq, t); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

base::Result<int64_t> MarkBatchTx(Conn& conn, PendingWrite& p) {
  const std::string_view session_id = p.session;
  const std::span<const int64_t> norm = p.ids;
  const int64_t t = base::ToMillis(p.now);
  int64_t changed = 0;

  // Skipped ids are rare; most marks find none to clear and skip the statement.
  bool has_gaps = false;
  {
    auto q = conn.Prepare("SELECT EXISTS(SELECT 1 FROM message_gaps WHERE session_id = ?1)");
    if (!q) return std::unexpected(q.error());
    q->Bind(1, session_id);
    auto row = q->Step();
    if (!row) return std::unexpected(row.error());
    has_gaps = *row && q->Int(0) != 0;
    q->Reset();
  }

  for (size_t start = 0; start < norm.size(); start += Store::kMarkChunkSize) {
    const size_t end = std::min(norm.size(), start + Store::kMarkChunkSize);
    const int n = static_cast<int>(end - start);
    const int shape = ShapeFor(n);
    auto id_at = [&](int i) { return norm[start + std::min(i, n - 1)]; };

    // OR FAIL: the new values can break no constraint, and without the default
    // ABORT a statement that changes many rows inside a transaction needs no
    // statement journal, where SQLite copies each page it touches first.
    // The unary + on session_id makes SQLite find each row by its id alone and then
    // check the session; through idx_messages_session every id took a second tree
    // search, about a fifth of a mark's instructions (counted with callgrind).
    auto upd = conn.Prepare(
        "UPDATE OR FAIL messages SET status = 'delivered', delivered_at = ?1 "
        "WHERE +session_id = ?2 AND status != 'delivered' AND id IN (" +
        placeholders(shape, 3) + ")");
    if (!upd) return std::unexpected(upd.error());
    upd->Bind(1, t).Bind(2, session_id);
    for (int i = 0; i < shape; ++i) upd->Bind(3 + i, id_at(i));
    if (auto r = upd->Run(); !r) return std::unexpected(r.error());
    changed += conn.Changes();

    if (!has_gaps) continue;
    auto gaps = conn.Prepare("DELETE FROM message_gaps WHERE session_id = ?1 AND message_id IN (" +
                             placeholders(shape, 2) + ")");
    if (!gaps) return std::unexpected(gaps.error());
    gaps->Bind(1, session_id);
    for (int i = 0; i < shape; ++i) gaps->Bind(2 + i, id_at(i));
    if (auto r = gaps->Run(); !r) return std::unexpected(r.error());
    if (const int64_t cleared = conn.Changes(); cleared > 0) {
      if (auto r = addCounterTx(conn, kCounterLostMessages, -cleared); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  // The watermark moves to the largest of the ids that are this session's, delivered
  // now or before. The ids are sorted: probing from the top, the first one found is
  // it, usually at the first probe.
  int64_t max_id = 0;
  {
    auto q = conn.Prepare("SELECT 1 FROM messages WHERE id = ?1 AND session_id = ?2");
    if (!q) return std::unexpected(q.error());
    for (auto it = norm.rbegin(); it != norm.rend(); ++it) {
      q->Reset();
      q->Bind(1, *it).Bind(2, session_id);
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        max_id = *it;
        break;
      }
    }
    q->Reset();
  }

  if (auto r = bumpSessionDeliveredTx(conn, session_id, changed); !r) {
    return std::unexpected(r.error());
  }
  p.marked_up_to = max_id;
  if (max_id > 0) {
    if (auto r = updateDeliveredIDTx(conn, session_id, max_id, t); !r) {
      return std::unexpected(r.error());
    }
  }
  return changed;
}

}  // namespace internal

base::Result<void> Store::UpdateLastStreamSeq(std::string_view session_id, int64_t seq,
                                              base::TimePoint now) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  return internal::bumpLastSeqTx(**c, session_id, seq, base::ToMillis(now));
}

base::Result<int64_t> Store::MaxStreamSeq(std::string_view session_id) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare("SELECT COALESCE(MAX(stream_seq), 0) FROM messages WHERE session_id = ?1");
  if (!q) return std::unexpected(q.error());
  auto row = q->Bind(1, session_id).Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

base::Result<int64_t> Store::LastStreamSeq(std::string_view session_id) {
  std::lock_guard lock(writer_->Mutex());
  auto c = writer_->Get();
  if (!c) return std::unexpected(c.error());
  auto q = (*c)->Prepare(
      "SELECT MAX(COALESCE((SELECT last_seq FROM sessions WHERE session_id = ?1), 0), "
      "COALESCE((SELECT MAX(stream_seq) FROM messages WHERE session_id = ?1), 0))");
  if (!q) return std::unexpected(q.error());
  auto row = q->Bind(1, session_id).Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q->Int(0) : 0;
}

base::Result<int64_t> Store::GetDeliveredID(std::string_view session_id) {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<int64_t> {
    auto q = c.Prepare("SELECT delivered_id FROM sessions WHERE session_id = ?1");
    if (!q) return std::unexpected(q.error());
    auto row = q->Bind(1, session_id).Step();
    if (!row) return std::unexpected(row.error());
    return *row ? q->Int(0) : 0;
  });
}

base::Result<std::map<std::string, int64_t>> Store::DeliveredWatermarks() {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::map<std::string, int64_t>> {
    auto q = c.Prepare("SELECT session_id, delivered_id FROM sessions WHERE delivered_id > 0");
    if (!q) return std::unexpected(q.error());
    std::map<std::string, int64_t> out;
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.emplace(q->Text(0), q->Int(1));
    }
  });
}

base::Result<std::vector<Message>> Store::ListSince(std::string_view session_id,
                                                    int64_t after_id, int limit) {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::vector<Message>> {
    static const std::string kSQL = std::string("SELECT ") + kMessageColumns +
                                   " FROM messages WHERE session_id = ?1 AND id > ?2 "
                                   "ORDER BY id ASC LIMIT ?3";
    auto q = c.Prepare(kSQL);
    if (!q) return std::unexpected(q.error());
    // A negative LIMIT is no limit in SQLite.
    q->Bind(1, session_id).Bind(2, after_id).Bind(3, int64_t{limit > 0 ? limit : -1});
    return internal::scanMessages(*q);
  });
}

base::Result<std::vector<Message>> Store::ListUnackedBefore(int64_t cutoff_ms, int64_t after_id,
                                                            int limit) {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::vector<Message>> {
    // Without the hint the planner prefers walking the primary key from after_id,
    // which visits every delivered row; the partial index holds only received ones.
    // The status literal must stay in the text for the partial index to apply.
    static const std::string kSQL = std::string("SELECT ") + kMessageColumns +
                                   " FROM messages INDEXED BY idx_messages_pending "
                                   "WHERE status = 'received' AND created_at < ?1 AND id > ?2 "
                                   "ORDER BY id ASC LIMIT ?3";
    auto q = c.Prepare(kSQL);
    if (!q) return std::unexpected(q.error());
    q->Bind(1, cutoff_ms).Bind(2, after_id).Bind(3, int64_t{limit > 0 ? limit : 1000});
    return internal::scanMessages(*q);
  });
}

base::Result<std::vector<PendingRow>> Store::ListUnackedIDsBefore(int64_t cutoff_ms, int64_t after_id,
                                                                 int limit) {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::vector<PendingRow>> {
    // created_at comes from the index and session_id precedes the text in the row, so
    // no row's text (nor its overflow pages) is read.
    auto q = c.Prepare(
        "SELECT id, session_id, created_at FROM messages INDEXED BY idx_messages_pending "
        "WHERE status = 'received' AND created_at < ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3");
    if (!q) return std::unexpected(q.error());
    q->Bind(1, cutoff_ms).Bind(2, after_id).Bind(3, int64_t{limit > 0 ? limit : 1000});
    std::vector<PendingRow> out;
    for (;;) {
      auto row = q->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(PendingRow{q->Int(0), q->Text(1), q->Int(2)});
    }
  });
}

base::Result<std::vector<Message>> Store::ListReceivedByIDs(std::span<const int64_t> ids, size_t max_bytes) {
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::vector<Message>> {
    static const std::string kSQL =
        std::string("SELECT ") + kMessageColumns + " FROM messages WHERE id = ?1 AND status = 'received'";
    auto q = c.Prepare(kSQL);
    if (!q) return std::unexpected(q.error());
    std::vector<Message> out;
    size_t bytes = 0;
    for (int64_t id : sorted) {
      if (max_bytes > 0 && bytes >= max_bytes) break;
      q->Reset();
      auto rows = internal::scanMessages(q->Bind(1, id));
      if (!rows) return std::unexpected(rows.error());
      for (auto& m : *rows) {
        bytes += m.data.size();
        out.push_back(std::move(m));
      }
    }
    return out;
  });
}

base::Result<std::vector<Message>> Store::History(std::string_view session_id, int limit,
                                                  int offset) {
  return reader_->Run(*writer_, [&](Conn& c) -> base::Result<std::vector<Message>> {
    static const std::string kSQL = std::string("SELECT ") + kMessageColumns +
                                   " FROM messages WHERE session_id = ?1 "
                                   "ORDER BY id DESC LIMIT ?2 OFFSET ?3";
    auto q = c.Prepare(kSQL);
    if (!q) return std::unexpected(q.error());
    q->Bind(1, session_id).Bind(2, int64_t{limit}).Bind(3, int64_t{offset});
    return internal::scanMessages(*q);
  });
}

}  // namespace kiv::store
