// Paths to and from the UTF-8 text the updater keeps them in. On Windows the narrow forms
// of std::filesystem use the ANSI code page: a folder with Chinese characters in its
// name would not survive the round trip through them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::updater {

inline std::filesystem::path PathFromText(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace kiv::updater
