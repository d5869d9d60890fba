/*
 * Restarts the program on Windows by starting a successor and then ending this process. Restart
 * reads its own command line, drops the program name, filters the rest through RestartArgs and
 * quotes it back into one string; restartEnv supplies the environment in the same way. Text is
 * UTF-16 at the system calls and UTF-8 in between, so the shared filters work on plain strings. A
 * failed step returns an error with this process still running.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "lifecycle/lifecycle.h"

namespace kiv::lifecycle {

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures and the second fills; with an explicit length no terminator is
  // counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd.push_back(L' ');
  // An empty argument must become "" or it would vanish from the command line and shift those
  // after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  for (auto it = arg.begin();; ++it) {
    // Backslashes are special only before a quote: `a\"b` gets three before its quote, and a
    // trailing one is doubled so that it does not escape the closing quote.
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd.push_back(*it);
  }
  cmd.push_back(L'"');
}

base::Error LastError(std::string_view what) {
  return base::Error(std::string(what) + ": Windows error " + std::to_string(GetLastError()));
}

}  // namespace

std::vector<std::string> restartEnv() {
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ended by an empty one.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) env.push_back(Narrow(p));
    FreeEnvironmentStringsW(block);
  }
  return RestartEnvFrom(env, static_cast<long>(GetCurrentProcessId()));
}

base::Result<void> Restart(const std::shared_ptr<logging::Logger>& log, const std::string& exe) {
  std::wstring program = Widen(exe);
  if (program.empty()) {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A truncated path is reported as the full buffer size, hence the second test.
    if (n == 0 || n >= buf.size()) return base::Fail(LastError("GetModuleFileNameW"));
    buf.resize(n);
    program = buf;
  }

  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return base::Fail(LastError("CommandLineToArgvW"));
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.push_back(Narrow(argv[i]));
  LocalFree(argv);

  // Kept in a writable string because CreateProcessW may modify its command line buffer.
  std::wstring cmd;
  AppendQuoted(cmd, program);
  for (const auto& a : RestartArgs(rest)) AppendQuoted(cmd, Widen(a));

  std::wstring block;
  for (const auto& e : restartEnv()) {
    block += Widen(e);
    block.push_back(L'\0');
  }
  // The extra NUL after the last entry's own ends the block.
  block.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No inherited handles: pages' sockets and the database stay with this process.
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi)) {
    return base::Fail(LastError("CreateProcessW"));
  }
  // Closing the handles does not end the successor; it only gives up this process's references to
  // it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (log) log->Info("已拉起新进程，正在退出...", {{"pid", static_cast<int64_t>(pi.dwProcessId)}});
  // As _exit does: ExitProcess would still run the libraries' detach code, which can
  // block on a lock another thread of this process held when it was stopped.
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);  // not reached
}

}  // namespace kiv::lifecycle
