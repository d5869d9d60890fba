#include "tray/tray.h"

namespace kiv::tray {

bool StatusQueue::TryPush(bool connected) {
  std::lock_guard lock(mu_);
  if (closed_ || values_.size() >= capacity_) return false;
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

}  // namespace kiv::tray
