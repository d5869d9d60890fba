// A real restart on Windows: a child of the test restarts into this same program, whose
// successor run writes down what it was given.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "support/temp_dir.h"

namespace kiv::lifecycle {
namespace {

using namespace std::chrono_literals;

// Carries the output path from the test to its child and on to the successor through the inherited
// environment. Its presence tells a process that it is not the original test run.
constexpr wchar_t kOutVar[] = L"KIV_TEST_RESTART_OUT";

std::string utf8(const std::wstring& w) {
  std::u8string s = std::filesystem::path(w).u8string();
  return std::string(s.begin(), s.end());
}

// Goes through u8string because a path built from a plain std::string is read in the system's code
// page on Windows, not as UTF-8.
std::wstring wide(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring(); }

// An unset variable and an empty one both give nullopt. On success n excludes the terminator; for
// a value too long it is the size needed, hence the upper check.
std::optional<std::wstring> env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buf, n);
}

std::wstring ownPath() {
  std::wstring buf(32768, L'\0');
  // The call returns the length without the terminator, so resizing cuts the buffer down to the
  // path.
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

// The successor: the arguments after the program, then every KIV_WAIT_PID entry.
void recordAndExit(const std::wstring& out) {
  // Written under a temporary name and renamed when complete, since the waiting test takes the
  // file's existence to mean it is finished. Binary mode keeps "\n" from becoming "\r\n".
  std::ofstream f(std::filesystem::path(out + L".tmp"), std::ios::binary);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  f << "args " << argc - 1 << "\n";
  for (int i = 1; i < argc; ++i) f << utf8(argv[i]) << "\n";
  LocalFree(argv);
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one. Every match is
    // written, so a duplicate entry would show up as an extra line.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      if (std::wstring_view(p).starts_with(L"KIV_WAIT_PID=")) f << utf8(p) << "\n";
    }
    FreeEnvironmentStringsW(block);
  }
  // Windows does not let a file be renamed while this stream holds it open.
  f.close();
  std::filesystem::rename(std::filesystem::path(out + L".tmp"), std::filesystem::path(out));
  ExitProcess(0);
}

// The same body runs in three processes: the test starts a child, the child calls Restart, and the
// successor records what it got.
TEST(RestartWindowsTest, StartsTheProgramWithTheSameArgumentsAndOneWaitPid) {
  if (auto out = env(kOutVar)) {
    // The child (KIV_WAIT_PID=1) restarts; its successor (the child's id) records.
    if (env(L"KIV_WAIT_PID") != L"1") recordAndExit(*out);
    auto r = Restart(nullptr, "");
    ExitProcess(r ? 4 : 5);  // Restart returns only on failure
  }

  kiv::testing::TempDir dir;
  const std::wstring out = wide(dir.Path()) + L"\\输出 out";
  // The filter makes child and successor run only this test. The others try spaces, quotes, a
  // trailing backslash and an empty argument. "-config" comes last, because a link right after it
  // would be kept as its value.
  const std::vector<std::wstring> args = {
      L"--gtest_filter=RestartWindowsTest.StartsTheProgramWithTheSameArgumentsAndOneWaitPid",
      L"配置 目录\\config.json", L"say \"hi\"", L"trailing\\", L"", L"nats://dropped", L"-config"};
  std::wstring cmd = L"\"" + ownPath() + L"\"";
  for (const auto& a : args) {
    // Quoted as CommandLineToArgvW reads it back.
    cmd += L" \"";
    size_t slashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // Backslashes are doubled only before a quote: say "hi" becomes say \"hi\", while the one in
      // the config path stays single. Those at the end are doubled below, as the closing quote
      // follows them.
      cmd.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      cmd.push_back(c);
    }
    cmd.append(slashes * 2, L'\\');
    cmd += L"\"";
  }
  SetEnvironmentVariableW(kOutVar, out.c_str());
  SetEnvironmentVariableW(L"KIV_WAIT_PID", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring program = ownPath();
  // CreateProcessW may write to the command line, so it gets the string's own buffer.
  BOOL started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  // Removed again so that later tests in this process do not take themselves for the child.
  SetEnvironmentVariableW(kOutVar, nullptr);
  SetEnvironmentVariableW(L"KIV_WAIT_PID", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);

  const std::filesystem::path got_path(out);
  // The child's end does not mean the successor has finished, so wait up to 10 s for its file.
  for (int i = 0; i < 1000 && !std::filesystem::exists(got_path); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(got_path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Seven arguments were passed and the link is dropped, leaving six.
  std::vector<std::string> want = {"args 6"};
  for (const auto& a : args) {
    if (!a.starts_with(L"nats://")) want.push_back(utf8(a));
  }
  want.push_back("KIV_WAIT_PID=" + std::to_string(pi.dwProcessId));
  EXPECT_EQ(lines, want);
}

TEST(RestartWindowsTest, AMissingProgramIsAnError) {
  auto r = Restart(nullptr, "C:\\nonexistent\\kiv-agent.exe");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("CreateProcessW"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace kiv::lifecycle
