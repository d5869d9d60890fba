/*
 * Looks up message headers by name and holds the three errors a request or connection ends with,
 * each built once on first use and handed out by reference.
 */
#include "nats/msg.h"

namespace kiv::nats {

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The view points into this message's own header storage, so it must not outlive it. A missing
// header and one with an empty value look the same.
std::string_view Msg::HeaderValue(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

const base::Error& ErrTimeout() {
  static const base::Error kErr = base::Error::Sentinel("请求超时", "timeout");
  return kErr;
}
const base::Error& ErrNoResponders() {
  static const base::Error kErr = base::Error::Sentinel("没有响应者", "no_responders");
  return kErr;
}
const base::Error& ErrConnectionClosed() {
  static const base::Error kErr = base::Error::Sentinel("连接已关闭", "connection_closed");
  return kErr;
}

}  // namespace kiv::nats
