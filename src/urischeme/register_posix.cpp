#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"
#include "urischeme/urischeme.h"

namespace kiv::urischeme {

namespace {

constexpr std::string_view kDesktopFile = "kiv-nats-agent.desktop";
constexpr std::string_view kMime = "x-scheme-handler/nats";

// Sets kMime's default handler in a mimeapps.list text, leaving every other line as
// it was: the line is replaced in [Default Applications], or added to that section,
// or the section is appended.
std::string SetDefaultHandler(std::string_view text) {
  const std::string entry = std::string(kMime) + "=" + std::string(kDesktopFile);
  std::string out;
  bool in_section = false, seen_section = false, done = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.front() == '[') {
      // The section is ending without an entry for the scheme, so it goes in before the next
      // header; any later it would belong to another section.
      if (in_section && !done) {
        out += entry + "\n";
        done = true;
      }
      in_section = line.starts_with("[Default Applications]");
      seen_section = seen_section || in_section;
    } else if (in_section && line.starts_with(std::string(kMime) + "=")) {
      // The first matching line is replaced and further ones in the section are dropped, so one
      // entry remains.
      if (!done) out += entry + "\n";
      done = true;
      continue;
    }
    out.append(line);
    out.push_back('\n');
  }
  if (!done) {
    // If the section was seen, it is still open at the end of the text, because leaving it would
    // have set done; the entry can then simply be appended.
    if (!seen_section) {
      if (!out.empty()) out += "\n";
      out += "[Default Applications]\n";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace

base::Result<void> Register(const std::string& exe_path) {
  auto data_dir = platform::UserDataDir();
  if (!data_dir) return base::Fail(data_dir.error());
  const std::string apps = platform::JoinPath(*data_dir, "applications");
  if (auto r = platform::MakeDirs(apps); !r) return r;
  const std::string desktop =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KIV 本地消息代理\n"
      "Exec=" + platform::DesktopExecQuote(exe_path) + " %u\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/nats;\n";
  if (auto r = platform::ReplaceFile(platform::JoinPath(apps, kDesktopFile), desktop); !r) return r;

  auto cfg_dir = platform::UserConfigDir();
  if (!cfg_dir) return base::Fail(cfg_dir.error());
  if (auto r = platform::MakeDirs(*cfg_dir); !r) return r;
  const std::string list_path = platform::JoinPath(cfg_dir->string(), "mimeapps.list");
  auto current = platform::ReadFile(list_path);
  // A read error stops here, so an existing list is not replaced by one built from nothing. An
  // empty optional is treated as empty text and yields just the section and its entry.
  if (!current) return base::Fail(current.error());
  return platform::ReplaceFile(list_path, SetDefaultHandler(current->value_or("")));
}

}  // namespace kiv::urischeme
