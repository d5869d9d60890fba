#include <gtest/gtest.h>

#include "tray/tray.h"

namespace kiv::tray {
namespace {

std::string FakePng(uint32_t w, uint32_t h, size_t total) {
  std::string png(total, '\0');
  const char sig[] = "\x89PNG\r\n\x1a\n";
  png.replace(0, 8, sig, 8);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    png[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  return png;
}

TEST(TrayIcon, WrapsThePngInOneImageIco) {
  struct Case {
    uint32_t w, h;
    unsigned char want_w, want_h;
  } cases[] = {{64, 64, 64, 64}, {300, 300, 32, 32}, {255, 1, 255, 1}, {0, 256, 32, 32}};
  for (const auto& c : cases) {
    const std::string png = FakePng(c.w, c.h, 100);
    const std::string ico = toTrayIcon(png);
    ASSERT_EQ(ico.size(), png.size() + 22);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), c.want_w) << c.w;
    EXPECT_EQ(static_cast<unsigned char>(ico[7]), c.want_h) << c.h;
    EXPECT_EQ(ico.substr(10, 4), std::string("\1\0\x20\0", 4));
    EXPECT_EQ(ico.substr(14, 4), std::string("\x64\0\0\0", 4));  // 100 bytes of PNG
    EXPECT_EQ(ico.substr(18, 4), std::string("\x16\0\0\0", 4));  // offset 22
    EXPECT_EQ(ico.substr(22), png);
  }
  // Too short to hold a header: both dimensions 32.
  const std::string tiny = toTrayIcon("\x89PNG");
  EXPECT_EQ(static_cast<unsigned char>(tiny[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>(tiny[7]), 32);
}

TEST(StatusQueue, KeepsTheNewestStateWhenFullAndEndsWhenClosed) {
  // Pushes beyond capacity while nobody pops: the icon must end on the last state
  // offered, whichever older changes had to go.
  struct Case {
    int pushes;
    bool last;
  } cases[] = {{9, true}, {10, false}, {17, true}, {20, false}};
  for (const auto& c : cases) {
    StatusQueue q(8);
    for (int i = 0; i < c.pushes; ++i) EXPECT_TRUE(q.TryPush((c.pushes - 1 - i) % 2 == 0 ? c.last : !c.last));
    q.Close();
    std::optional<bool> last;
    int popped = 0;
    while (auto v = q.Pop()) {
      last = v;
      ++popped;
    }
    EXPECT_LE(popped, 8) << c.pushes;
    EXPECT_EQ(last, c.last) << c.pushes;
  }
}

TEST(StatusQueue, HandsOutValuesInOrderAndRefusesAfterClose) {
  StatusQueue q(8);
  const bool values[] = {true, false, false, true};
  for (bool v : values) EXPECT_TRUE(q.TryPush(v));
  for (bool v : values) EXPECT_EQ(q.Pop(), v);
  q.Close();
  EXPECT_FALSE(q.TryPush(true));
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
}  // namespace kiv::tray
