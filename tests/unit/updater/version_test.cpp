/*
 * Pins how two version strings are ordered, which pairs cannot be compared at all, and how one
 * string is split into its parts. Both tests call the version functions directly and share no
 * state.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace kiv::updater {
namespace {

// The order is the sign of a against b. Rows that are not comparable expect 0, so a caller has to
// look at comparable before reading 0 as "equal".
struct OrderCase {
  const char* a;
  const char* b;
  int order;
  bool comparable;
};

TEST(VersionOrder, Table) {
  const OrderCase cases[] = {
      {"v1.0.18", "1.0.18", 0, true},
      {"1.0.19-beta.2", "1.0.19", -1, true},
      {"1.0.19", "1.0.19-beta.2", 1, true},
      {"1.0.19-beta.10", "1.0.19-beta.9", 1, true},
      {"1.0.19-rc1", "1.0.19-beta", 1, true},
      {"1.0.19+42", "1.0.19", 0, true},
      {"1.0.x", "1.0.0", 0, false},
      {"1.2", "1.2.0.0", 0, true},
      {"", "1.0", 0, false},
      {"2147483648", "1", 0, false},
      {"2147483647", "1", 1, true},
      {"vV1.2", "1.2", 0, true},
      {"Vv1.2", "1.2", 0, false},
      {" 1.0.19 ", "1.0.18", 1, true},
      {"01.002", "1.2", 0, true},
      {"1.0.19", "1.0.20", -1, true},
      {"1.10", "1.9", 1, true},
      {"1..2", "1.2", 0, false},
      {"-beta", "1.0", 0, false},
      {"v", "1.0", 0, false},
      {"1.0-beta.1", "1.0-beta", 1, true},       // the longer list ranks higher
      {"1.0-1", "1.0-alpha", -1, true},          // numbers below words
      {"1.0_rc_2", "1.0-rc.2", 0, true},         // "_" and "-" separate like "."
      {"1.0-beta..2", "1.0-beta.2", 0, true},    // empty identifiers dropped
      {"1.0-alpha", "1.0-beta", -1, true},
      {"1.0.0-99999999999999999999", "1.0.0-9", 1, true},
      {"latest", "1.0.18", 0, false},
  };
  for (const auto& c : cases) {
    auto got = compareVersions(c.a, c.b);
    EXPECT_EQ(got.comparable, c.comparable) << c.a << " vs " << c.b;
    EXPECT_EQ(got.order, c.order) << c.a << " vs " << c.b;
  }
}

// The prerelease part is split at ".", "-" and "_" alike, so "rc.1-x_y" gives four identifiers,
// and "+build.7" leaves no trace in either list.
TEST(VersionOrder, ParseDropsMetadataAndSplitsPrerelease) {
  ParsedVersion v;
  ASSERT_TRUE(parseVersion("v1.2.3-rc.1-x_y+build.7", v));
  EXPECT_EQ(v.numbers, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "1", "x", "y"}));
}

}  // namespace
}  // namespace kiv::updater
