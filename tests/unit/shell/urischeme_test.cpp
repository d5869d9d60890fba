#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "urischeme/urischeme.h"

namespace kiv::urischeme {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseNats, Table) {
  struct Case {
    const char* link;
    const char* url;  // nullptr: the parse fails
    const char* user;
    const char* password;
    const char* error;  // prefix of the error text
  } cases[] = {
      {"nats://host", "nats://host:4222", "", "", nullptr},
      {"  nats://host.example  ", "nats://host.example:4222", "", "", nullptr},
      {"NATS://Host:5000", "nats://Host:5000", "", "", nullptr},
      {"nats://user:pw@host:4333/x", "nats://host:4333", "user", "pw", nullptr},
      {"nats://only-user@host", "nats://host:4222", "only-user", "", nullptr},
      {"nats://u%40x:p%3Aw@10.0.0.1:1?q=1#f", "nats://10.0.0.1:1", "u@x", "p:w", nullptr},
      {"nats://[::1]:4333", "nats://[::1]:4333", "", "", nullptr},
      {"tls://host:4222", nullptr, nullptr, nullptr, "不是 nats:// 协议：tls://host:4222"},
      {"nats://:4222", nullptr, nullptr, nullptr, "缺少主机名：nats://:4222"},
      {"nats://host:abc", nullptr, nullptr, nullptr, "解析地址失败："},
      {"", nullptr, nullptr, nullptr, "解析地址失败："},
  };
  for (const auto& c : cases) {
    auto r = ParseNats(c.link);
    if (c.url) {
      ASSERT_TRUE(r.has_value()) << c.link << ": " << r.error().Text();
      EXPECT_EQ(r->URL, c.url) << c.link;
      EXPECT_EQ(r->User, c.user) << c.link;
      EXPECT_EQ(r->Password, c.password) << c.link;
    } else {
      ASSERT_FALSE(r.has_value()) << c.link;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.link << " -> " << r.error().Text();
    }
  }
}

TEST(Register, WritesHandlerAndKeepsOtherMimeappsLines) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop entry and mimeapps.list are the Linux handler; Windows writes HKCU\\Software\\Classes\\nats";
#endif
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", dir / "data");
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", dir / "cfg");
  std::filesystem::create_directories(dir / "cfg");
  {
    std::ofstream out(dir / "cfg/mimeapps.list");
    out << "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
           "x-scheme-handler/nats=old.desktop\ntext/plain=gedit.desktop\n";
  }
  ASSERT_TRUE(Register("/opt/kiv agent/kiv-nats-agent"));
  ASSERT_TRUE(Register("/opt/kiv agent/kiv-nats-agent"));  // rewritten at every start, still one line

  std::string desktop = Slurp(dir / "data/applications/kiv-nats-agent.desktop");
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/nats;\n"), std::string::npos);
  EXPECT_NE(desktop.find("Exec=\"/opt/kiv agent/kiv-nats-agent\" %u\n"), std::string::npos);
  EXPECT_EQ(Slurp(dir / "cfg/mimeapps.list"),
            "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/nats=kiv-nats-agent.desktop\ntext/plain=gedit.desktop\n");
}

TEST(Register, CreatesMimeappsWhenMissing) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop entry and mimeapps.list are the Linux handler; Windows writes HKCU\\Software\\Classes\\nats";
#endif
  testing::TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", dir / "data");
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", dir / "cfg");
  ASSERT_TRUE(Register("/usr/bin/kiv-nats-agent"));
  EXPECT_EQ(Slurp(dir / "cfg/mimeapps.list"), "[Default Applications]\nx-scheme-handler/nats=kiv-nats-agent.desktop\n");
}

}  // namespace
}  // namespace kiv::urischeme
