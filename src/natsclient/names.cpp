#include "natsclient/names.h"

#include <cstdint>
#include <cstdio>

namespace kiv::natsclient {

namespace {

constexpr std::string_view kDurablePrefix = "kiv-session-";
constexpr size_t kMaxDurableBytes = 128;
constexpr size_t kHashSuffixBytes = 17;  // "-" + 16 hex digits

bool NameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a, 64 bits: stable across builds and platforms, which the names on the server
// need; it only has to keep honest ids apart, not resist a chosen collision (the
// filter-subject check at bind time covers that).
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Whether `name` ends the way a hashed name does: "-" and 16 lower-case hex digits.
bool EndsLikeHash(std::string_view name) {
  if (name.size() < kHashSuffixBytes) return false;
  std::string_view tail = name.substr(name.size() - kHashSuffixBytes);
  if (tail.front() != '-') return false;
  for (char c : tail.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string durableName(std::string_view id) {
  std::string cleaned;
  cleaned.reserve(id.size());
  bool replaced = false;
  for (unsigned char c : id) {
    if (NameChar(c)) {
      cleaned.push_back(static_cast<char>(c));
    } else {
      cleaned.push_back('_');
      replaced = true;
    }
  }
  std::string name = std::string(kDurablePrefix) + cleaned;
  // A plain id that ends like a hash could be another id's hashed name.
  if (!replaced && name.size() <= kMaxDurableBytes && !EndsLikeHash(cleaned)) return name;

  name.resize(std::min(name.size(), kMaxDurableBytes - kHashSuffixBytes));
  char suffix[kHashSuffixBytes + 1];
  std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(Fnv1a64(id)));
  name += suffix;
  return name;
}

}  // namespace kiv::natsclient
