// The frames that pages and the agent exchange over /ws: one JSON object per
// WebSocket message, with a "type" key. Agent frames leave out every key that holds
// no value; page frames are read with keys matched regardless of letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "store/store.h"
#include "updater/types.h"

namespace kiv::wsproxy {

// Default byte budget of one "messages" frame.
inline constexpr int64_t kDefaultMaxBatchBytes = 49152;
// What one message adds to a batch beside its stored text.
inline constexpr int64_t kBatchItemOverhead = 64;

// Error codes and texts that pages see.
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kTextBadRequest = "消息格式错误";
inline constexpr std::string_view kCodeUnknownType = "unknown_type";
inline constexpr std::string_view kTextUnknownType = "未知消息类型";
inline constexpr std::string_view kCodeSubscribeFailed = "subscribe_failed";
inline constexpr std::string_view kCodeUpdateUnavailable = "update_unavailable";
inline constexpr std::string_view kTextUpdateUnavailable = "当前版本不支持自动更新";
inline constexpr std::string_view kCodeInvalidUpdateConfig = "invalid_update_config";
inline constexpr std::string_view kTextUpdateConfigUnavailable = "当前版本不支持自动更新配置";

// One message inside a "messages" frame; all three keys are always written.
struct MessagePayload {
  int64_t message_id = 0;
  std::string data;  // already encoded JSON (see EncodeData)
  int64_t timestamp = 0;
};

// The five update-check settings in force; all keys are always written.
struct UpdateConfigPayload {
  std::string url;
  std::string appId;
  int32_t intervalMinutes = 0;
  bool prerelease = false;
  bool autoUpdate = false;
};

// A page's partial change of the update settings; absent keys change nothing.
struct UpdateConfigPatch {
  std::optional<std::string> url;
  std::optional<std::string> appId;
  std::optional<int32_t> intervalMinutes;
  std::optional<bool> prerelease;
  std::optional<bool> autoUpdate;
};

// A found, not installed version.
struct AvailablePayload {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  int64_t size = 0;
};

// An agent frame. Written in member order; every member but `type` is left out when
// it is 0, empty or absent, except `connected` and `auto_ack`, which are written
// whenever they are set (also as false).
struct ServerMessage {
  std::string type;
  std::string session_id;
  int64_t message_id = 0;
  std::optional<std::string> data;  // already encoded JSON
  int64_t timestamp = 0;
  int64_t last_message_id = 0;
  int64_t heartbeat_interval = 0;
  std::optional<bool> connected;
  std::optional<bool> auto_ack;
  std::vector<MessagePayload> messages;
  std::string code;
  std::string error;
  std::string request_id;
  std::string version;
  std::string os;
  std::string arch;
  std::string last_update;  // the updater's record as encoded JSON; empty when none
  std::string stage;
  int64_t progress = 0;
  int64_t downloaded = 0;
  int64_t total = 0;
  std::string url;
  std::optional<UpdateConfigPayload> update_config;
  std::optional<AvailablePayload> available_update;
};

// A page frame. Unknown keys are ignored; missing or null keys leave the zero value.
struct ClientMessage {
  std::string type;
  int64_t message_id = 0;
  std::vector<int64_t> message_ids;
  std::vector<int64_t> duplicate_message_ids;
  int64_t gap_from_id = 0;
  int64_t gap_to_id = 0;
  std::string url;
  std::string version;
  std::string sha256;
  std::string os;
  std::string arch;
  bool force = false;
  std::string request_id;
  std::optional<UpdateConfigPatch> config;
};

// The compact JSON text of a frame.
std::string Encode(const ServerMessage& m);

// Reads a page's payload. Fails when it is not JSON, not an object (null reads as an
// empty frame), or a key holds a value of the wrong type.
base::Result<ClientMessage> DecodeClientMessage(std::string_view payload);

// "data" of a stored message: the text embedded as a JSON value when it is JSON,
// otherwise a JSON string (also when empty). Text flagged as JSON that does not
// parse goes out as a string, so one bad row cannot make a whole frame unreadable.
// `json_checked`: `is_json` comes from this process's own check of this very text,
// which is not parsed again (see store::Message::json_checked).
std::string EncodeData(std::string_view text, bool is_json, bool json_checked = false);

// An encoded frame and the record it was built from. The record stays readable so
// that the switch to streaming can drop what the replay already sent; the bytes are
// shared by every connection the frame is queued to.
struct Frame {
  ServerMessage msg;
  std::shared_ptr<const std::string> bytes;
};
using FramePtr = std::shared_ptr<const Frame>;

FramePtr MakeFrame(ServerMessage m);

ServerMessage messageToServerMsg(std::string_view session, const store::Message& m);
MessagePayload messageToPayload(const store::Message& m);

// One message gives one "message" frame; more are packed into "messages" frames
// whose stored text plus 64 bytes per item stays within `max_batch_bytes` (a message
// that alone exceeds it travels alone). `max_batch_bytes` <= 0 means the default.
std::vector<FramePtr> batchFrames(std::string_view session, std::span<const store::Message> messages,
                                  int64_t max_batch_bytes);

// (T / 3) seconds in milliseconds, at least 1000, where T is the read time-out in
// seconds (30 when the setting is 0 or less).
int64_t HeartbeatIntervalMillis(int32_t ws_read_timeout_seconds);

// An available version as pages receive it.
AvailablePayload availableToPayload(const updater::AvailableUpdate& a);

// The update settings as the configuration holds them.
UpdateConfigPayload UpdateConfigFrom(const config::Config& c);

}  // namespace kiv::wsproxy
