/*
 * Turns the agent's settings into JSON text and back, and locates, reads and writes the file that
 * holds them. One table, kFields, ties each key to a Config member, so Encode and Decode use the
 * same names. Load starts from Default, lays the file's members over it, then runs Normalize
 * before Validate: values with a fallback are repaired first, and what is still out of range is an
 * error. Save encodes a Config as it stands and replaces the file under a lock. The path functions
 * build on ConfigDir, which also creates the directory.
 */
#include "config/config.h"

#include <array>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <variant>

#include "base/json.h"
#include "base/strings.h"
#include "platform/files.h"

namespace kiv::config {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kAppDirName = "kiv-nats-agent";
constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kDataFileName = "data.db";

// Default and Normalize share these, so a blank or non-positive entry in the file ends up the same
// as a missing one.
constexpr std::string_view kDefaultLogDir = "logs";
constexpr std::string_view kDefaultLogLevel = "info";
constexpr std::string_view kDefaultActionsSubject = "kiv.agent.actions";
constexpr std::string_view kDefaultUpdateAppId = "kiv-nats-agent";
constexpr int32_t kDefaultPullBatchSize = 200;
constexpr int32_t kDefaultPullMaxWaitSeconds = 10;
constexpr int32_t kDefaultDbFlushMax = 200;
constexpr int32_t kDefaultUpdateIntervalMinutes = 5;
constexpr int32_t kMaxUpdateIntervalMinutes = 1440;

// Validate refuses values above these bounds; Normalize does not lower them, so a pullBatchSize of
// 100001 is an error, while an update interval that is too long is clamped.
constexpr int32_t kMaxPullBatchSize = 100000;
constexpr int32_t kMaxPullMaxWaitSeconds = 3600;
constexpr int32_t kMaxDbFlushMax = 100000;
constexpr int32_t kMaxDbFlushIntervalMs = 60000;

using Member = std::variant<std::string Config::*, bool Config::*, int32_t Config::*>;

// Ties a JSON key to a pointer to member. A setting of a new type needs another alternative in
// Member and a ReadInto overload to match.
struct FieldDef {
  std::string_view key;
  Member member;
};

// Every member with its key, in file order: the one list that the writer and the reader use.
constexpr std::array<FieldDef, 29> kFields{{
    {"natsUrl", &Config::natsUrl},
    {"natsUser", &Config::natsUser},
    {"natsPassword", &Config::natsPassword},
    {"natsToken", &Config::natsToken},
    {"jetstreamStream", &Config::jetstreamStream},
    {"subjectPrefix", &Config::subjectPrefix},
    {"actionsSubject", &Config::actionsSubject},
    {"deliverAll", &Config::deliverAll},
    {"consumerAckWaitSeconds", &Config::consumerAckWaitSeconds},
    {"consumerInactiveHours", &Config::consumerInactiveHours},
    {"port", &Config::port},
    {"wsReadTimeoutSeconds", &Config::wsReadTimeoutSeconds},
    {"ackWaitSeconds", &Config::ackWaitSeconds},
    {"autoAck", &Config::autoAck},
    {"maxBatchBytes", &Config::maxBatchBytes},
    {"pullBatchSize", &Config::pullBatchSize},
    {"pullMaxWaitSeconds", &Config::pullMaxWaitSeconds},
    {"dbFlushMax", &Config::dbFlushMax},
    {"dbFlushIntervalMs", &Config::dbFlushIntervalMs},
    {"retentionDays", &Config::retentionDays},
    {"logToFile", &Config::logToFile},
    {"logLevel", &Config::logLevel},
    {"logDir", &Config::logDir},
    {"autoStart", &Config::autoStart},
    {"updateUrl", &Config::updateUrl},
    {"updateAppId", &Config::updateAppId},
    {"updateIntervalMinutes", &Config::updateIntervalMinutes},
    {"updatePrerelease", &Config::updatePrerelease},
    {"autoUpdate", &Config::autoUpdate},
}};

// The ReadInto overloads give the three member types one name, so the visitor in DecodeValue picks
// the right reader at compile time.
Result<void> ReadInto(const bj::value& v, std::string_view key, std::string& out) {
  return base::json::ReadString(v, key, out);
}
Result<void> ReadInto(const bj::value& v, std::string_view key, bool& out) { return base::json::ReadBool(v, key, out); }
Result<void> ReadInto(const bj::value& v, std::string_view key, int32_t& out) {
  return base::json::ReadInt32(v, key, out);
}

// Builds one reader per table entry and lets DecodeObject run them over the JSON members. The
// readers hold references to cfg and to the static table, and are used only within this call.
// Members are applied one at a time, so an error can leave cfg partly changed.
Result<void> DecodeValue(const bj::value& v, Config& cfg) {
  std::array<base::json::Field, kFields.size()> fields;
  for (size_t i = 0; i < kFields.size(); ++i) {
    const FieldDef& def = kFields[i];
    fields[i] = {def.key, [&cfg, &def](const bj::value& x) {
                   return std::visit([&](auto m) { return ReadInto(x, def.key, cfg.*m); }, def.member);
                 }};
  }
  return base::json::DecodeObject(v, fields);
}

bool IsHttpUrl(std::string_view text) {
  auto u = boost::urls::parse_uri(base::Trim(text));
  if (!u) return false;
  // scheme_id() ignores letter case.
  return (u->scheme_id() == boost::urls::scheme::http || u->scheme_id() == boost::urls::scheme::https) &&
         !u->encoded_host().empty();
}

std::string NotNegative(std::string_view key, int32_t v) {
  return std::string(key) + " 不能为负：" + std::to_string(v);
}

std::string OutOfRange(std::string_view key, int32_t lo, int32_t hi, int32_t v) {
  return std::string(key) + " 取值必须在 " + std::to_string(lo) + "~" + std::to_string(hi) + " 之间：" +
         std::to_string(v);
}

}  // namespace

// The base that Load decodes over. A member not set here keeps what Config's own declaration gives
// it.
Config Default() {
  Config c;
  c.natsUrl = KIV_DEFAULT_NATS_URL;
  c.jetstreamStream = "KIV_SESSIONS";
  c.subjectPrefix = "kiv.session.";
  c.actionsSubject = kDefaultActionsSubject;
  c.deliverAll = false;
  c.consumerAckWaitSeconds = 20;
  c.consumerInactiveHours = 24;
  c.port = 8865;
  c.wsReadTimeoutSeconds = 30;
  c.ackWaitSeconds = 5;
  c.autoAck = true;
  c.maxBatchBytes = 49152;
  c.pullBatchSize = kDefaultPullBatchSize;
  c.pullMaxWaitSeconds = kDefaultPullMaxWaitSeconds;
  c.dbFlushMax = kDefaultDbFlushMax;
  c.dbFlushIntervalMs = 20;
  c.retentionDays = 30;
  c.logToFile = true;
  c.logLevel = kDefaultLogLevel;
  c.logDir = kDefaultLogDir;
  c.autoStart = false;
  c.updateAppId = kDefaultUpdateAppId;
  c.updateIntervalMinutes = kDefaultUpdateIntervalMinutes;
  c.updatePrerelease = false;
  c.autoUpdate = true;
  return c;
}

Result<Config> Load(const fs::path& path) {
  auto content = platform::ReadFile(path, kMaxFileBytes);
  if (!content) {
    // This one error gets its own wording; others keep the text the platform layer gave.
    if (content.error().Is(platform::kErrFileTooLarge))
      return Fail(base::Wrap("读取配置失败：", base::Error("配置文件过大")));
    return Fail(base::Wrap("读取配置失败：", content.error()));
  }
  // No content means there is no file yet, which is not an error: the defaults are returned as
  // they are, without being validated.
  if (!*content) return Default();

  // Decoding over the defaults lets a file name only the settings it changes; absent keys and
  // nulls keep the default.
  Config cfg = Default();
  if (auto r = Decode(**content, cfg); !r) return Fail(base::Wrap("解析配置失败：", r.error()));
  // Must come before Validate, which would refuse a pullBatchSize of 0 that this turns into 200.
  Normalize(cfg);
  if (auto r = Validate(cfg); !r) return Fail(r.error());
  return cfg;
}

// Maps any number into 1 to 1440: 0 becomes 5, 2000 becomes 1440 and 30 stays.
int32_t ClampUpdateIntervalMinutes(int32_t minutes) {
  if (minutes <= 0) return kDefaultUpdateIntervalMinutes;
  if (minutes > kMaxUpdateIntervalMinutes) return kMaxUpdateIntervalMinutes;
  return minutes;
}

// Repairs only settings that have a fallback. An empty natsUrl, port 0 or a negative retentionDays
// passes through unchanged for Validate to report.
void Normalize(Config& cfg) {
  if (cfg.logDir.empty()) cfg.logDir = kDefaultLogDir;
  if (cfg.logLevel.empty()) cfg.logLevel = kDefaultLogLevel;
  if (cfg.actionsSubject.empty()) cfg.actionsSubject = kDefaultActionsSubject;
  if (cfg.pullBatchSize <= 0) cfg.pullBatchSize = kDefaultPullBatchSize;
  if (cfg.pullMaxWaitSeconds <= 0) cfg.pullMaxWaitSeconds = kDefaultPullMaxWaitSeconds;
  if (cfg.dbFlushMax <= 0) cfg.dbFlushMax = kDefaultDbFlushMax;
  if (cfg.updateAppId.empty()) cfg.updateAppId = kDefaultUpdateAppId;
  cfg.updateIntervalMinutes = ClampUpdateIntervalMinutes(cfg.updateIntervalMinutes);
}

// Reports the first rule broken, in the order below, and changes nothing. For these counts and
// times zero is allowed unless a lower bound of 1 is tested.
Result<void> Validate(const Config& cfg) {
  if (cfg.natsUrl.empty()) return Fail("natsUrl 不能为空");
  if (cfg.jetstreamStream.empty()) return Fail("jetstreamStream 不能为空");
  if (cfg.subjectPrefix.empty()) return Fail("subjectPrefix 不能为空");
  if (cfg.actionsSubject.empty()) return Fail("actionsSubject 不能为空");
  if (cfg.port < 1 || cfg.port > 65535) return Fail("port 取值非法：" + std::to_string(cfg.port));
  if (cfg.retentionDays < 0) return Fail(NotNegative("retentionDays", cfg.retentionDays));
  if (cfg.wsReadTimeoutSeconds < 0) return Fail(NotNegative("wsReadTimeoutSeconds", cfg.wsReadTimeoutSeconds));
  if (cfg.ackWaitSeconds < 0) return Fail(NotNegative("ackWaitSeconds", cfg.ackWaitSeconds));
  if (cfg.maxBatchBytes < 0) return Fail(NotNegative("maxBatchBytes", cfg.maxBatchBytes));
  if (cfg.consumerAckWaitSeconds < 0) return Fail(NotNegative("consumerAckWaitSeconds", cfg.consumerAckWaitSeconds));
  if (cfg.consumerInactiveHours < 0) return Fail(NotNegative("consumerInactiveHours", cfg.consumerInactiveHours));
  // The bound comes before the value in these messages.
  if (cfg.pullBatchSize < 1 || cfg.pullBatchSize > kMaxPullBatchSize)
    return Fail(OutOfRange("pullBatchSize", 1, kMaxPullBatchSize, cfg.pullBatchSize));
  if (cfg.pullMaxWaitSeconds < 1 || cfg.pullMaxWaitSeconds > kMaxPullMaxWaitSeconds)
    return Fail(OutOfRange("pullMaxWaitSeconds", 1, kMaxPullMaxWaitSeconds, cfg.pullMaxWaitSeconds));
  if (cfg.dbFlushMax < 1 || cfg.dbFlushMax > kMaxDbFlushMax)
    return Fail(OutOfRange("dbFlushMax", 1, kMaxDbFlushMax, cfg.dbFlushMax));
  if (cfg.dbFlushIntervalMs < 0 || cfg.dbFlushIntervalMs > kMaxDbFlushIntervalMs)
    return Fail(OutOfRange("dbFlushIntervalMs", 0, kMaxDbFlushIntervalMs, cfg.dbFlushIntervalMs));
  // An empty updateUrl is valid; only a filled one must parse.
  if (!cfg.updateUrl.empty() && !IsHttpUrl(cfg.updateUrl))
    return Fail("updateUrl 必须是 http/https 地址：" + cfg.updateUrl);
  if (cfg.updateIntervalMinutes < 1 || cfg.updateIntervalMinutes > kMaxUpdateIntervalMinutes)
    return Fail(OutOfRange("updateIntervalMinutes", 1, kMaxUpdateIntervalMinutes, cfg.updateIntervalMinutes));
  return {};
}

std::string Encode(const Config& cfg, int indent) {
  bj::object obj;
  obj.reserve(kFields.size());
  for (const auto& f : kFields) {
    // The table's order becomes the key order of the file, since the object keeps insertion order
    // and Write preserves it.
    std::visit([&](auto m) { obj.emplace(f.key, cfg.*m); }, f.member);
  }
  return base::json::Write(obj, indent);
}

// Does not normalise or validate; Load does both afterwards and drops its copy when decoding
// fails.
Result<void> Decode(std::string_view json_text, Config& cfg) {
  auto v = base::json::Parse(json_text);
  if (!v) return Fail(v.error());
  return DecodeValue(*v, cfg);
}

Result<void> Save(const Config& cfg, const fs::path& path) {
  // Saves come from the dashboard, the pages' settings and the run loop at once; one at a
  // time keeps them from sharing the temporary file.
  static std::mutex save_mu;
  // Encoded before the lock is taken, so the lock covers only the file work.
  std::string text = Encode(cfg, 2);
  std::lock_guard lock(save_mu);
  // A bare file name has no parent, and then there is no directory to make.
  if (fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto r = platform::MakeDirs(dir); !r) return r;
  }
  return platform::ReplaceFilePrivate(path, text);
}

// Prefers the user's configuration directory and falls back to the one the program lies in.
// Creates the agent's directory on the way, so merely asking for DefaultPath or DataPath touches
// the disk.
Result<fs::path> ConfigDir() {
  fs::path base_dir;
  if (auto dir = platform::UserConfigDir()) {
    base_dir = std::move(*dir);
  } else if (auto exe = platform::ExecutablePath()) {
    base_dir = exe->parent_path();
  } else {
    // With both lookups failed, the first one's error is reported; dir is still in scope in this
    // branch.
    return Fail(dir.error());
  }
  fs::path dir = base_dir / kAppDirName;
  if (auto r = platform::MakePrivateDir(dir); !r) return Fail(r.error());
  return dir;
}

Result<fs::path> DefaultPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return *dir / kConfigFileName;
}

Result<fs::path> DataPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return *dir / kDataFileName;
}

}  // namespace kiv::config
