// The file operations of installs, one implementation per platform (files_posix.cpp,
// files_windows.cpp): files written to disk for good, renames that may move a running
// program aside, and the process id in backup names.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace kiv::updater {

// A file open for writing, closed when it goes.
class OutFile {
 public:
  // A new file in `dir` named `prefix` and a random part; never an existing one.
  static base::Result<std::unique_ptr<OutFile>> CreateUnique(const std::filesystem::path& dir, std::string_view prefix);
  // `path`, created or emptied.
  static base::Result<std::unique_ptr<OutFile>> Create(const std::filesystem::path& path);

  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  base::Result<void> Write(std::string_view data);
  // Flushes the file to the disk and closes it.
  base::Result<void> SyncAndClose();

 private:
  struct Handle;
  OutFile(std::unique_ptr<Handle> h, std::filesystem::path path);
  std::unique_ptr<Handle> h_;
  std::filesystem::path path_;
};

// Renames `from` to `to`, replacing a file there. A running program can be renamed on
// Windows too, but never overwritten or deleted.
std::error_code RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `to` the permissions `from` has, where files have such (not on Windows: a file
// made in the folder takes the folder's access rules).
void CopyPermissions(const std::filesystem::path& from, const std::filesystem::path& to);

long CurrentProcessId();

}  // namespace kiv::updater
