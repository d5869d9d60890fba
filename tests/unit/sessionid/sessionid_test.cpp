// Session ids that may become part of a subject.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sessionid/sessionid.h"

namespace kiv::sessionid {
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

}  // namespace
}  // namespace kiv::sessionid
