// A real nats-server with JetStream for integration tests: loopback only, a free
// port, its own store folder; stops with the object and can be stopped and started
// again on the same port and store (to test lost connections), frozen, or started
// without JetStream.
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
  explicit NatsServer(std::vector<std::string> extra_args = {})
      : extra_args_(std::move(extra_args)), port_(FreePort()) {}
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The server program: nats-server on PATH, else where Debian installs it.
  static std::string Binary() {
    if (const char* path = std::getenv("PATH")) {
      std::string p = path;
      size_t start = 0;
      while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
          std::filesystem::path candidate = std::filesystem::path(dir) / "nats-server";
          if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    return "/usr/sbin/nats-server";
  }

  // Starts the server and waits until it accepts connections; false when it didn't
  // within 10 s (its log is in LogText()).
  bool Start() {
    if (proc_) return true;
    ++starts_;
    std::vector<std::string> args{"-a", "127.0.0.1", "-p", std::to_string(port_), "-sd", dir_ / "store"};
    if (jetstream_) args.insert(args.begin(), "-js");
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    log_path_ = dir_ / ("nats-server-" + std::to_string(starts_) + ".log");
    proc_ = std::make_unique<Process>(Binary(), args, std::map<std::string, std::string>{}, log_path_);
    if (proc_->pid() <= 0) {
      proc_.reset();
      return false;
    }
    if (!proc_->WaitForStderr("Server is ready", std::chrono::seconds(10))) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts()) return true;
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
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string LogText() const { return proc_ ? proc_->Stderr() : std::string(); }

 private:
  bool Accepts() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::vector<std::string> extra_args_;
  bool jetstream_ = true;
  TempDir dir_;
  uint16_t port_;
  int starts_ = 0;
  std::string log_path_;
  std::unique_ptr<Process> proc_;
};

}  // namespace kiv::testing
