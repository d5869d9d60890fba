/*
 * Makes the system calls behind the log output on POSIX: it creates folders, opens a file for
 * appending, writes buffers and splits a Unix time into local fields. The log file and the
 * standard error stream share one write loop. OpenAppend gives its descriptor to a LogFile, whose
 * destructor closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "logging/output.h"

namespace kiv::logging {
namespace {

// write() may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// A signal that interrupts it before any byte is written is no failure.
bool WriteAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LogFile::~LogFile() { ::close(fd_); }

bool LogFile::Write(std::string_view bytes) const { return WriteAllFd(fd_, bytes); }

base::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::ErrnoError("mkdir", ENOENT));
  // Each prefix ending before a '/' and the whole path, shortest first.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (::mkdir(part.c_str(), 0755) != 0) {
      const int err = errno;
      struct stat st;
      // EEXIST is fine for a folder, but a plain file at "a/b" also gives it and is reported as
      // ENOTDIR.
      if (err != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::Fail(base::ErrnoError("mkdir " + part, err == EEXIST ? ENOTDIR : err));
      }
    }
    if (end == std::string::npos) break;
  }
  return {};
}

base::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // Owned from here on, so the error returns below close the descriptor.
  auto file = std::make_unique<LogFile>(fd);
  // Records name session ids, which are bearer tokens; a day file written by an older
  // version (0644) is tightened too.
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
    return base::Fail(base::ErrnoError("chmod " + path, errno));
  return file;
}

void WriteStderr(std::string_view bytes) { WriteAllFd(STDERR_FILENO, bytes); }

LocalTime ToLocal(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(tm.tm_gmtoff)};
}

}  // namespace kiv::logging
