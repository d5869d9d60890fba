/*
 * Checks a session id byte by byte, then token by token, and refuses it at the first rule it
 * breaks.
 */
#include "sessionid/sessionid.h"

#include <string>

namespace kiv::sessionid {

namespace {

base::Result<void> Refuse(std::string_view why) {
  return base::Fail("会话 ID 不合法：" + std::string(why), std::string(kCodeInvalidSession));
}

}  // namespace

base::Result<void> ValidateSessionID(std::string_view id) {
  if (id.empty()) return Refuse("不能为空");
  // Unsigned, so the bytes of UTF-8 text above 0x7f are not taken for control characters.
  for (unsigned char c : id) {
    if (c <= 0x20 || c == 0x7f) return Refuse("不能包含空白或控制字符");
  }
  size_t start = 0;
  while (true) {
    // "a..b" and "a." both yield an empty token; "a*" passes, since a wildcard must be a whole
    // token.
    size_t dot = id.find('.', start);
    std::string_view token = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (token.empty()) return Refuse("不能包含空的主题段（开头、结尾或连续的 \".\"）");
    if (token == "*" || token == ">") return Refuse("不能包含通配符主题段（\"*\" 或 \">\"）");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

}  // namespace kiv::sessionid
