#include <cstdlib>

#include "platform/paths.h"

namespace kiv::platform {

base::Result<std::string> UserDataDir() {
  // A relative $XDG_DATA_HOME is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return JoinPath(home, ".local/share");
  return base::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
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
