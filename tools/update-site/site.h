// The update site: a releases folder with an index, the answers the agent and the
// dashboard's test tab ask for, and the command that adds a build to the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/httpserver.h"
#include "logging/logging.h"

namespace kiv::updatesite {

// One published build, as "index.json" in the folder lists it.
struct Release {
  std::string app_id;
  std::string version;
  std::string title;
  std::string notes;
  bool prerelease = false;
  std::string os;
  std::string arch;
  std::string file;  // name in the folder; its signature is file + ".sig"
  std::string sha256;
  int64_t size = 0;
  int64_t published_at = 0;  // Unix milliseconds
};

base::Result<std::vector<Release>> LoadIndex(const std::filesystem::path& dir);
base::Result<void> SaveIndex(const std::filesystem::path& dir, const std::vector<Release>& releases);

struct AddOptions {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string app_id = "kiv-nats-agent";
  std::string version;
  std::string notes;
  std::string title;
  bool prerelease = false;
  std::string os = "linux";
  std::string arch = "amd64";
  std::filesystem::path key;  // libsodium secret key, hex
};

// Copies the build into the folder, signs it, and lists it (replacing an entry of the
// same application, version and platform).
base::Result<Release> AddRelease(const AddOptions& opts);

// The query of a check or latest request.
struct Query {
  std::map<std::string, std::string> params;
  std::optional<std::string> Get(const std::string& key) const {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
};

// An answer: status and JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

// GET /api/v1/apps/{app}/check. `base_url` is where the files are served ("http://host:port").
Answer Check(const std::vector<Release>& releases, const std::string& app, const Query& q, const std::string& base_url);
// GET /api/v1/apps/{app}/latest.
Answer Latest(const std::vector<Release>& releases, const std::string& app, const Query& q,
              const std::string& base_url);

struct ServeOptions {
  std::filesystem::path dir;
  std::string listen = "127.0.0.1:8090";
  // The address the files are announced under; empty: the request's Host header.
  std::string public_url;
};

class Server {
 public:
  Server(ServeOptions opts, std::shared_ptr<logging::Logger> log);
  ~Server();
  base::Result<void> Start();
  void Stop();
  std::string Addr() const { return addr_; }

 private:
  void handle(std::shared_ptr<httpserver::Exchange> ex);
  void ServeFile(std::shared_ptr<httpserver::Exchange> ex, const std::string& name);

  ServeOptions opts_;
  std::shared_ptr<logging::Logger> log_;
  std::unique_ptr<httpserver::IoPool> io_;
  std::unique_ptr<httpserver::Server> server_;
  std::string addr_;
};

}  // namespace kiv::updatesite
