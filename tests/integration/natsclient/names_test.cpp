// Session ids that may become part of a subject, and durable consumer names.
#include <gtest/gtest.h>

#include <set>

#include "natsclient/names.h"

namespace kiv::natsclient {
namespace {

TEST(ValidateSessionIDTest, AcceptsPlainAndDottedIds) {
  for (const std::string& id : std::vector<std::string>{"s1", "user.42", "a.b.c", "a*b", "a>b", "会话-1", "a/b", "x_y-z", std::string(300, 'k')}) {
    EXPECT_TRUE(ValidateSessionID(id)) << id;
  }
}

TEST(ValidateSessionIDTest, RefusesIdsThatWidenOrBreakTheSubject) {
  struct Case {
    std::string id;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", "不能为空"},
      {"a b", "空白"},
      {"a\tb", "空白"},
      {"a\r\nb", "空白"},
      {std::string("a\0b", 3), "控制字符"},
      {"*", "通配符"},
      {">", "通配符"},
      {"a.*", "通配符"},
      {"a.>", "通配符"},
      {"*.b", "通配符"},
      {".a", "空的主题段"},
      {"a.", "空的主题段"},
      {"a..b", "空的主题段"},
      {".", "空的主题段"},
  };
  for (const auto& tc : cases) {
    auto r = ValidateSessionID(tc.id);
    ASSERT_FALSE(r) << tc.id;
    EXPECT_NE(r.error().Text().find(tc.why), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Code(), kCodeInvalidSession);
  }
}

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

}  // namespace
}  // namespace kiv::natsclient
