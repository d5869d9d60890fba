// Files and per-user folders, one implementation per platform (files_posix.cpp,
// files_windows.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// The user's configuration directory as the system names it, without creating it.
base::Result<std::filesystem::path> UserConfigDir();

// The path of the running executable.
base::Result<std::filesystem::path> ExecutablePath();

// Creates `dir` with its parents (0755 before the umask); an existing directory is fine.
base::Result<void> MakeDirs(const std::filesystem::path& dir);

// The whole content of the file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadFile(const std::filesystem::path& path);

// Replaces the file with `bytes`, readable and writable by the current user only: written
// to a temporary file beside it, flushed, then renamed over it. Callers serialise writes
// to the same path.
base::Result<void> ReplaceFilePrivate(const std::filesystem::path& path, std::string_view bytes);

// The same, for files anyone may read (0644 on POSIX): desktop entries and the like.
base::Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv::platform
