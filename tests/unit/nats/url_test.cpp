/*
 * Checks the parsing of server addresses, alone and in comma-separated lists, with tables of texts
 * and the fields or refusal expected.
 */
#include <gtest/gtest.h>

#include "nats/url.h"

namespace kiv::nats {
namespace {

TEST(ServerUrl, TableOfForms) {
  struct Case {
    const char* text;
    const char* host_port;
    bool tls;
    const char* user;
    const char* password;
    const char* token;
  };
  // A missing port becomes 4222, the scheme is optional and its case does not matter, and an IPv6
  // host keeps its brackets. User info with a colon is user and password, even if the password is
  // empty; without one it is a token. Percent escapes are decoded, so "s%40cret" gives "s@cret".
  const Case cases[] = {
      {"nats://127.0.0.1:4223", "127.0.0.1:4223", false, "", "", ""},
      {"nats://example.org", "example.org:4222", false, "", "", ""},
      {"example.org:5000", "example.org:5000", false, "", "", ""},
      {"localhost", "localhost:4222", false, "", "", ""},
      {"tls://h2:4443", "h2:4443", true, "", "", ""},
      {"TLS://h2", "h2:4222", true, "", "", ""},
      {"nats://[::1]:4224", "[::1]:4224", false, "", "", ""},
      {"[::1]", "[::1]:4222", false, "", "", ""},
      {"nats://alice:s%40cret@h:1", "h:1", false, "alice", "s@cret", ""},
      {"nats://alice:@h:1", "h:1", false, "alice", "", ""},
      {"nats://t0ken@h", "h:4222", false, "", "", "t0ken"},
      {"nats://h:4222/", "h:4222", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseServerUrl(c.text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->token, c.token);
  }
}

TEST(ServerUrl, RefusesWhatIsNotAServer) {
  // Ports 0 and 65536 lie just outside the valid range 1 to 65535. A bare trailing slash is
  // accepted above, but a path is not.
  const char* bad[] = {
      "", "http://h:80", "nats://h:0", "nats://h:65536", "nats://h:x", "nats://h/path",
      "nats://h?x=1", "nats://:4222", "nats://h:4222#f", "nats://a b",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto u = ParseServerUrl(text);
    EXPECT_FALSE(u);
    if (!u) {
      EXPECT_NE(u.error().Text().find("NATS 服务器地址无效"), std::string::npos);
    }
  }
}

TEST(ServerUrl, ListKeepsOrderAndUserInfoPerEntry) {
  // Spaces around an entry are dropped, and the first entry's user does not carry over to the
  // next.
  auto list = ParseServerList(" nats://u:p@a:1 ,tls://b:2,c");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].HostPort(), "a:1");
  EXPECT_EQ((*list)[0].user, "u");
  EXPECT_EQ((*list)[1].HostPort(), "b:2");
  EXPECT_TRUE((*list)[1].tls);
  EXPECT_TRUE((*list)[1].user.empty());
  EXPECT_EQ((*list)[2].HostPort(), "c:4222");
  EXPECT_FALSE(ParseServerList(""));
  // One empty entry, in the middle or at the end, refuses the whole list.
  EXPECT_FALSE(ParseServerList("a:1,,b:2"));
  EXPECT_FALSE(ParseServerList("a:1,"));
}

}  // namespace
}  // namespace kiv::nats
