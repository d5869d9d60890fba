// Internal to logging: the operating-system side of the output (directories, the
// append-only day file, the standard error stream, local time) and the switch that
// every byte of output passes through.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logging.h"

namespace kiv::logging {

// A file opened for appending; closed when destroyed.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes all of `bytes`; false on failure.
  bool Write(std::string_view bytes) const;

 private:
  int fd_;
};

// Creates `dir` and its missing parents with permissions 0755.
base::Result<void> MakeDirs(const std::string& dir);
// Opens `path` write-only for appending, created with permissions 0600 when missing;
// an existing file loses any access for group and others.
base::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path);
// Writes to the process's standard error stream; failures are ignored, since a
// program without a console usually has none.
void WriteStderr(std::string_view bytes);

struct LocalTime {
  int year, month, day, hour, minute, second;
  int offset_seconds;  // east of UTC
};
LocalTime ToLocal(int64_t unix_seconds);

// The single destination of all output: the standard error stream and, when set,
// the current file. One lock around both writes keeps a record whole and in one
// file while the file is changed.
class FileSwitch {
 public:
  explicit FileSwitch(Sink stderr_sink) : stderr_(std::move(stderr_sink)) {}

  // A failure of one destination does not keep the bytes from the other.
  void Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    stderr_(bytes);
    if (file_ != nullptr) file_->Write(bytes);
  }
  // The caller keeps `file` open until the switch points elsewhere.
  void Point(const LogFile* file) {
    std::lock_guard lock(mu_);
    file_ = file;
  }

 private:
  std::mutex mu_;
  Sink stderr_;
  const LogFile* file_ = nullptr;
};

}  // namespace kiv::logging
