// Files and per-user folders, one implementation per platform (files_posix.cpp,
// files_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::platform {

// The program's arguments as UTF-8, the program name first. Windows hands main its
// arguments in the ANSI code page, so there they are read again as UTF-16.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// An environment variable's value as UTF-8; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The user's configuration directory as the system names it, without creating it.
base::Result<std::filesystem::path> UserConfigDir();

// The path of the running executable.
base::Result<std::filesystem::path> ExecutablePath();

// Creates `dir` with its parents (0755 before the umask); an existing directory is fine.
base::Result<void> MakeDirs(const std::filesystem::path& dir);

// Creates `dir` like MakeDirs, the last folder itself for the current user only (0700 on
// POSIX): it holds session ids, which are bearer tokens. An existing folder loses any
// access others had. On Windows the user's own %APPDATA% already keeps others out.
base::Result<void> MakePrivateDir(const std::filesystem::path& dir);

// Makes `path` readable and writable by the current user only (0600 on POSIX). When it
// is missing it is created empty if `create`, else left missing; an existing file loses
// any access others had.
base::Result<void> MakePrivateFile(const std::filesystem::path& path, bool create);

// A file longer than ReadFile's limit.
extern const base::Error kErrFileTooLarge;

// The whole content of the file, or nullopt when it does not exist. Only a regular file
// is read: anything else (a directory, a FIFO, a device) is an error found before the
// first read, so a FIFO with no writer does not block. A file longer than `max_bytes` is
// kErrFileTooLarge, found without reading more than `max_bytes` + 1 bytes of it.
base::Result<std::optional<std::string>> ReadFile(const std::filesystem::path& path,
                                                  std::size_t max_bytes = SIZE_MAX);

// Replaces the file with `bytes`, readable and writable by the current user only: written
// to a temporary file beside it, flushed, then renamed over it. Callers serialise writes
// to the same path.
base::Result<void> ReplaceFilePrivate(const std::filesystem::path& path, std::string_view bytes);

// The same, for files anyone may read (0644 on POSIX): desktop entries and the like.
base::Result<void> ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kiv::platform
