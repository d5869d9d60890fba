/*
 * Compares, searches and trims text byte by byte; only A to Z are folded, so bytes of multi-byte
 * characters must match exactly.
 */
#include "base/strings.h"

#include <algorithm>

namespace kiv::base {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes its length from a alone and would read past a
  // shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ContainsFold(std::string_view text, std::string_view needle) {
  // As find() has it: the empty needle is in every text, the empty one too.
  if (needle.empty()) return true;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
  return it != text.end();
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  // When every byte is in chars the result is an empty view.
  size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  // e is an index, so the length is e + 1: "ab  " gives e = 1 and keeps 2 bytes.
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

}  // namespace kiv::base
