/*
 * Draws a 64 by 64 status icon in code and encodes it as a PNG without a compression library. For
 * each pixel, DrawStatusImage asks ColourAt for the topmost shape at a grid of sample points and
 * averages the answers into straight, not premultiplied, RGBA. EncodePng wraps those rows in
 * stored deflate blocks and checksummed chunks. The two accessors at the end run that path once
 * per connection state and keep the bytes.
 */
#include "tray/icons.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kiv::tray {

namespace {

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kBubble{0x1E, 0x78, 0xDC};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
constexpr Rgb kGreen{0x2E, 0xB8, 0x4B};
constexpr Rgb kRed{0xE5, 0x39, 0x35};

constexpr uint32_t kSize = 64;
// Samples per pixel along each axis; the average over the grid gives the soft edges.
constexpr int kGrid = 8;

bool InCircle(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// Clamping finds the nearest point of the rectangle shrunk by r, so only corners are rounded. With
// the bubble's numbers, (4, 7) clamps to (15, 18); the squared distance 242 exceeds 144, so it is
// outside. Both sides must be at least 2r long, or std::clamp gets reversed bounds.
bool InRoundedRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = std::clamp(x, x0 + r, x1 - r);
  const double cy = std::clamp(y, y0 + r, y1 - r);
  return InCircle(x, y, cx, cy, r);
}

// Point in triangle by the signs of the three edge cross products.
bool InTriangle(double x, double y, double ax, double ay, double bx, double by, double cx, double cy) {
  auto side = [&](double px, double py, double qx, double qy) { return (qx - px) * (y - py) - (qy - py) * (x - px); };
  const double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
  // A zero product counts as neither sign, so points on an edge are inside, and the corners may be
  // given in either winding order.
  const bool neg = d1 < 0 || d2 < 0 || d3 < 0;
  const bool pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

// The colour of the topmost shape at (x, y), or nothing.
const Rgb* ColourAt(double x, double y, const Rgb& status) {
  // The status dot sits on a white ring so that it stands apart from the bubble.
  if (InCircle(x, y, 49.5, 49.5, 10.0)) return &status;
  // Reached only outside the dot, so white shows just between radii 10 and 13.5.
  if (InCircle(x, y, 49.5, 49.5, 13.5)) return &kWhite;
  for (double cx : {17.5, 30.5, 43.5}) {
    if (InCircle(x, y, cx, 25.5, 4.6)) return &kWhite;
  }
  if (InRoundedRect(x, y, 3.0, 6.0, 58.0, 45.0, 12.0)) return &kBubble;
  // The tail starts at y 40, inside the bubble that ends at 45, so no seam shows.
  if (InTriangle(x, y, 12.0, 40.0, 26.0, 40.0, 8.0, 57.0)) return &kBubble;
  return nullptr;
}

void Be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t Crc32(const std::string& data, size_t from) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // PNG's CRC-32 starts from all ones and is inverted at the end.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); ++i) c = kTable[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A chunk's CRC covers its type and data, not its length.
void Chunk(std::string& png, const char* type, const std::string& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  const size_t typed_at = png.size();
  png.append(type, 4);
  png.append(data);
  Be32(png, Crc32(png, typed_at));
}

}  // namespace

Image DrawStatusImage(bool connected) {
  const Rgb& status = connected ? kGreen : kRed;
  Image img{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  for (uint32_t py = 0; py < kSize; ++py) {
    for (uint32_t px = 0; px < kSize; ++px) {
      // Premultiplied sums, so partly covered pixels keep their true colour.
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          const Rgb* c = ColourAt(px + (sx + 0.5) / kGrid, py + (sy + 0.5) / kGrid, status);
          if (!c) continue;
          r += c->r;
          g += c->g;
          b += c->b;
          a += 1;
        }
      }
      uint8_t* out = &img.rgba[(py * kSize + px) * 4];
      // The buffer starts zeroed, so an uncovered pixel stays fully transparent, and the divisions
      // below never see zero.
      if (a == 0) continue;
      // Colour is averaged over covered samples only, alpha over all 64: 32 white samples give
      // colour 255 and alpha 128.
      out[0] = static_cast<uint8_t>(std::lround(r / a));
      out[1] = static_cast<uint8_t>(std::lround(g / a));
      out[2] = static_cast<uint8_t>(std::lround(b / a));
      out[3] = static_cast<uint8_t>(std::lround(255.0 * a / (kGrid * kGrid)));
    }
  }
  return img;
}

// Expects image.rgba to hold width * height * 4 bytes, rows top to bottom without padding.
std::string EncodePng(const Image& image) {
  std::string png("\x89PNG\r\n\x1a\n", 8);

  std::string ihdr;
  Be32(ihdr, image.width);
  Be32(ihdr, image.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  Chunk(png, "IHDR", ihdr);

  // Every row starts with filter type 0 (none).
  std::string raw;
  const size_t stride = size_t{image.width} * 4;
  raw.reserve((stride + 1) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(image.rgba.data() + y * stride), stride);
  }

  std::string zlib("\x78\x01", 2);  // deflate, 32K window, no dictionary
  size_t at = 0;
  do {
    // A stored block's length field has 16 bits. A 64 by 64 icon gives 64 * 257 = 16448 bytes, so
    // one block suffices; the do-while writes a final block even for empty input.
    const size_t len = std::min<size_t>(raw.size() - at, 65535);
    const bool last = at + len == raw.size();
    zlib.push_back(last ? '\x01' : '\x00');  // stored block
    zlib.push_back(static_cast<char>(len & 0xFF));
    zlib.push_back(static_cast<char>(len >> 8));
    // The format repeats the length as its one's complement, low byte first.
    zlib.push_back(static_cast<char>(~len & 0xFF));
    zlib.push_back(static_cast<char>((~len >> 8) & 0xFF));
    zlib.append(raw, at, len);
    at += len;
  } while (at < raw.size());
  // Adler-32 covers the raw rows including their filter bytes, not the block headers, and is
  // stored big-endian, unlike the block lengths.
  uint32_t s1 = 1, s2 = 0;
  for (unsigned char c : raw) {
    s1 = (s1 + c) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  Be32(zlib, (s2 << 16) | s1);
  Chunk(png, "IDAT", zlib);
  Chunk(png, "IEND", "");
  return png;
}

// Encoded on the first call; the returned reference stays valid until static destruction at exit.
const std::string& ConnectedPng() {
  static const std::string kPng = EncodePng(DrawStatusImage(true));
  return kPng;
}

const std::string& DisconnectedPng() {
  static const std::string kPng = EncodePng(DrawStatusImage(false));
  return kPng;
}

}  // namespace kiv::tray
