/*
 * Takes the single-instance lock on Windows and hands back a function that releases it.
 */
#include <windows.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "singleinstance/singleinstance.h"

namespace kiv::singleinstance {

base::Result<Release> Acquire(const std::string& path) {
  const std::filesystem::path p = platform::PathFromUtf8(path);
  if (auto r = platform::MakeDirs(p.parent_path()); !r) return base::Fail(r.error());
  // Not inheritable: a started successor must not keep the lock alive.
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The file is opened shared, so a second instance gets past this point and is turned away by the
  // lock instead.
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail("open " + path + ": Windows error " + std::to_string(::GetLastError()));
  }
  // A zeroed OVERLAPPED starts the locked range at byte 0.
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    ::CloseHandle(h);
    return base::Fail(ErrAlreadyRunning());
  }
  // The handle stays open until this runs, so dropping it uncalled keeps the lock; call it once.
  return Release([h] {
    OVERLAPPED un{};
    ::UnlockFileEx(h, 0, 1, 0, &un);
    ::CloseHandle(h);
  });
}

}  // namespace kiv::singleinstance
