#include "tray/tray.h"

namespace kiv::tray {

bool StatusQueue::TryPush(bool connected) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // The icon only has to end on the current state: when full, the oldest change goes.
  if (values_.size() >= capacity_) values_.pop_front();
  values_.push_back(connected);
  cv_.notify_one();
  return true;
}

std::optional<bool> StatusQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !values_.empty(); });
  if (values_.empty()) return std::nullopt;
  bool v = values_.front();
  values_.pop_front();
  return v;
}

void StatusQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::pair<uint32_t, uint32_t> pngSize(std::string_view png) {
  if (png.size() < 24) return {0, 0};
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<unsigned char>(png[at])} << 24) | (uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(png[at + 3])};
  };
  return {be32(16), be32(20)};
}

std::string toTrayIcon(std::string_view png) {
  auto [w, h] = pngSize(png);
  auto dim = [](uint32_t d) { return static_cast<char>(d >= 1 && d <= 255 ? d : 32); };
  std::string ico;
  auto le16 = [&](uint16_t v) {
    ico.push_back(static_cast<char>(v & 0xFF));
    ico.push_back(static_cast<char>(v >> 8));
  };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le16(0);  // reserved
  le16(1);  // icon
  le16(1);  // one image
  ico.push_back(dim(w));
  ico.push_back(dim(h));
  ico.push_back(0);  // colour count
  ico.push_back(0);  // reserved
  le16(1);           // colour planes
  le16(32);          // bits per pixel
  le32(static_cast<uint32_t>(png.size()));
  le32(22);  // image data follows this header
  ico.append(png);
  return ico;
}

}  // namespace kiv::tray
