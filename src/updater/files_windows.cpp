/*
 * Writes and renames files through Win32 handles, turning failed calls into errors that carry the
 * system's own message. A factory opens the handle and hands it to an OutFile; Write appends
 * pieces in call order, and SyncAndClose comes last because it gives the handle up. An OutFile
 * destroyed earlier closes its handle without a flush and leaves the file on disk.
 */
#include <windows.h>

#include <random>

#include "updater/files.h"
#include "updater/pathtext.h"

namespace kiv::updater {

namespace {

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
    text = PathText(std::filesystem::path(std::wstring(buf, n)));
  }
  if (buf != nullptr) LocalFree(buf);
  // Codes without a system message still yield a text with their number.
  if (text.empty()) text = "Windows 错误 " + std::to_string(code);
  return text;
}

// Reads the calling thread's last error itself, so it has to follow the failed call with no other
// system call between.
base::Error lastError(std::string_view what, const std::filesystem::path& path) {
  return base::Error(std::string(what) + " " + PathText(path) + ": " + systemText(GetLastError()));
}

}  // namespace

struct OutFile::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
};

OutFile::OutFile(std::unique_ptr<Handle> h, std::filesystem::path path) : h_(std::move(h)), path_(std::move(path)) {}

OutFile::~OutFile() {
  if (h_->h != INVALID_HANDLE_VALUE) CloseHandle(h_->h);
}

base::Result<std::unique_ptr<OutFile>> OutFile::CreateUnique(const std::filesystem::path& dir,
                                                             std::string_view prefix) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    // sizeof counts the closing NUL, so 37 - 1 leaves the 36 usable characters.
    for (int i = 0; i < 8; ++i) name.push_back(kDigits[rd() % (sizeof kDigits - 1)]);
    path = dir / PathFromText(name);
    // Shared for deletion and renaming, so that the installer can move it while open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<OutFile>(new OutFile(std::make_unique<Handle>(Handle{h}), path));
    }
    // CREATE_NEW refuses a name already taken, and only that is worth another random name; other
    // errors would repeat, so they end the loop and are reported below.
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return base::Fail(lastError("create", path));
}

base::Result<std::unique_ptr<OutFile>> OutFile::Create(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(lastError("write", path));
  return std::unique_ptr<OutFile>(new OutFile(std::make_unique<Handle>(Handle{h}), path));
}

base::Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes in steps of at most 1 GiB: 2.5 GiB as 1,
    // 1 and 0.5.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(h_->h, data.data(), chunk, &n, nullptr)) return base::Fail(lastError("write", path_));
    data.remove_prefix(n);
  }
  return {};
}

base::Result<void> OutFile::SyncAndClose() {
  if (!FlushFileBuffers(h_->h)) return base::Fail(lastError("flush", path_));
  HANDLE h = h_->h;
  // Invalidated before the close, so that the destructor does not close the handle a second time.
  h_->h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) return base::Fail(lastError("close", path_));
  return {};
}

std::error_code RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Never MOVEFILE_COPY_ALLOWED: a copy would leave the running program where it is.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  // Win32 codes belong to system_category on Windows, which makes the error's message match the
  // code.
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

void CopyPermissions(const std::filesystem::path&, const std::filesystem::path&) {}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace kiv::updater
