// A real nats-server with JetStream for the tests and the benchmarks: loopback only,
// a free port, its own store folder; stops with the object and can be stopped (or
// killed) and started again on the same port and store (to test lost connections),
// frozen, or started without JetStream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::testing {

class NatsServer {
 public:
  // `extra_args` go to the server as they are (for example {"--auth", "secret"}).
  explicit NatsServer(std::vector<std::string> extra_args = {}) : NatsServer(Binary(), "", std::move(extra_args)) {}
  // The server program `binary`, with its store and logs below `dir` instead of a
  // temporary folder.
  static NatsServer InFolder(std::string binary, std::string dir) {
    return NatsServer(std::move(binary), std::move(dir), {});
  }
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The server program: nats-server on PATH, else where Debian installs it.
  static std::string Binary() { return FindOnPath("nats-server", "/usr/sbin/nats-server"); }

  // Starts the server and waits until it accepts connections; false when it didn't
  // within 10 s (its log is in LogText()).
  bool Start() {
    if (proc_) return true;
    ++starts_;
    std::vector<std::string> args{"-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", dir_ + "/store"};
    if (jetstream_) args.insert(args.begin(), "-js");
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    log_path_ = dir_ + "/nats-server-" + std::to_string(starts_) + ".log";
    proc_ = std::make_unique<Process>(binary_, args, std::map<std::string, std::string>{}, log_path_);
    if (proc_->Pid() <= 0) {
      proc_.reset();
      return false;
    }
    if (!proc_->WaitForStderr("Server is ready", std::chrono::seconds(10))) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits for its end.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGCONT);
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(std::chrono::seconds(5))) {
      proc_->Signal(SIGKILL);
      proc_->Wait(std::chrono::seconds(5));
    }
    proc_.reset();
  }

  // Ends the server at once (SIGKILL), as a crash would: no goodbye to its clients or
  // to the other servers of its cluster.
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    proc_->Wait(std::chrono::seconds(5));
    proc_.reset();
  }
  // Started, and not stopped or killed since.
  bool Running() const { return proc_ != nullptr; }

  bool Restart() {
    Stop();
    return Start();
  }

  // Whether the next Start enables JetStream (it does unless told otherwise).
  void SetJetStream(bool on) { jetstream_ = on; }

  // Stops the running server in its tracks (SIGSTOP): its sockets stay open but
  // nothing is answered, as with a hung server. Thaw resumes it; Stop thaws first.
  void Freeze() {
    if (proc_) proc_->Signal(SIGSTOP);
  }
  void Thaw() {
    if (proc_) proc_->Signal(SIGCONT);
  }

  uint16_t port() const { return port_; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string LogText() const { return proc_ ? proc_->Stderr() : std::string(); }

 private:
  // An empty `dir`: a temporary folder, removed with the object.
  NatsServer(std::string binary, std::string dir, std::vector<std::string> extra_args)
      : binary_(std::move(binary)), extra_args_(std::move(extra_args)), port_(FreePort()) {
    if (dir.empty()) {
      temp_.emplace();
      dir = temp_->Path();
    }
    std::filesystem::create_directories(dir);
    dir_ = std::move(dir);
  }

  std::string binary_;
  std::vector<std::string> extra_args_;
  bool jetstream_ = true;
  std::optional<TempDir> temp_;
  std::string dir_;
  uint16_t port_;
  int starts_ = 0;
  std::string log_path_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kiv::testing
