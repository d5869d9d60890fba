// ASCII text helpers for protocol text (header names, schemes, tokens): letter case
// and trimming by byte, never by locale.
#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

// HTTP's optional white space.
inline constexpr std::string_view kBlanks = " \t";
// What isspace accepts in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);

// Equality and prefix without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view text, std::string_view needle);

// `s` without the leading, trailing or both runs of bytes that are in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kWhiteSpace);
std::string_view TrimRight(std::string_view s, std::string_view chars = kWhiteSpace);
std::string_view Trim(std::string_view s, std::string_view chars = kWhiteSpace);

}  // namespace kiv::base
