#include "store/recent_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace kiv::store::internal {
namespace {

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out(static_cast<size_t>(to - from + 1));
  std::iota(out.begin(), out.end(), from);
  return out;
}

// What a mark of `ids` would still have to write.
std::vector<int64_t> Unknown(RecentMarks& r, const std::string& session, std::vector<int64_t> ids) {
  r.DropKnown(session, ids);
  return ids;
}

void Remember(RecentMarks& r, const std::string& session, const std::vector<int64_t>& ids, int64_t up_to) {
  r.Remember(session, ids, up_to, r.Epoch());
}

TEST(RecentMarksTest, KeepsOnlyIdsUpToARowOfTheSession) {
  RecentMarks r;
  Remember(r, "a", {1, 2, 3, 7, 9}, 3);
  // 7 and 9 may be rows stored later: a mark of them must still reach the database.
  EXPECT_EQ(Unknown(r, "a", {1, 2, 3, 4, 7, 9}), (std::vector<int64_t>{4, 7, 9}));
  EXPECT_EQ(Unknown(r, "b", {1, 2}), (std::vector<int64_t>{1, 2}));
  Remember(r, "a", {7}, 0);  // none of them a row of the session
  EXPECT_EQ(Unknown(r, "a", {7}), (std::vector<int64_t>{7}));
}

// A session keeps its newest ids, whichever order its marks came in.
TEST(RecentMarksTest, KeepsTheNewestIdsOfASession) {
  const int64_t n = static_cast<int64_t>(RecentMarks::kPerSession);
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> marks;
    std::vector<int64_t> asked;
    std::vector<int64_t> unknown;
  };
  const Case cases[] = {
      {"ascending", {Range(1, n), Range(n + 1, n + 10)}, {1, 10, 11, n, n + 10}, {1, 10}},
      {"older after newer", {Range(101, n + 100), {1, 2}}, {1, 2, 101, n + 100}, {1, 2}},
      {"repeats are kept once", {Range(1, n), Range(n - 9, n + 1)}, {1, 2, n + 1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentMarks r;
    for (const auto& ids : c.marks) Remember(r, "a", ids, ids.back());
    EXPECT_EQ(Unknown(r, "a", c.asked), c.unknown);
  }
}

TEST(RecentMarksTest, OneSessionTooManyStartsOver) {
  RecentMarks r;
  for (size_t i = 0; i < RecentMarks::kSessions; ++i) Remember(r, "s" + std::to_string(i), {5}, 5);
  EXPECT_TRUE(Unknown(r, "s0", {5}).empty());
  EXPECT_TRUE(Unknown(r, "s" + std::to_string(RecentMarks::kSessions - 1), {5}).empty());
  Remember(r, "new", {5}, 5);
  EXPECT_EQ(Unknown(r, "s0", {5}), (std::vector<int64_t>{5}));
  EXPECT_TRUE(Unknown(r, "new", {5}).empty());
}

// A mark clears recorded gaps: after a gap its ids must be marked again.
TEST(RecentMarksTest, AGapRecordedForgetsTheSessionAndKeepsOutMarksUnderWay) {
  RecentMarks r;
  Remember(r, "a", {1, 2}, 2);
  Remember(r, "b", {1, 2}, 2);
  const uint64_t before = r.Epoch();
  r.GapRecorded("a");
  EXPECT_EQ(Unknown(r, "a", {1, 2}), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(Unknown(r, "b", {1, 2}).empty());
  // A mark that began before the gap may have committed before it, too.
  r.Remember("c", std::vector<int64_t>{3}, 3, before);
  EXPECT_EQ(Unknown(r, "c", {3}), (std::vector<int64_t>{3}));
}

}  // namespace
}  // namespace kiv::store::internal
