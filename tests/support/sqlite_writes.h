// Watches, and may fail, the writes SQLite's own file layer makes (the Unix layer's
// write/pwrite/pwrite64, the Windows layer's WriteFile), by the path of the file each
// reaches. For the tests of what reaches the disk and of a full disk; only for programs
// that link SQLite.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>

#include <sys/types.h>
#include <unistd.h>
#endif

namespace kiv::testing {

// Called for each write with the file's path, on whatever thread writes: true lets the
// write through, false fails it as a full disk would.
using SqliteWriteFilter = bool (*)(std::string_view path);

// While it lives, every write of the default file layer goes through `filter`. One at a
// time.
class SqliteWrites {
 public:
  explicit SqliteWrites(SqliteWriteFilter filter) : vfs_(sqlite3_vfs_find(nullptr)) {
    Filter().store(filter);
    if (vfs_ == nullptr || vfs_->xSetSystemCall == nullptr) return;
#ifdef _WIN32
    Hook<0>("WriteFile", reinterpret_cast<sqlite3_syscall_ptr>(&WriteFileHook));
#else
    Hook<0>("write", reinterpret_cast<sqlite3_syscall_ptr>(&WriteHook));
    Hook<1>("pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&PwriteHook<1>));
    Hook<2>("pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&PwriteHook<2>));
#endif
  }
  ~SqliteWrites() {
    if (vfs_ != nullptr && vfs_->xSetSystemCall != nullptr) vfs_->xSetSystemCall(vfs_, nullptr, nullptr);
    Filter().store(nullptr);
  }
  SqliteWrites(const SqliteWrites&) = delete;
  SqliteWrites& operator=(const SqliteWrites&) = delete;

  // Whether the layer let its calls be replaced: false leaves the writes unwatched.
  bool Hooked() const { return hooked_; }

 private:
  static std::atomic<SqliteWriteFilter>& Filter() {
    static std::atomic<SqliteWriteFilter> filter{nullptr};
    return filter;
  }
  template <int I>
  static sqlite3_syscall_ptr& Real() {
    static sqlite3_syscall_ptr real = nullptr;
    return real;
  }
  template <int I>
  void Hook(const char* name, sqlite3_syscall_ptr hook) {
    Real<I>() = vfs_->xGetSystemCall(vfs_, name);
    if (Real<I>() != nullptr && vfs_->xSetSystemCall(vfs_, name, hook) == SQLITE_OK) hooked_ = true;
  }
  static bool Allowed(const std::string& path) {
    const SqliteWriteFilter filter = Filter().load();
    return filter == nullptr || filter(path);
  }

#ifdef _WIN32
  static std::string PathOf(HANDLE h) {
    wchar_t buf[4096];
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf, 4096, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 4096) return {};
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
  }
  static BOOL WINAPI WriteFileHook(HANDLE h, LPCVOID buf, DWORD n, LPDWORD written, LPOVERLAPPED ov) {
    if (!Allowed(PathOf(h))) {
      ::SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    using Fn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    return reinterpret_cast<Fn>(Real<0>())(h, buf, n, written, ov);
  }
#else
  static std::string PathOf(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  static ssize_t WriteHook(int fd, const void* buf, size_t n) {
    if (!Allowed(PathOf(fd))) {
      errno = ENOSPC;
      return -1;
    }
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(Real<0>())(fd, buf, n);
  }
  template <int I>
  static ssize_t PwriteHook(int fd, const void* buf, size_t n, off_t off) {
    if (!Allowed(PathOf(fd))) {
      errno = ENOSPC;
      return -1;
    }
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(Real<I>())(fd, buf, n, off);
  }
#endif

  sqlite3_vfs* vfs_;
  bool hooked_ = false;
};

}  // namespace kiv::testing
