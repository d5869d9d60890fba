// A JetStream cluster of nats-server processes on loopback, each with its own client,
// route and monitoring ports and store, for tests that lose the server a client is
// connected to. A member is killed and started again through server(i); the
// monitoring ports tell which member a client is on and whether a member has caught
// up with the cluster. Users link Boost.JSON.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/nats_server.h"
#include "support/net.h"

namespace kiv::testing {

class NatsCluster {
 public:
  explicit NatsCluster(int size = 3, const std::string& name = "kiv") {
    std::vector<uint16_t> route_ports;
    for (int i = 0; i < size; ++i) {
      route_ports.push_back(FreePort());
      monitor_ports_.push_back(FreePort());
    }
    for (int i = 0; i < size; ++i) {
      std::string routes;
      for (int j = 0; j < size; ++j) {
        if (j == i) continue;
        if (!routes.empty()) routes += ",";
        routes += "nats://127.0.0.1:" + std::to_string(route_ports[j]);
      }
      // JetStream in a cluster needs a name for each server and for the cluster.
      servers_.push_back(std::make_unique<NatsServer>(std::vector<std::string>{
          "--cluster", "nats://127.0.0.1:" + std::to_string(route_ports[i]), "--routes", routes, "--cluster_name",
          name, "--server_name", name + "-" + std::to_string(i), "-m", std::to_string(monitor_ports_[i])}));
    }
  }

  // Starts every server and waits until each one's JetStream is healthy (in touch
  // with a meta leader); false when that took longer than `timeout`.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (auto& s : servers_) {
      if (!s->Start()) return false;
    }
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (!WaitHealthy(i, timeout)) return false;
    }
    return true;
  }

  size_t Size() const { return servers_.size(); }
  NatsServer& Server(size_t i) { return *servers_[i]; }

  // Every server's URL, comma-separated, as clients take a list of servers.
  std::string Urls() const {
    std::string out;
    for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->Url();
    return out;
  }

  // Whether server i answers its health check: JetStream in touch with the meta
  // leader and current with every stream and consumer it keeps a replica of.
  bool Healthy(size_t i) const {
    if (!servers_[i]->Running()) return false;
    std::string answer = HttpRequest(monitor_ports_[i], "GET", "/healthz");
    return answer.starts_with("HTTP/1.1 200") && HttpBody(answer).find("\"ok\"") != std::string::npos;
  }
  bool WaitHealthy(size_t i, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Healthy(i)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Client connections on server i that gave the name `client_name`; -1 when the
  // server is down or its monitoring gave no readable answer.
  int ClientsNamed(size_t i, const std::string& client_name) const {
    if (!servers_[i]->Running()) return -1;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(HttpBody(HttpRequest(monitor_ports_[i], "GET", "/connz")), ec);
    const boost::json::value* conns = ec || !v.is_object() ? nullptr : v.as_object().if_contains("connections");
    if (!conns || !conns->is_array()) return -1;
    int n = 0;
    for (const auto& c : conns->get_array()) {
      const boost::json::value* name = c.is_object() ? c.as_object().if_contains("name") : nullptr;
      if (name && name->is_string() && name->get_string() == client_name) ++n;
    }
    return n;
  }

  // The server that the one client named `client_name` is connected to; -1 while no
  // running server, or more than one connection, shows that name.
  int ServerOf(const std::string& client_name) const {
    int found = -1, total = 0;
    for (size_t i = 0; i < servers_.size(); ++i) {
      int n = ClientsNamed(i, client_name);
      if (n <= 0) continue;
      total += n;
      found = static_cast<int>(i);
    }
    return total == 1 ? found : -1;
  }

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
  std::vector<uint16_t> monitor_ports_;
};

}  // namespace kiv::testing
