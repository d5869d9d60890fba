// Per-user locations and small file helpers shared by the POSIX platform pieces.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; error when neither is set.
base::Result<std::string> UserConfigDir();
// $XDG_DATA_HOME, else $HOME/.local/share.
base::Result<std::string> UserDataDir();
// Path of the running executable (symbolic links resolved by the kernel).
base::Result<std::string> ExecutablePath();
// mkdir -p with the given mode for the directories it creates.
base::Result<void> MakeDirs(const std::string& dir, unsigned mode = 0755);
// Writes the whole content through a temporary file and a rename, so readers never
// see half a file.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0644);
// Reads the whole file; a missing file is an error whose Is(ErrNotFound()) holds.
base::Result<std::string> ReadFile(const std::string& path);
const base::Error& ErrNotFound();
// Joins two path parts with one '/'.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);
// Quotes an argument for the Exec key of a desktop entry.
std::string DesktopExecQuote(std::string_view arg);

}  // namespace kiv::platform
