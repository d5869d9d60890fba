// The x86-64 Windows agent under wine64, driven from the Linux side: where the program,
// Wine and the checks' own Wine prefix are, Linux paths as Windows sees them, Wine's own
// tools (reg, wineboot, taskkill), a virtual display, and the agent as a Linux process
// whose id is the Windows process's (wine execs into the program, so kill -9 ends
// exactly the agent).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::winetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the checks need from the machine. KIV_WIN_AGENT names the x86-64 agent; its
// Wine prefix and whatever the checks leave behind (logs, screenshots) go below
// KIV_WINE_DIR, else a folder "wine-e2e" beside the program.
struct WineSetup {
  std::string exe;
  std::string loader;  // wine64
  std::string server;  // wineserver
  std::string dir;
  std::string prefix;
  std::string display;  // the X display the agent gets, once one runs (VirtualDisplay)
  std::string missing;  // why the checks cannot run; empty when they can
};

inline WineSetup FindSetup() {
  WineSetup s;
  const char* exe = std::getenv("KIV_WIN_AGENT");
  if (exe == nullptr || *exe == '\0') {
    s.missing = "KIV_WIN_AGENT is not set (scripts/test-windows.sh sets it to the x86-64 agent it built)";
    return s;
  }
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) {
    s.missing = std::string("no Windows agent at ") + exe;
    return s;
  }
  s.exe = fs::absolute(exe).lexically_normal().string();
  // Debian keeps the 64-bit loader out of PATH; /usr/bin/wine runs it when wine32 is absent.
  s.loader = testing::FindOnPath("wine64", "/usr/lib/wine/wine64");
  s.server = testing::FindOnPath("wineserver", "/usr/lib/wine/wineserver");
  if (access(s.loader.c_str(), X_OK) != 0) {
    s.missing = "wine64 is not installed";
    return s;
  }
  const char* dir = std::getenv("KIV_WINE_DIR");
  s.dir = dir != nullptr && *dir != '\0' ? fs::absolute(dir).lexically_normal().string()
                                         : (fs::path(s.exe).parent_path() / "wine-e2e").string();
  s.prefix = s.dir + "/prefix";
  fs::create_directories(s.prefix, ec);
  return s;
}

// A Linux path as the Windows program sees it: Wine maps the root to drive Z:.
inline std::string WindowsPath(const std::string& linux_path) {
  std::string out = "Z:" + linux_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The environment every Wine process of the checks gets: the prefix, no debug output,
// no offer to install Mono or Gecko, and the checks' own display, if any.
inline std::map<std::string, std::string> WineEnv(const WineSetup& s) {
  return {{"WINEPREFIX", s.prefix},      {"WINEDEBUG", "-all"},     {"WINELOADER", s.loader},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"DISPLAY", s.display}, {"WAYLAND_DISPLAY", ""},
          {"KIV_WAIT_PID", ""}};
}

// An Xvfb of the checks' own. Under Wine the agent, a program without a console, can
// be asked to quit only through its window (SIGTERM ends it like kill, without its
// shutdown), and without a display it has none.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& scratch) {
    const std::string xvfb = testing::FindOnPath("Xvfb", "");
    if (xvfb.empty()) return;
    // The first number whose lock nobody holds; another Xvfb that takes it first makes
    // this one end, and the next number is tried.
    for (int n = 150; n < 250 && name_.empty(); ++n) {
      std::error_code ec;
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) continue;
      auto p = std::make_unique<testing::Process>(
          xvfb, std::vector<std::string>{":" + std::to_string(n), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
          std::map<std::string, std::string>{}, scratch + "/xvfb-" + std::to_string(n) + ".err");
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 100 && !p->Exited() && !fs::exists(socket, ec); ++i) std::this_thread::sleep_for(50ms);
      if (!p->Exited() && fs::exists(socket, ec)) {
        name_ = ":" + std::to_string(n);
        proc_ = std::move(p);
      }
    }
  }
  ~VirtualDisplay() {
    if (proc_) proc_->Stop(5s);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when Xvfb is missing or did not start.
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<testing::Process> proc_;
};

// A Wine program run to its end: its exit status (nullopt after `timeout`) and output.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};

inline RunResult RunWine(const WineSetup& s, const std::vector<std::string>& args, const std::string& scratch,
                         std::chrono::milliseconds timeout = 60s) {
  static int n = 0;
  const std::string base = scratch + "/wine-run-" + std::to_string(++n);
  testing::Process p(s.loader, args, WineEnv(s), base + ".err", base + ".out");
  RunResult r;
  r.status = p.Wait(timeout);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Makes the prefix once (wineboot) and keeps one wineserver for it running between the
// checks, which start a fresh test program each: it ends by itself 30 s after the last
// Wine process. Empty on success, else what failed.
inline std::string PreparePrefix(const WineSetup& s, const std::string& scratch) {
  {
    testing::Process server(s.server, {"-p30"}, WineEnv(s), scratch + "/wineserver.err");
    server.Wait(20s);
  }
  std::error_code ec;
  if (fs::exists(s.prefix + "/system.reg", ec) && fs::exists(s.prefix + "/drive_c/users", ec)) return {};
  RunResult r = RunWine(s, {"wineboot", "-i"}, scratch, 180s);
  if (!r.status) return "wineboot did not finish within 180 s";
  testing::Process wait(s.server, {"-w"}, WineEnv(s), scratch + "/wineserver-w.err");
  wait.Wait(60s);
  if (!fs::exists(s.prefix + "/system.reg", ec)) return "wineboot made no prefix: " + r.err;
  return {};
}

// %APPDATA% of the prefix's user, as a Linux path; empty before the prefix is made.
inline std::string AppData(const WineSetup& s) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s.prefix + "/drive_c/users", ec)) {
    if (e.path().filename() == "Public") continue;
    const fs::path roaming = e.path() / "AppData/Roaming";
    if (fs::is_directory(roaming, ec)) return roaming.string();
  }
  return {};
}

// Asks the prefix's agents to quit as Windows does, by closing their windows (taskkill
// /im without /f), until `ended` (which may wait a few seconds itself) says they did;
// false when they still ran after `timeout`. Asked again while they run: just after a
// start the window may not exist yet.
inline bool AskToQuit(const WineSetup& s, const std::string& scratch, const std::function<bool()>& ended,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RunWine(s, {"taskkill", "/im", fs::path(s.exe).filename().string()}, scratch);
    if (ended()) return true;
  }
  return false;
}

// The agent started by wine64. Its standard error reaches the file given, as Wine hands
// the Linux descriptors on to the first Windows process even without a console.
class Agent {
 public:
  Agent(const WineSetup& s, std::string scratch, std::string stderr_path, std::vector<std::string> args = {})
      : setup_(s),
        scratch_(std::move(scratch)),
        proc_(std::make_unique<testing::Process>(s.loader, WithExe(s, std::move(args)), WineEnv(s),
                                                 std::move(stderr_path))) {}
  ~Agent() { Kill(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  testing::Process& Proc() { return *proc_; }
  std::string Stderr() const { return proc_->Stderr(); }

  // Waits for the line that the services are up and returns their port; 0 when the
  // line did not come within `timeout`.
  uint16_t WaitReady(std::chrono::milliseconds timeout = 60s) {
    if (!proc_->WaitForStderr("服务已启动", timeout)) return 0;
    const std::string err = proc_->Stderr();
    const std::string mark = "addr=127.0.0.1:";
    const size_t at = err.find(mark, err.find("服务已启动"));
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(err.substr(at + mark.size())));
  }

  // kill -9; true when the process was still running and the signal ended it.
  bool Kill() {
    if (proc_->Exited()) return false;
    proc_->Signal(SIGKILL);
    return proc_->Wait(20s) == std::optional<int>(-SIGKILL);
  }

  // Asks the agent to quit as Windows does (AskToQuit) and returns its exit status;
  // nullopt when it still ran after 30 s.
  std::optional<int> Stop() {
    std::optional<int> status;
    AskToQuit(setup_, scratch_, [&] { return (status = proc_->Wait(5s)).has_value(); }, 30s);
    return status;
  }

 private:
  static std::vector<std::string> WithExe(const WineSetup& s, std::vector<std::string> args) {
    args.insert(args.begin(), s.exe);
    return args;
  }

  WineSetup setup_;
  std::string scratch_;
  std::unique_ptr<testing::Process> proc_;
};

}  // namespace kiv::winetest
