#include <signal.h>

#include <atomic>
#include <thread>

#include "tray/tray.h"

namespace kiv::tray {

namespace {
std::atomic<bool> g_connected{false};

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void PrepareProcess() {
  sigset_t set = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A page that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

void Run(std::function<void()> /*open_dashboard*/, std::function<void()> /*open_settings*/,
         std::function<void()> quit, StatusQueue& status) {
  g_connected = false;
  // The watcher stands in for the icon: it follows the connection state.
  std::thread watcher([&status] {
    while (auto v = status.Pop()) g_connected = *v;
  });
  sigset_t set = QuitSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (quit) quit();
  status.Close();
  watcher.join();
}

std::string CurrentTooltip() { return g_connected ? kTooltipConnected : kTooltipDisconnected; }

}  // namespace kiv::tray
