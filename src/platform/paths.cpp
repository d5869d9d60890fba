#include <cstdlib>

#include "platform/paths.h"

namespace kiv::platform {

base::Result<std::string> UserDataDir() {
  // A relative $XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return JoinPath(home, ".local/share");
  return base::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
}

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (kSeparators.find(out.back()) == std::string_view::npos) out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  size_t pos = path.find_last_of(kSeparators);
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return std::string(path.substr(0, 1));
#ifdef _WIN32
  // The root of a drive keeps its separator: C:\x lies in C:\, not in C:.
  if (pos == 2 && path[1] == ':') return std::string(path.substr(0, 3));
#endif
  return std::string(path.substr(0, pos));
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string DesktopExecQuote(std::string_view arg) {
  // Inside double quotes the Exec key needs ", `, $ and \ escaped with a backslash;
  // the key's own string escaping then doubles every backslash, and % is doubled
  // because it introduces field codes.
  std::string inner;
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
    inner.push_back(c);
  }
  std::string out = "\"";
  for (char c : inner) {
    if (c == '\\') out.append("\\\\");
    else if (c == '%') out.append("%%");
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace kiv::platform
