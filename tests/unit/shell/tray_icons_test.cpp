#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tray/icons.h"
#include "tray/tray.h"

namespace kiv::tray {
namespace {

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

uint32_t BitwiseCrc32(const std::string& s, size_t from, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < from + len; ++i) {
    c ^= static_cast<uint8_t>(s[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Reads back an 8-bit RGBA PNG whose deflate stream holds only stored blocks and whose
// rows are unfiltered, checking every CRC, the zlib header and the Adler-32 on the way.
Image DecodeStoredPng(const std::string& png) {
  Image img;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string zlib;
  bool ended = false;
  for (size_t at = 8; at + 12 <= png.size() && !ended;) {
    const uint32_t len = Be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    EXPECT_LE(at + 12 + len, png.size());
    EXPECT_EQ(Be32(png, at + 8 + len), BitwiseCrc32(png, at + 4, len + 4)) << type;
    const std::string data = png.substr(at + 8, len);
    if (type == "IHDR") {
      img.width = Be32(data, 0);
      img.height = Be32(data, 4);
      EXPECT_EQ(data.substr(8), std::string("\x08\x06\0\0\0", 5));  // 8-bit RGBA
    } else if (type == "IDAT") {
      zlib += data;
    } else if (type == "IEND") {
      ended = true;
      EXPECT_EQ(at + 12, png.size());
    }
    at += 12 + len;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ((static_cast<uint8_t>(zlib[0]) * 256 + static_cast<uint8_t>(zlib[1])) % 31, 0);
  EXPECT_EQ(static_cast<uint8_t>(zlib[0]) & 0x0F, 8);  // deflate
  std::string raw;
  size_t at = 2;
  for (bool last = false; !last;) {
    const uint8_t head = static_cast<uint8_t>(zlib.at(at));
    last = head & 1;
    EXPECT_EQ(head >> 1, 0) << "not a stored block";
    const uint16_t len = static_cast<uint8_t>(zlib[at + 1]) | (static_cast<uint8_t>(zlib[at + 2]) << 8);
    const uint16_t nlen = static_cast<uint8_t>(zlib[at + 3]) | (static_cast<uint8_t>(zlib[at + 4]) << 8);
    EXPECT_EQ(static_cast<uint16_t>(~len), nlen);
    raw += zlib.substr(at + 5, len);
    at += 5 + len;
  }
  uint32_t s1 = 1, s2 = 0;
  for (unsigned char c : raw) {
    s1 = (s1 + c) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  EXPECT_EQ(Be32(zlib, at), (s2 << 16) | s1);
  EXPECT_EQ(at + 4, zlib.size());
  const size_t stride = size_t{img.width} * 4;
  EXPECT_EQ(raw.size(), (stride + 1) * img.height);
  for (uint32_t y = 0; y < img.height && (y + 1) * (stride + 1) <= raw.size(); ++y) {
    EXPECT_EQ(raw[y * (stride + 1)], '\0') << "row " << y;
    const auto* row = reinterpret_cast<const uint8_t*>(raw.data() + y * (stride + 1) + 1);
    img.rgba.insert(img.rgba.end(), row, row + stride);
  }
  return img;
}

struct Px {
  uint8_t r, g, b, a;
};

Px At(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img.rgba[(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

enum class Kind { kClear, kBlue, kWhite, kGreen, kRed };

bool Is(Px p, Kind k) {
  switch (k) {
    case Kind::kClear: return p.a == 0;
    case Kind::kBlue: return p.a == 255 && p.b >= 180 && p.r <= 80 && p.g <= 150;
    case Kind::kWhite: return p.a == 255 && p.r >= 240 && p.g >= 240 && p.b >= 240;
    case Kind::kGreen: return p.a == 255 && p.g >= 150 && p.r <= 80 && p.b <= 100;
    case Kind::kRed: return p.a == 255 && p.r >= 200 && p.g <= 80 && p.b <= 80;
  }
  return false;
}

TEST(TrayImages, ABlueBubbleWithWhiteDotsAndAStatusDot) {
  const struct {
    const char* name;
    const std::string& png;
    Kind status;
  } images[] = {{"tray-connected.png", ConnectedPng(), Kind::kGreen},
                {"tray-disconnected.png", DisconnectedPng(), Kind::kRed}};
  for (const auto& image : images) {
    SCOPED_TRACE(image.name);
    // Kept next to the test for a look with an image viewer.
    std::ofstream(image.name, std::ios::binary) << image.png;

    EXPECT_EQ(pngSize(image.png), (std::pair<uint32_t, uint32_t>{64, 64}));
    const Image img = DecodeStoredPng(image.png);
    ASSERT_EQ(img.width, 64u);
    ASSERT_EQ(img.height, 64u);
    ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);

    const struct {
      uint32_t x, y;
      Kind want;
    } points[] = {
        {0, 0, Kind::kClear},   {63, 0, Kind::kClear},  {0, 63, Kind::kClear},  {63, 63, Kind::kClear},
        {30, 2, Kind::kClear},  {61, 25, Kind::kClear}, {30, 60, Kind::kClear},  // around the bubble
        {8, 25, Kind::kBlue},   {24, 25, Kind::kBlue},  {30, 12, Kind::kBlue},   {30, 38, Kind::kBlue},
        {11, 50, Kind::kBlue},                                                    // the tail
        {17, 25, Kind::kWhite}, {30, 25, Kind::kWhite}, {43, 25, Kind::kWhite},  // the three dots
        {49, 37, Kind::kWhite},                                                   // the ring round the status dot
        {49, 49, image.status}, {45, 53, image.status}, {53, 46, image.status},
    };
    for (const auto& p : points) {
      const Px px = At(img, p.x, p.y);
      EXPECT_TRUE(Is(px, p.want)) << "(" << p.x << "," << p.y << ") is " << int(px.r) << "," << int(px.g) << ","
                                  << int(px.b) << "," << int(px.a);
    }
    int soft = 0;
    for (size_t i = 3; i < img.rgba.size(); i += 4) soft += img.rgba[i] > 0 && img.rgba[i] < 255;
    EXPECT_GE(soft, 60) << "edges are not anti-aliased";
  }

  // The two differ only in the status dot.
  const Image on = DecodeStoredPng(ConnectedPng());
  const Image off = DecodeStoredPng(DisconnectedPng());
  int differing = 0;
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const bool same = std::equal(&on.rgba[(y * 64 + x) * 4], &on.rgba[(y * 64 + x) * 4 + 4], &off.rgba[(y * 64 + x) * 4]);
      if (!same) {
        ++differing;
        EXPECT_LT(std::hypot(x + 0.5 - 49.5, y + 0.5 - 49.5), 12.0) << x << "," << y;
      }
    }
  }
  EXPECT_GE(differing, 250);
}

TEST(TrayImages, TrayIconsOfTheImages) {
  for (const std::string* png : {&ConnectedPng(), &DisconnectedPng()}) {
    const std::string ico = toTrayIcon(*png);
    ASSERT_EQ(ico.size(), png->size() + 22);
    EXPECT_EQ(static_cast<uint8_t>(ico[6]), 64);
    EXPECT_EQ(static_cast<uint8_t>(ico[7]), 64);
    EXPECT_EQ(ico.substr(18, 4), std::string("\x16\0\0\0", 4));
    EXPECT_EQ(ico.substr(22), *png);
  }
  // A PNG of 300x300 has no one-byte size in the header.
  Image big{300, 300, std::vector<uint8_t>(300 * 300 * 4, 0x80)};
  const std::string ico = toTrayIcon(EncodePng(big));
  EXPECT_EQ(static_cast<uint8_t>(ico[6]), 32);
  EXPECT_EQ(static_cast<uint8_t>(ico[7]), 32);
}

TEST(TrayImages, EncodesImagesLargerThanOneStoredBlock) {
  // 300 rows of 1201 bytes: several 64 KiB blocks.
  Image img{300, 300, std::vector<uint8_t>(300 * 300 * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<uint8_t>(i * 7 + i / 1200);
  const Image back = DecodeStoredPng(EncodePng(img));
  EXPECT_EQ(back.width, 300u);
  EXPECT_EQ(back.height, 300u);
  EXPECT_TRUE(back.rgba == img.rgba);
}

}  // namespace
}  // namespace kiv::tray
