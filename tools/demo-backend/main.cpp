// kiv-demo-backend: the demonstration back-end that the dashboard's test tab talks to.
//   kiv-demo-backend [--listen 127.0.0.1:8080] [--nats nats://127.0.0.1:4222]
// Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "backend.h"
#include "logging/logging.h"

int main(int argc, char** argv) {
  auto opts = kiv::demobackend::ParseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n用法：%s [--listen host:port] [--nats url]\n", opts.error().Text().c_str(), argv[0]);
    return 2;
  }

  // Block the quit signals before any thread starts, then wait for one on this thread.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  auto level = std::make_shared<std::atomic<int>>(kiv::logging::kInfo);
  auto log = std::make_shared<kiv::logging::Logger>(
      [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }, level);

  kiv::demobackend::Backend backend(*opts, log);
  if (auto r = backend.Start(); !r) {
    log->Error("演示后端启动失败", {{"error", r.error()}});
    return 1;
  }
  int sig = 0;
  sigwait(&quit, &sig);
  log->Info("演示后端退出");
  backend.Stop();
  return 0;
}
