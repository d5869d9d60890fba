// The agent's settings: the one record, its defaults, normalisation and validation,
// the file config.json, and the per-user paths of the agent's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_mutex.h"

namespace kiv::config {

// The settings, in the order in which they stand in config.json. Member names are the
// JSON keys, so the code, the file and the dashboard API say the same name.
struct Config {
  std::string natsUrl;
  std::string natsUser;
  std::string natsPassword;
  std::string natsToken;
  std::string jetstreamStream;
  std::string subjectPrefix;
  std::string actionsSubject;
  bool deliverAll = false;
  int32_t consumerAckWaitSeconds = 0;
  int32_t consumerInactiveHours = 0;
  int32_t port = 0;
  int32_t wsReadTimeoutSeconds = 0;
  int32_t ackWaitSeconds = 0;
  bool autoAck = false;
  int32_t maxBatchBytes = 0;
  int32_t pullBatchSize = 0;
  int32_t pullMaxWaitSeconds = 0;
  int32_t dbFlushMax = 0;
  int32_t dbFlushIntervalMs = 0;
  int32_t retentionDays = 0;
  bool logToFile = false;
  std::string logLevel;
  std::string logDir;
  bool autoStart = false;
  std::string updateUrl;
  std::string updateAppId;
  int32_t updateIntervalMinutes = 0;
  bool updatePrerelease = false;
  bool autoUpdate = false;

  bool operator==(const Config&) const = default;
};

// A new record holding the defaults. (A value-initialised Config is all empty and zero;
// this is the one source of the defaults.)
Config Default();

// The largest config.json read; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// Reads the file at `path`. A missing file gives Default() as it is, neither normalised
// nor validated, and the file is not created. Otherwise the file's members replace the
// defaults, then the record is normalised and validated. Errors: "读取配置失败：…"
// (also for what is not a regular file, and "读取配置失败：配置文件过大" beyond
// kMaxFileBytes), "解析配置失败：…", or the validation message unchanged.
base::Result<Config> Load(const std::filesystem::path& path);

// Fills in empty texts and clamps out-of-range counts in place; never fails.
void Normalize(Config& cfg);

// 5 for 0 or less, 1440 for more than 1440, the value itself otherwise.
int32_t ClampUpdateIntervalMinutes(int32_t minutes);

// The first rule that the record breaks, as an error whose text begins with the JSON key.
base::Result<void> Validate(const Config& cfg);

// Writes every member to `path` (two-blank indentation, no line end after the closing
// brace), readable by the current user only, creating the directory first. The file is
// replaced whole, so a reader or a crash never finds it half written; saves from several
// threads are serialised. No normalisation or validation happens here.
base::Result<void> Save(const Config& cfg, const std::filesystem::path& path);

// The JSON form: every key in file order; `indent` 0 gives one line (the dashboard's form),
// 2 the file's form.
std::string Encode(const Config& cfg, int indent = 0);

// Decodes one JSON object over `cfg`: keys match without regard to ASCII case, unknown keys
// are ignored, absent keys and null values leave the field as it was. On failure (not one
// JSON value, not an object, a wrong type, an integer outside 32 bits) `cfg` may be partly
// changed, so decode into a copy. The error text is the reader's message, without prefix.
base::Result<void> Decode(std::string_view json_text, Config& cfg);

// The per-user directory "kiv-nats-agent" in the user's configuration directory (on Linux
// $XDG_CONFIG_HOME or ~/.config, on Windows %APPDATA%), or beside the executable when the
// system names none. Created with its parents on every call, the folder itself for the
// current user only (0700 on POSIX, an existing one tightened to that).
base::Result<std::filesystem::path> ConfigDir();
// ConfigDir()/config.json
base::Result<std::filesystem::path> DefaultPath();
// ConfigDir()/data.db — also when -config names a file elsewhere.
base::Result<std::filesystem::path> DataPath();

// The one record that every module shares. Reads and changes never overlap: a reader takes a
// copy of what it needs per use, so it sees a change on its next read and never half of one.
class SharedConfig {
 public:
  explicit SharedConfig(Config initial) : cfg_(std::move(initial)) {}

  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  // A consistent copy of the whole record.
  Config Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }

  // Runs `f(const Config&)` under the read lock and returns a copy of its result, for a
  // reader that needs one field or a few that belong together:
  //   auto [user, password] = cfg.Read([](const Config& c) { return std::pair(c.natsUser, c.natsPassword); });
  // `f` must not call back into this object.
  template <typename F>
  auto Read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(cfg_);
  }

  // Replaces every field at once.
  void Set(Config cfg) {
    std::unique_lock lock(mu_);
    cfg_ = std::move(cfg);
  }

  // Runs `f(Config&)` under the write lock, for a change of some fields in place. `f` must
  // not call back into this object, and must not block.
  template <typename F>
  void Update(F&& f) {
    std::unique_lock lock(mu_);
    std::forward<F>(f)(cfg_);
  }

  // Held by a writer across copy, change, save and Set, so that two changes which each
  // save the whole file cannot lose one another. Readers never take it.
  std::mutex& ChangeMutex() const { return change_mu_; }

 private:
  mutable base::SharedMutex mu_;
  mutable std::mutex change_mu_;
  Config cfg_;
};

}  // namespace kiv::config
