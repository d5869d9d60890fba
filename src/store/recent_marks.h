// The ids of the delivery marks that committed lately, per session, so that a mark
// of ids already delivered skips the write connection. Private to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::store::internal {

// Every page of a session acknowledges every id, so all but the first mark of an id
// change nothing. An id stays delivered once marked (nothing sets a row back to
// received) and ids are never reused, so a mark may leave out the ids this names.
// Only ids up to a row of the session are kept: a larger one may still be stored
// later. A recorded gap makes the next mark of its ids clear it, so recording one
// forgets the session's ids.
//
// `mu_` guards the lists and the count of recorded gaps. It is taken alone or under
// the write connection's lock (RecordGaps), never the other way round, and nothing
// else is taken under it.
class RecentMarks {
 public:
  // The newest ids kept per session, and the sessions kept: one more session
  // starts the cache over.
  static constexpr size_t kPerSession = 4096;
  static constexpr size_t kSessions = 256;

  // Taken before a mark begins and handed to Remember after its commit: a gap
  // recorded in between may name the mark's ids again.
  uint64_t Epoch();
  // Removes from `ids` (ascending) those a committed mark of the session named.
  void DropKnown(std::string_view session_id, std::vector<int64_t>& ids);
  // Records the committed mark's `ids` (ascending, distinct) up to `up_to`, the
  // largest that is a row of the session; nothing when a gap was recorded since
  // `epoch`.
  void Remember(std::string_view session_id, std::span<const int64_t> ids, int64_t up_to, uint64_t epoch);
  // A gap of the session was recorded: its next marks must reach the database.
  void GapRecorded(std::string_view session_id);

 private:
  std::mutex mu_;
  // Ascending, the newest kPerSession of each session.
  std::map<std::string, std::vector<int64_t>, std::less<>> marks_;
  uint64_t gaps_recorded_ = 0;
};

}  // namespace kiv::store::internal
