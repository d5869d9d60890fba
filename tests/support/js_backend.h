// What a site's back-end holds for the tests: a NATS connection that rides out server
// restarts (it reconnects for ever) and its JetStream context, able to create streams.
// Tests add the publishing they need on top.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nats/conn.h"
#include "nats/jetstream.h"

namespace kiv::testing {

// A file-backed stream of the given subjects (patterns such as "kiv.session.>" count
// as one), kept by `replicas` servers of a cluster.
inline bool AddFileStream(nats::JetStream& js, const std::string& name, const std::vector<std::string>& subjects,
                          int replicas = 1) {
  nats::StreamConfig sc;
  sc.name = name;
  sc.subjects = subjects;
  sc.storage = nats::StorageType::kFile;
  if (replicas > 1) sc.other["num_replicas"] = replicas;
  return static_cast<bool>(js.AddStream(sc));
}

class JsBackend {
 public:
  explicit JsBackend(const std::string& url) {
    nats::Options o;
    o.servers = url;
    o.max_reconnect = -1;
    o.reconnect_wait = std::chrono::milliseconds(200);
    o.connect_timeout = std::chrono::milliseconds(2000);
    if (auto c = nats::Conn::Connect(std::move(o))) {
      nc_ = std::move(*c);
      js_ = std::make_unique<nats::JetStream>(*nc_, nats::JetStreamOptions{.timeout = std::chrono::milliseconds(2000)});
    }
  }
  ~JsBackend() {
    js_.reset();
    if (nc_) nc_->Close();
  }
  JsBackend(const JsBackend&) = delete;
  JsBackend& operator=(const JsBackend&) = delete;

  bool ok() const { return js_ != nullptr; }

  bool AddStream(const std::string& name, const std::string& subject, int replicas = 1) {
    return AddFileStream(*js_, name, {subject}, replicas);
  }

 protected:
  std::shared_ptr<nats::Conn> nc_;
  std::unique_ptr<nats::JetStream> js_;
};

}  // namespace kiv::testing
