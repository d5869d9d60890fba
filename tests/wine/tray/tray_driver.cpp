// A stand-in for the agent in the tray check: the real tray with callbacks that only
// write lines to a log, and a connection that comes up a second after start.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tray/tray.h"

namespace {

std::mutex g_log_mu;
std::string g_log_path = "tray-driver.log";

void Log(const std::string& line) {
  std::lock_guard lock(g_log_mu);
  std::ofstream(g_log_path, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  kiv::tray::PrepareProcess();
  if (argc > 1) g_log_path = argv[1];
  Log("started; tooltip " + kiv::tray::CurrentTooltip());

  kiv::tray::StatusQueue status;
  std::jthread feeder([&status](std::stop_token stop) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    status.TryPush(true);
    // The icon's window applies the change; report once it shows.
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
      if (kiv::tray::CurrentTooltip() == kiv::tray::kTooltipConnected) {
        Log("tooltip " + kiv::tray::CurrentTooltip());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Log("tooltip never changed");
  });

  kiv::tray::Run([] { Log("open dashboard"); }, [] { Log("open settings"); }, [] { Log("quit"); }, status);
  feeder.request_stop();
  feeder.join();
  Log("run returned");
  return 0;
}
