// Small path helpers shared by the platform pieces.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share.
base::Result<std::string> UserDataDir();
// Joins two path parts with one '/'.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);
// Quotes an argument for the Exec key of a desktop entry.
std::string DesktopExecQuote(std::string_view arg);

}  // namespace kiv::platform
