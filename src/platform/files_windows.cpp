/*
 * Reads and replaces files, makes directories, and looks up arguments, environment values and
 * standard paths through the wide-character Windows calls. The two Utf8 overloads turn the
 * system's text into UTF-8, and WinError turns an error code into a readable message. Open files
 * are held in a Handle, so early error returns close them. Writing goes to a temporary file that
 * is then renamed over the target, and reading is bounded by the caller's size limit.
 */
#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace kiv::platform {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // INVALID_HANDLE_VALUE marks both a failed open and a handle already closed by Close.
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  // Closes early so the caller can see a failure, which the destructor would drop. The handle is
  // cleared either way, so the destructor does not close it again.
  bool Close() {
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

std::string Utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  // The first call measures and the second fills; the explicit length keeps a terminator out of
  // the count.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

base::Error WinError(std::string_view what, const fs::path& p, DWORD err) {
  wchar_t* msg = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  // Falls back to the bare number when the system has no text for the code. The loop below trims
  // the ending, so "Access is denied." and its line break become "Access is denied".
  std::wstring text = n > 0 ? std::wstring(msg, n) : L"Windows error " + std::to_wstring(err);
  if (msg != nullptr) ::LocalFree(msg);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) text.pop_back();
  return base::Error(std::string(what) + " " + Utf8(p) + ": " + Utf8(text));
}

}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  // argv arrives in the ANSI code page, so the wide command line is split again and converted;
  // argv serves when that fails.
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Utf8(std::wstring(wargv[i])));
  ::LocalFree(wargv);
  return out;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = PathFromUtf8(name).wstring();
  // With no buffer the call returns the size including the terminator, the second call the length
  // without it: for "abc", 4 and then 3.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // An empty value also returns 0, so the error code, cleared beforehand, tells it from a variable
  // removed between the calls.
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  return Utf8(value);
}

Result<fs::path> UserConfigDir() {
  DWORD n = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n == 0) return Fail("%AppData% is not defined");
  std::wstring dir(n, L'\0');
  n = ::GetEnvironmentVariableW(L"APPDATA", dir.data(), n);
  if (n == 0) return Fail("%AppData% is not defined");
  dir.resize(n);
  return fs::path(dir);
}

Result<fs::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(WinError("GetModuleFileName", fs::path(), ::GetLastError()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and on, until it fits.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + Utf8(dir) + ": " + ec.message());
  return {};
}

// The user's own %APPDATA% keeps others out through the access it passes down.
Result<void> MakePrivateDir(const fs::path& dir) { return MakeDirs(dir); }

Result<void> MakePrivateFile(const fs::path& path, bool create) {
  if (!create) return {};
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, ::GetLastError()));
  return {};
}

const base::Error kErrFileTooLarge = base::Error::Sentinel("文件过大");

Result<std::optional<std::string>> ReadFile(const fs::path& path, std::size_t max_bytes) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // A missing file is an empty optional, not an error, which also tells it from an empty file.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(WinError("open", path, err));
  }
  // Pipes and devices (CON, NUL, COM1...) are not files to read whole.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(Utf8(path) + " 不是普通文件");
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h.get(), &size)) return Fail(WinError("stat", path, ::GetLastError()));
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) return Fail(kErrFileTooLarge);
  std::string out;
  char buf[8192];
  // The limit is checked before appending, so out stays within max_bytes and the subtraction
  // cannot wrap: with a limit of 10000, after 8192 bytes at most 1808 more are taken.
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(WinError("read", path, ::GetLastError()));
    if (n == 0) break;
    // The file may have grown since its size was read.
    if (n > max_bytes - out.size()) return Fail(kErrFileTooLarge);
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

// The file lies in the user's own %APPDATA%, whose inherited access is the user's alone.
Result<void> ReplaceFilePrivate(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += L".tmp";
  auto fail = [&](std::string_view what) {
    base::Error e = WinError(what, tmp, ::GetLastError());
    ::DeleteFileW(tmp.c_str());
    return Fail(std::move(e));
  };
  {
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return Fail(WinError("open", tmp, ::GetLastError()));
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit count, so large content goes out in pieces of at most 1 GiB.
      DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
      DWORD n = 0;
      if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) return fail("write");
      bytes.remove_prefix(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target name on
    // incomplete content.
    if (!::FlushFileBuffers(h.get())) return fail("sync");
    // The file was opened without sharing, so it must be closed before the rename.
    if (!h.Close()) return fail("close");
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename");
  return {};
}

Result<void> ReplaceFile(const fs::path& path, std::string_view bytes) { return ReplaceFilePrivate(path, bytes); }

}  // namespace kiv::platform
