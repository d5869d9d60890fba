// The NATS server and the agent as the benchmark programs run them: each with a
// folder of its own, started as child processes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "nats/jetstream.h"
#include "proc.h"
#include "support/nats_server.h"

namespace kiv::bench {

inline constexpr const char* kStream = "KIV_SESSIONS";
// The agent's default pull batch, which the consumers made here copy.
inline constexpr int kPullBatch = 200;

// The last `n` lines of `text`.
inline std::string LastLines(const std::string& text, int n) {
  size_t at = text.size();
  while (n-- > 0 && at > 0) {
    size_t nl = at >= 2 ? text.rfind('\n', at - 2) : std::string::npos;
    at = nl == std::string::npos ? 0 : nl + 1;
  }
  return text.substr(at);
}

// ---- NATS side: the server, streams, consumers and their progress ----

class Nats {
 public:
  // The store lives below `dir`, on the disk the figures are about.
  Nats(const std::string& bin, const std::string& dir) : server_(kiv::testing::NatsServer::InFolder(bin, dir)) {}
  ~Nats() {
    js_.reset();
    if (nc_) nc_->Close();
  }

  bool Start() {
    if (!server_.Start()) return false;
    nats::Options o;
    o.servers = Url();
    auto c = nats::Conn::Connect(std::move(o));
    if (!c) return false;
    nc_ = std::move(*c);
    js_ = std::make_unique<nats::JetStream>(*nc_);
    return true;
  }

  std::string Url() const { return server_.Url(); }
  pid_t Pid() const { return server_.Pid(); }

  bool AddStream(const char* name, const char* subject) {
    nats::StreamConfig cfg;
    cfg.name = name;
    cfg.subjects = {subject};
    cfg.storage = nats::StorageType::kFile;
    return static_cast<bool>(js_->AddStream(cfg));
  }

  // Confirmed one by one: for large payloads, a few at a time.
  bool Publish(const std::string& subject, const std::string& payload) {
    return static_cast<bool>(js_->Publish(subject, {}, payload));
  }

  // A durable pull consumer with the settings the agent gives its session consumers,
  // delivering everything the subject holds.
  bool AddConsumer(const std::string& durable, const std::string& subject) {
    nats::ConsumerConfig cc;
    cc.durable_name = durable;
    cc.filter_subject = subject;
    cc.ack_policy = nats::AckPolicy::kExplicit;
    cc.ack_wait_ns = int64_t{20} * 1'000'000'000;
    cc.deliver_policy = nats::DeliverPolicy::kAll;
    cc.max_deliver = -1;
    cc.max_ack_pending = std::max(2 * kPullBatch, 1000);
    cc.inactive_threshold_ns = int64_t{24} * 3600 * 1'000'000'000;
    auto ci = js_->AddConsumer(kStream, cc);
    if (!ci) std::fprintf(stderr, "add consumer %s: %s\n", durable.c_str(), ci.error().Text().c_str());
    return static_cast<bool>(ci);
  }

  struct Progress {
    bool ok = false;
    uint64_t delivered = 0;
    uint64_t pending = 0;
    int64_t ack_pending = 0;
    uint64_t redelivered = 0;
    bool Done() const { return ok && delivered > 0 && pending == 0 && ack_pending == 0; }
  };

  Progress Consumer(const std::string& durable) {
    Progress p;
    if (auto ci = js_->GetConsumerInfo(kStream, durable)) {
      p.ok = true;
      p.delivered = ci->delivered.consumer_seq;
      p.pending = ci->num_pending;
      p.ack_pending = ci->num_ack_pending;
      p.redelivered = static_cast<uint64_t>(ci->num_redelivered);
    }
    return p;
  }

 private:
  kiv::testing::NatsServer server_;
  std::shared_ptr<nats::Conn> nc_;
  std::unique_ptr<nats::JetStream> js_;
};

// ---- the agent under test ----

class Agent {
 public:
  // `extra` is more members for config.json, as JSON text without braces (only for
  // experiments: the figures are measured with the default settings).
  Agent(const std::string& bin, const std::string& dir, const std::string& nats_url, const std::string& extra = "")
      : bin_(bin), dir_(dir), port_(FreePort()) {
    std::filesystem::create_directories(dir_ + "/config/kiv-nats-agent");
    std::filesystem::create_directories(dir_ + "/data");
    std::string cfg = "{\n  \"natsUrl\": \"" + nats_url + "\",\n  \"port\": " + std::to_string(port_) +
                      (extra.empty() ? "" : ",\n  " + extra) + "\n}";
    FILE* f = std::fopen((dir_ + "/config/kiv-nats-agent/config.json").c_str(), "w");
    std::fputs(cfg.c_str(), f);
    std::fclose(f);
  }
  ~Agent() { Stop(); }

  // Spawns the agent and returns the nanoseconds until its port accepted a
  // connection, or -1 when it did not within 10 s.
  int64_t Start() {
    ++starts_;
    const int64_t t0 = NowNs();
    child_ = std::make_unique<Process>(
        bin_, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", dir_},
                                           {"XDG_CONFIG_HOME", dir_ + "/config"},
                                           {"XDG_DATA_HOME", dir_ + "/data"}},
        dir_ + "/agent-" + std::to_string(starts_) + ".log", dir_ + "/out.log");
    while (NowNs() - t0 < 10'000'000'000) {
      if (Accepts(port_)) return NowNs() - t0;
      if (child_->Exited()) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
  }

  // Stops the agent; when it had ended already (it crashed), returns the end of its
  // log.
  std::string Stop() {
    std::string crash;
    if (child_ && child_->Exited()) {
      crash = LastLines(child_->Stderr(), 4);
      if (crash.empty()) crash = "(nothing logged)";
    }
    if (child_) child_->Stop(std::chrono::seconds(15));
    child_.reset();
    return crash;
  }

  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  uint16_t port() const { return port_; }
  std::string Log() const { return child_ ? child_->Stderr() : std::string(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string bin_, dir_;
  uint16_t port_;
  int starts_ = 0;
  std::unique_ptr<Process> child_;
};

}  // namespace kiv::bench
