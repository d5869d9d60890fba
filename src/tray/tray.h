// The desktop presence: a tray icon and menu on Windows; on other systems a run loop
// on the main thread that ends when the process is asked to quit (SIGINT/SIGTERM).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::tray {

// NATS connected / not connected, for the icon. Offers never wait: beyond `capacity`
// queued values the oldest is dropped, so the newest state always gets through.
class StatusQueue {
 public:
  explicit StatusQueue(size_t capacity = 8) : capacity_(capacity) {}
  // False once the queue is closed.
  bool TryPush(bool connected);
  // The next value, or nullopt once the queue is closed and empty.
  std::optional<bool> Pop();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> values_;
  const size_t capacity_;
  bool closed_ = false;
};

inline constexpr const char* kTooltipDisconnected = "KIV 本地消息代理（未连接）";
inline constexpr const char* kTooltipConnected = "KIV 本地消息代理（已连接）";

// Must run on the main thread before any other thread exists: the quit signals are
// then blocked everywhere and only Run receives them.
void PrepareProcess();

// Holds the calling (main) thread until the user quits; then runs `quit` and returns.
void Run(std::function<void()> open_dashboard, std::function<void()> open_settings, std::function<void()> quit,
         StatusQueue& status);

// The width and height in a PNG header (big-endian at offsets 16 and 20); 0 each
// when the data is shorter than 24 bytes.
std::pair<uint32_t, uint32_t> pngSize(std::string_view png);

// Wraps PNG bytes in a one-image ICO file, the form the notification area takes.
// Dimensions outside 1..255 are written as 32.
std::string toTrayIcon(std::string_view png);

// The tooltip the icon shows now.
std::string CurrentTooltip();

}  // namespace kiv::tray
