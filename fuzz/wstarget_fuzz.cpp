// The request target of a page's upgrade to /ws: "/ws?sessionId=..&sinceId=..".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wsproxy/wsproxy.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding as forms write it; only called on targets the URL parser accepted,
// so every "%" starts a complete escape.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first sessionId and sinceId of the query, found by splitting it by hand.
kiv::wsproxy::WSTarget Reference(std::string_view target) {
  kiv::wsproxy::WSTarget out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  bool have_session = false, have_since = false;
  while (true) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    size_t eq = param.find('=');
    std::string key = Decode(param.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : Decode(param.substr(eq + 1));
    if (!have_session && key == "sessionId") {
      out.session = value;
      have_session = true;
    } else if (!have_since && key == "sinceId") {
      out.since = value;
      have_since = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Escapes every byte that is not unreserved, as a page's encodeURIComponent would.
std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as the target itself.
  if (auto got = kiv::wsproxy::ParseWSTarget(text)) {
    // Decoding never lengthens, and the parameters are those a plain split finds.
    if (got->session.size() > size || got->since.size() > size) __builtin_trap();
    const auto want = Reference(text);
    if (got->session != want.session || got->since != want.since) __builtin_trap();
    if (kiv::wsproxy::ParseSinceID(got->since) < 0) __builtin_trap();
  }

  // The input as the two values a page encodes into its address: they arrive as sent.
  const std::string_view session = text.substr(0, size / 2);
  const std::string_view since = text.substr(size / 2);
  const std::string target = "/ws?sessionId=" + Encode(session) + "&sinceId=" + Encode(since) + "&sessionId=x";
  auto round = kiv::wsproxy::ParseWSTarget(target);
  if (!round || round->session != session || round->since != since) __builtin_trap();
  return 0;
}
