// The demonstration back-end: what a site's back-end does for the agent, kept
// small. It hands out sessions, publishes messages to a session's subject through
// JetStream, and expires sessions with the invalid marker. It also creates the two
// streams the agent expects when they are missing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "httpserver/httpserver.h"
#include "logging/logging.h"
#include "nats/conn.h"
#include "nats/jetstream.h"

namespace kiv::demobackend {

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string nats = "nats://127.0.0.1:4222";
  std::string stream = "KIV_SESSIONS";
  std::string subject_prefix = "kiv.session.";
  std::string actions_stream = "KIV_ACTIONS";
  std::string actions_subject = "kiv.agent.actions";
};

// Parses --listen, --nats, --stream, --prefix, --actions-stream, --actions-subject
// ("--name value" or "--name=value"). Fails on anything else.
base::Result<Options> ParseArgs(int argc, char** argv);

class Backend {
 public:
  explicit Backend(Options opts, std::shared_ptr<logging::Logger> log);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Connects to NATS (retrying for up to `connect_wait`), makes sure the streams
  // exist, and starts serving HTTP.
  base::Result<void> Start(std::chrono::milliseconds connect_wait = std::chrono::seconds(10));
  // Stops serving and closes the connection.
  void Stop();

  // The address actually listened on, "host:port".
  std::string Addr() const { return addr_; }

 private:
  base::Result<void> EnsureStream(const std::string& name, const std::string& subject);
  void handle(std::shared_ptr<httpserver::Exchange> ex);
  // Publishes on the worker thread, so no io thread waits for JetStream.
  void Publish(std::shared_ptr<httpserver::Exchange> ex, std::string session_id, std::string body, bool expire);
  void Post(std::function<void()> job);
  void WorkLoop(std::stop_token token);

  Options opts_;
  std::shared_ptr<logging::Logger> log_;
  std::shared_ptr<nats::Conn> nc_;
  std::unique_ptr<nats::JetStream> js_;
  std::unique_ptr<httpserver::IoPool> io_;
  std::unique_ptr<httpserver::Server> server_;
  std::string addr_;

  std::mutex jobs_mu_;
  std::condition_variable_any jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread worker_;
};

}  // namespace kiv::demobackend
