#include "natsclient/redelivery.h"

#include <map>
#include <optional>
#include <unordered_set>

namespace kiv::natsclient::internal {

namespace {

constexpr int kScanRows = 1000;
constexpr auto kAboveWatermarkGrace = std::chrono::seconds(60);
// A group read for one session in one scan stays within this many bytes of text.
constexpr size_t kRepushBytes = size_t{8} << 20;

}  // namespace

void Redelivery::SetOnlineSessions(OnlineFn f) {
  std::lock_guard lock(online_mu_);
  online_ = std::move(f);
}

int64_t Redelivery::Cursor() const {
  std::lock_guard lock(redeliver_mu_);
  return redeliver_cursor_;
}

size_t Redelivery::BackoffStates() const {
  std::lock_guard lock(redeliver_mu_);
  return redeliver_at_.size();
}

void Redelivery::redeliver(std::chrono::milliseconds page_ack_wait) {
  // Rows of a session without an open page wait for the replay its next page gets;
  // with no page open anywhere there is nothing to scan for.
  OnlineFn online_cb;
  {
    std::lock_guard lock(online_mu_);
    online_cb = online_;
  }
  std::optional<std::unordered_set<std::string>> online;
  if (online_cb) {
    auto list = online_cb();
    if (list.empty()) return;
    online.emplace(list.begin(), list.end());
  }

  const base::TimePoint now = parts_.clock->Now();
  const int64_t cutoff = base::ToMillis(now - page_ack_wait);
  int64_t cursor;
  {
    std::lock_guard lock(redeliver_mu_);
    cursor = redeliver_cursor_;
  }
  // Ids and times only: a text is read when its row is due for a page.
  auto rows = parts_.store->ListUnackedIDsBefore(cutoff, cursor, kScanRows);
  if (!rows) {
    parts_.logger->Warn("重推扫描失败", {{"error", rows.error()}});
    return;
  }
  auto marks = parts_.store->DeliveredWatermarks();
  if (!marks) {
    parts_.logger->Warn("读取重放水位失败", {{"error", marks.error()}});
    return;
  }

  const base::TimePoint now2 = parts_.clock->Now();
  std::map<std::string, std::vector<int64_t>> due;
  {
    std::lock_guard lock(redeliver_mu_);
    std::unordered_set<int64_t> seen;
    for (const auto& row : *rows) {
      seen.insert(row.id);
      if (online && !online->contains(row.session_id)) continue;
      auto st = redeliver_at_.find(row.id);
      if (st != redeliver_at_.end() && now2 < st->second.next) continue;
      auto wm = marks->find(row.session_id);
      int64_t watermark = wm == marks->end() ? 0 : wm->second;
      // Newer than anything the session's pages acknowledged: it may still be on its way.
      if (row.id > watermark && now2 - base::FromMillis(row.created_at) < kAboveWatermarkGrace) continue;
      due[row.session_id].push_back(row.id);
    }
    if (static_cast<int>(rows->size()) == kScanRows) {
      redeliver_cursor_ = rows->back().id;
    } else {
      redeliver_cursor_ = 0;
      std::erase_if(redeliver_at_, [&](const auto& kv) { return !seen.contains(kv.first); });
    }
  }

  for (const auto& [session, ids] : due) {
    if (!parts_.subscribed(session)) {
      parts_.logger->Debug("跳过重推（本代理无该会话订阅）", {{"session", session}, {"count", ids.size()}});
      continue;
    }
    // A row a page acknowledged since the scan is no longer read. The rest of a large
    // backlog is due again at the next tick: a page that far behind is better served
    // by its replay than by all of it in memory at once.
    auto group = parts_.store->ListReceivedByIDs(ids, kRepushBytes);
    if (!group) {
      parts_.logger->Warn("重推扫描失败", {{"error", group.error()}});
      continue;
    }
    if (group->empty()) continue;
    parts_.logger->Debug("ack 超时，重推消息", {{"session", session}, {"count", group->size()}});
    parts_.handoff->Deliver(session, *group, internal::Handoff::Single::kOnMessages);
    markRedelivered(*group, now2);
  }
}

void Redelivery::markRedelivered(const std::vector<store::Message>& rows, base::TimePoint t) {
  std::lock_guard lock(redeliver_mu_);
  for (const auto& row : rows) {
    redeliverState& st = redeliver_at_[row.id];
    st.count += 1;
    st.next = t + std::chrono::seconds(int64_t{1} << std::min(st.count, 5));
  }
}

}  // namespace kiv::natsclient::internal
