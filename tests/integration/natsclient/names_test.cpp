// Durable consumer names of sessions.
#include <gtest/gtest.h>

#include <set>

#include "natsclient/names.h"

namespace kiv::natsclient {
namespace {

TEST(DurableNameTest, IdsNeedingNoChangeKeepThePlainName) {
  EXPECT_EQ(durableName("s1"), "kiv-session-s1");
  EXPECT_EQ(durableName("A-z_09"), "kiv-session-A-z_09");
  std::string longest(128 - 12, 'x');
  EXPECT_EQ(durableName(longest), "kiv-session-" + longest);
}

TEST(DurableNameTest, ReplacedOrCutNamesCarryAHashAndStayWithin128Bytes) {
  std::string a_b_c = durableName("a/b c");
  EXPECT_TRUE(a_b_c.starts_with("kiv-session-a_b_c-")) << a_b_c;
  EXPECT_EQ(a_b_c.size(), std::string("kiv-session-a_b_c-").size() + 16);
  EXPECT_EQ(durableName(std::string(200, 'x')).size(), 128u);
  EXPECT_EQ(durableName(std::string(200, 'x')), durableName(std::string(200, 'x')));
  // No "." (JetStream refuses it), nothing outside letters, digits, "_" and "-".
  for (const std::string& id : {std::string("user.42"), std::string("会话"), std::string(500, '.')}) {
    std::string name = durableName(id);
    EXPECT_LE(name.size(), 128u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
              std::string::npos)
        << name;
  }
}

TEST(DurableNameTest, IdsThatMapTogetherGetDistinctNames) {
  const std::vector<std::string> ids = {
      "a_b", "a.b", "a/b", "a b", "a\xc3\xa9", "a\xc3\xa8",
      std::string(200, 'x'), std::string(200, 'x') + "y", std::string(116, 'x') + "1", std::string(116, 'x') + "2"};
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(durableName(id));
  EXPECT_EQ(names.size(), ids.size());
}

// A plain id that ends like a hashed name could take another id's name; such ids
// get the hashed form too. Names already on servers stay as they were.
TEST(DurableNameTest, PlainNameOnlyForIdsThatCannotLookHashed) {
  // The hashed names of these ids are on servers already: they must not move.
  EXPECT_EQ(durableName("a/b"), "kiv-session-a_b-e09ffa510d0f158b");
  struct Case {
    std::string id;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"a_b-e09ffa510d0f158b", false},       // the hashed name of "a/b"
      {"x-0123456789abcdef", false},
      {"-0123456789abcdef", false},
      {"x-0123456789ABCDEF", true},          // hashes are written in lower case
      {"x-0123456789abcde", true},           // 15 digits
      {"x-0123456789abcdefa", true},         // 17 digits
      {"x_0123456789abcdef", true},
      {"x-0123456789abcdeg", true},
      {"0123456789abcdef", true},
      {"s1", true},
  };
  for (const auto& tc : cases) {
    const std::string name = durableName(tc.id);
    EXPECT_EQ(name == "kiv-session-" + tc.id, tc.plain) << tc.id << " -> " << name;
    EXPECT_LE(name.size(), 128u);
  }
  // Ids made of other ids' names (twice over) still get names of their own.
  std::set<std::string> ids = {"a/b", "a.b", "a b", std::string(200, 'q')};
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> more;
    for (const auto& id : ids) more.insert(durableName(id).substr(std::string("kiv-session-").size()));
    ids.insert(more.begin(), more.end());
  }
  ASSERT_EQ(ids.size(), 12u);
  std::set<std::string> names;
  for (const auto& id : ids) names.insert(durableName(id));
  EXPECT_EQ(names.size(), ids.size());
}

}  // namespace
}  // namespace kiv::natsclient
