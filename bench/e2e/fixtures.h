// The NATS server and the agent as the benchmark programs run them: each with a
// folder of its own, started as child processes.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    if (js_) jsCtx_Destroy(js_);
    if (nc_) natsConnection_Destroy(nc_);
  }

  bool Start() {
    if (!server_.Start()) return false;
    if (natsConnection_ConnectTo(&nc_, Url().c_str()) != NATS_OK) return false;
    return natsConnection_JetStream(&js_, nc_, nullptr) == NATS_OK;
  }

  std::string Url() const { return server_.Url(); }
  pid_t pid() const { return server_.pid(); }

  bool AddStream(const char* name, const char* subject) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    const char* subjects[] = {subject};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    jsErrCode code{};
    natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, &code);
    jsStreamInfo_Destroy(si);
    return s == NATS_OK;
  }

  // Confirmed one by one: for large payloads, a few at a time.
  bool Publish(const std::string& subject, const std::string& payload) {
    jsPubAck* ack = nullptr;
    jsErrCode code{};
    natsStatus s =
        js_Publish(&ack, js_, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr, &code);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }

  // A durable pull consumer with the settings the agent gives its session consumers,
  // delivering everything the subject holds.
  bool AddConsumer(const std::string& durable, const std::string& subject) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.FilterSubject = subject.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = int64_t{20} * 1'000'000'000;
    cc.DeliverPolicy = js_DeliverAll;
    cc.MaxDeliver = -1;
    cc.MaxAckPending = std::max(2 * kPullBatch, 1000);
    cc.InactiveThreshold = int64_t{24} * 3600 * 1'000'000'000;
    jsConsumerInfo* ci = nullptr;
    jsErrCode code{};
    natsStatus s = js_AddConsumer(&ci, js_, kStream, &cc, nullptr, &code);
    jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK) std::fprintf(stderr, "add consumer %s: %s\n", durable.c_str(), nats_GetLastError(nullptr));
    return s == NATS_OK;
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
    jsConsumerInfo* ci = nullptr;
    jsErrCode code{};
    if (js_GetConsumerInfo(&ci, js_, kStream, durable.c_str(), nullptr, &code) == NATS_OK && ci) {
      p.ok = true;
      p.delivered = ci->Delivered.Consumer;
      p.pending = ci->NumPending;
      p.ack_pending = ci->NumAckPending;
      p.redelivered = static_cast<uint64_t>(ci->NumRedelivered);
    }
    jsConsumerInfo_Destroy(ci);
    return p;
  }

 private:
  kiv::testing::NatsServer server_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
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

  pid_t pid() const { return child_ ? child_->pid() : -1; }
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
