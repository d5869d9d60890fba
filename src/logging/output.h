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
// file while the file is changed. The file takes records below warnings only while
// it holds less than its cap.
class FileSwitch {
 public:
  FileSwitch(Sink stderr_sink, int64_t cap) : stderr_(std::move(stderr_sink)), cap_(cap) {}

  // A failure of one destination does not keep the bytes from the other. True for the
  // first record that the cap keeps out of the current file.
  bool Write(int level, std::string_view bytes) {
    std::lock_guard lock(mu_);
    stderr_(bytes);
    if (file_ == nullptr) return false;
    if (level < kWarn && size_ + static_cast<int64_t>(bytes.size()) > cap_) {
      const bool first = !capped_;
      capped_ = true;
      return first;
    }
    if (file_->Write(bytes)) size_ += static_cast<int64_t>(bytes.size());
    return false;
  }
  // The caller keeps `file` open until the switch points elsewhere; `size` is what it
  // holds already.
  void Point(const LogFile* file, int64_t size) {
    std::lock_guard lock(mu_);
    file_ = file;
    size_ = size;
    capped_ = false;
  }

 private:
  std::mutex mu_;
  Sink stderr_;
  const int64_t cap_;
  const LogFile* file_ = nullptr;
  int64_t size_ = 0;
  bool capped_ = false;
};

}  // namespace kiv::logging
