#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

#include "logging/output.h"

namespace kiv::logging {
namespace {

// Paths are UTF-8 inside the agent; the wide API is needed for non-ASCII folders.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

LogFile::~LogFile() { _close(fd_); }

bool LogFile::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
    const int n = _write(fd_, bytes.data(), chunk);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::ErrnoError("mkdir", ENOENT));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && !IsSeparator(dir[i])) continue;
    const std::string part = dir.substr(0, i);
    // "C:" alone names a drive, not a folder to create.
    if (part.size() == 2 && part[1] == ':') continue;
    const std::wstring wpart = Widen(part);
    if (_wmkdir(wpart.c_str()) != 0) {
      const int err = errno;
      const DWORD attrs = GetFileAttributesW(wpart.c_str());
      if (err != EEXIST || attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return base::Fail(base::ErrnoError("mkdir " + part, err == EEXIST ? ENOTDIR : err));
      }
    }
  }
  return {};
}

base::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path) {
  const int fd = _wopen(Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return std::make_unique<LogFile>(fd);
}

void WriteStderr(std::string_view bytes) {
  // A program started without a console has no standard error handle.
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

LocalTime ToLocal(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_s(&tm, &t) != 0) {
    // The C runtime converts no time before 1970 (a clock set far back): UTC, said so.
    const std::chrono::sys_seconds at{std::chrono::seconds(unix_seconds)};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{at - day};
    return LocalTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                     static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()), 0};
  }
  struct tm copy = tm;
  // _mkgmtime reads the local fields as if they were UTC; the difference is the offset.
  const int offset = static_cast<int>(_mkgmtime(&copy) - t);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

}  // namespace kiv::logging
