/*
 * Filters delivery marks through a sorted id list held per session. A caller reads the epoch,
 * drops the ids already listed, commits the rest and hands them back with that epoch. Any gap
 * counted in between turns the hand-back into a no-op, so a list never hides an id whose gap is
 * still open. Forgetting ids is harmless, as they just reach the database again.
 */
#include "store/recent_marks.h"

#include <algorithm>

namespace kiv::store::internal {

uint64_t RecentMarks::Epoch() {
  std::lock_guard lock(mu_);
  return gaps_recorded_;
}

void RecentMarks::DropKnown(std::string_view session_id, std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(session_id);
  if (it == marks_.end()) return;
  const std::vector<int64_t>& seen = it->second;
  std::erase_if(ids, [&](int64_t id) { return std::binary_search(seen.begin(), seen.end(), id); });
}

void RecentMarks::Remember(std::string_view session_id, std::span<const int64_t> ids, int64_t up_to,
                           uint64_t epoch) {
  // `ids` ascend; those above up_to may belong to rows not stored yet.
  const auto end = std::upper_bound(ids.begin(), ids.end(), up_to);
  // With ids 3, 5, 9 and up_to 5, `end` points at 9. Returning when nothing qualifies also keeps
  // seen[old] below in range.
  if (end == ids.begin()) return;
  std::lock_guard lock(mu_);
  // The count spans all sessions, so another session's gap discards this list too; that costs one
  // redundant mark.
  if (gaps_recorded_ != epoch) return;
  auto it = marks_.find(session_id);
  if (it == marks_.end()) {
    if (marks_.size() >= kSessions) marks_.clear();
    it = marks_.emplace(std::string(session_id), std::vector<int64_t>{}).first;
  }
  std::vector<int64_t>& seen = it->second;
  const size_t old = seen.size();
  seen.insert(seen.end(), ids.begin(), end);
  // Pages acknowledge in id order, so the new ids mostly come after the old ones.
  if (old > 0 && seen[old - 1] >= seen[old]) {
    // Both halves are already ascending, as the merge needs: 4, 7 joined with 6, 7, 9 gives 4, 6,
    // 7, 7, 9, and unique drops the second 7.
    std::inplace_merge(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(old), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  }
  if (seen.size() > kPerSession) {
    seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kPerSession));
  }
}

void RecentMarks::GapRecorded(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // Counted even when the session has no list, because a mark in flight may be about to create
  // one.
  ++gaps_recorded_;
  if (auto it = marks_.find(session_id); it != marks_.end()) marks_.erase(it);
}

}  // namespace kiv::store::internal
