// Small path helpers shared by the platform pieces.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share.
base::Result<std::string> UserDataDir();
// Joins two path parts with one '/' (none added after a '\' on Windows).
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path ("." when it has none). On Windows '\' separates too.
std::string DirName(std::string_view path);

// Paths are UTF-8 text inside the agent. A std::filesystem::path made from a std::string
// decodes it in the ANSI code page on Windows, so text becomes a path, and a path text,
// only through these two.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& path);
// Quotes an argument for the Exec key of a desktop entry.
std::string DesktopExecQuote(std::string_view arg);

}  // namespace kiv::platform
