/*
 * Decides which of two version texts is newer. compareVersions parses both, compares the dotted
 * numbers and turns to the pre-release identifiers only when the numbers tie. The functions share
 * no state. Text that cannot be parsed gives comparable = false instead of an order.
 */
#include "updater/version.h"

#include <charconv>
#include <climits>
#include <cstdint>

#include "base/strings.h"

namespace kiv::updater {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal that fits a signed 32-bit integer; leading zeros allowed.
bool ParseInt32(std::string_view s, int32_t& out) {
  if (!AllDigits(s)) return false;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the input is.
    if (v > INT32_MAX) return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Identifiers are compared as numbers when both are digits; an identifier too long for
// 64 bits still orders right by its length once leading zeros are gone.
int CompareNumericIdent(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone the longer number is the larger, and equal lengths compare correctly
  // as text: "007" becomes "7" and sorts before "10".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool parseVersion(std::string_view text, ParsedVersion& out) {
  out = {};
  std::string_view s = base::Trim(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  if (s.empty()) return false;
  // Build metadata is cut before the dash search, so the dash in "1.2.0+a-b" starts no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  if (auto dash = s.find_first_of("-_"); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view rest = s.substr(dash + 1);
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
      // The end of the text acts as a last separator, so the final identifier is stored too, and
      // empty ones are skipped. "1.2.0-rc.1" gives the numbers 1, 2, 0 and the identifiers "rc",
      // "1".
      if (i == rest.size() || rest[i] == '.' || rest[i] == '-' || rest[i] == '_') {
        if (i > start) out.prerelease.emplace_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (core.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= core.size(); ++i) {
    if (i == core.size() || core[i] == '.') {
      int32_t n = 0;
      // An empty part fails as well, so "1..2" and "1." are refused; out may then already hold the
      // earlier parts.
      if (!ParseInt32(core.substr(start, i - start), n)) return false;
      out.numbers.push_back(n);
      start = i + 1;
    }
  }
  return true;
}

int compareNumericParts(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing part counts as zero: "1.2" equals "1.2.0" and is older than "1.2.1".
    int32_t x = i < a.size() ? a[i] : 0;
    int32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  // A release ranks above its own pre-releases: "1.0.0" is newer than "1.0.0-rc".
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    bool an = AllDigits(a[i]);
    bool bn = AllDigits(b[i]);
    if (an && bn) {
      if (int c = CompareNumericIdent(a[i], b[i]); c != 0) return c;
      continue;
    }
    // A numeric identifier ranks below one with other characters, so "1.0.0-1" is older than
    // "1.0.0-beta".
    if (an) return -1;
    if (bn) return 1;
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // All shared identifiers are equal, so the longer list is newer: "rc" comes before "rc.1".
  return a.size() < b.size() ? -1 : 1;
}

VersionOrder compareVersions(std::string_view a, std::string_view b) {
  ParsedVersion pa, pb;
  // The order 0 here does not mean equal; callers must look at comparable first.
  if (!parseVersion(a, pa) || !parseVersion(b, pb)) return {0, false};
  if (int c = compareNumericParts(pa.numbers, pb.numbers); c != 0) return {c, true};
  return {comparePrerelease(pa.prerelease, pb.prerelease), true};
}

}  // namespace kiv::updater
