// JetStream's request/reply API as values: what this layer sends to the server and
// reads from its answers, and the metadata a delivered message carries in its reply
// subject. Only the members the agent, the demo back-end and the tests use are
// modelled; everything the server sends is outside input and decodes to an error
// rather than a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "nats/msg.h"

namespace kiv::nats {

// ---- errors ------------------------------------------------------------------------

// The server's error member: {"code":404,"err_code":10014,"description":"consumer not found"}.
struct ApiError {
  int code = 0;       // an HTTP-like status
  int err_code = 0;   // JetStream's own, finer code
  std::string description;
};

// An Error whose text is the server's description and whose code carries both numbers,
// so that callers may wrap it and still ask for them.
base::Error MakeApiError(const ApiError& e);
// The API error anywhere along `err`'s chain.
std::optional<ApiError> AsApiError(const base::Error& err);

inline constexpr int kErrConsumerNotFound = 10014;
inline constexpr int kErrStreamNotFound = 10059;
inline constexpr int kErrNoMessageFound = 10037;
inline constexpr int kErrJetStreamNotEnabledForAccount = 10039;
inline constexpr int kErrJetStreamNotEnabled = 10076;

bool IsConsumerNotFound(const base::Error& err);
bool IsStreamNotFound(const base::Error& err);
bool IsNoMessageFound(const base::Error& err);
// The account (or the whole server) has no JetStream.
bool IsJetStreamNotEnabled(const base::Error& err);

// ---- names and times ---------------------------------------------------------------

// A stream or consumer name becomes a token of API subjects: one with dots, wildcards
// or blanks would address another stream or consumer.
base::Result<void> ValidateName(std::string_view name);

// RFC 3339 with up to nine fraction digits, in UTC or with an offset, as nanoseconds
// since the Unix epoch. Go's zero time ("0001-01-01T00:00:00Z"), which the server
// writes for "never", reads as 0.
base::Result<int64_t> ParseTime(std::string_view text);
// UTC with nine fraction digits: "2026-12-17T01:00:00.123456789Z".
std::string FormatTime(int64_t unix_nanos);

// ---- account -----------------------------------------------------------------------

struct AccountInfo {
  uint64_t memory = 0;
  uint64_t storage = 0;
  int64_t streams = 0;
  int64_t consumers = 0;
};

// ---- streams -----------------------------------------------------------------------

enum class StorageType { kFile, kMemory };

struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  StorageType storage = StorageType::kFile;
  // Members this layer does not model, as the server sent them: sent back unchanged.
  boost::json::object other;
};

struct StreamState {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  int64_t consumer_count = 0;
};

struct StreamInfo {
  StreamConfig config;
  StreamState state;
};

// A message read back from a stream by its sequence.
struct StoredMsg {
  std::string subject;
  uint64_t seq = 0;
  std::vector<Header> headers;
  std::string data;
  int64_t time_ns = 0;
};

// ---- consumers ---------------------------------------------------------------------

enum class DeliverPolicy { kAll, kLast, kNew, kByStartSequence, kByStartTime, kLastPerSubject };
enum class AckPolicy { kNone, kAll, kExplicit };

std::string_view DeliverPolicyName(DeliverPolicy p);
std::string_view AckPolicyName(AckPolicy p);

// Zero means "the server's default" for the numbers, as the server reads an absent
// member; max_deliver -1 means unlimited.
struct ConsumerConfig {
  std::string durable_name;
  DeliverPolicy deliver_policy = DeliverPolicy::kAll;
  uint64_t opt_start_seq = 0;
  int64_t opt_start_time_ns = 0;  // since the Unix epoch; 0 = not set
  AckPolicy ack_policy = AckPolicy::kExplicit;
  int64_t ack_wait_ns = 0;
  int64_t max_deliver = 0;
  std::string filter_subject;
  int64_t max_ack_pending = 0;
  int64_t inactive_threshold_ns = 0;
  // Members this layer does not model (replay_policy, max_waiting, ...) as the server
  // sent them, so that an update made from a consumer's info changes only what the
  // caller changed.
  boost::json::object other;
};

struct SequenceInfo {
  uint64_t consumer_seq = 0;
  uint64_t stream_seq = 0;
};

struct ConsumerInfo {
  std::string stream_name;
  std::string name;
  ConsumerConfig config;
  SequenceInfo delivered;
  SequenceInfo ack_floor;
  int64_t num_ack_pending = 0;
  int64_t num_redelivered = 0;
  int64_t num_waiting = 0;
  uint64_t num_pending = 0;
};

enum class ConsumerAction { kCreate, kUpdate };

// ---- publishing --------------------------------------------------------------------

struct PubAck {
  std::string stream;
  uint64_t seq = 0;
  bool duplicate = false;
};

// ---- pulling and acknowledging -----------------------------------------------------

struct PullRequest {
  int batch = 1;
  int64_t expires_ns = 0;      // 0: not sent
  bool no_wait = false;
  int64_t max_bytes = 0;       // 0: not sent
  int64_t idle_heartbeat_ns = 0;  // 0: not sent
};

inline constexpr std::string_view kAckBody = "+ACK";
inline constexpr std::string_view kNakBody = "-NAK";
inline constexpr std::string_view kTermBody = "+TERM";
// "-NAK" or, with a delay, "-NAK {\"delay\":<ns>}".
std::string NakBody(int64_t delay_ns);

inline constexpr std::string_view kAckPrefix = "$JS.ACK.";

// What the reply subject of a delivered message tells.
struct MsgMetadata {
  std::string domain;  // empty without one
  std::string stream;
  std::string consumer;
  uint64_t num_delivered = 0;
  uint64_t stream_seq = 0;
  uint64_t consumer_seq = 0;
  int64_t timestamp_ns = 0;
  uint64_t num_pending = 0;
};

// Reads "$JS.ACK.<stream>.<consumer>.<delivered>.<sseq>.<cseq>.<ts>.<pending>" and the
// form with domain and account hash after "$JS.ACK." (eleven tokens or more).
base::Result<MsgMetadata> ParseMetadata(std::string_view reply);

// ---- encoding and decoding ---------------------------------------------------------

std::string EncodeStreamConfig(const StreamConfig& c);
std::string EncodeConsumerRequest(std::string_view stream, const ConsumerConfig& c, ConsumerAction action);
std::string EncodePullRequest(const PullRequest& r);
std::string EncodeMsgGetRequest(uint64_t seq);

// Each fails with MakeApiError when the answer carries an error member, and with a
// plain error when the answer is not the JSON expected.
base::Result<AccountInfo> DecodeAccountInfo(std::string_view json);
base::Result<StreamInfo> DecodeStreamInfo(std::string_view json);
base::Result<ConsumerInfo> DecodeConsumerInfo(std::string_view json);
base::Result<void> DecodeDeleteResponse(std::string_view json);
base::Result<StoredMsg> DecodeStoredMsg(std::string_view json);
base::Result<PubAck> DecodePubAck(std::string_view json);

// The header block of a stored message ("NATS/1.0\r\nName: value\r\n\r\n").
base::Result<std::vector<Header>> DecodeHeaderBlock(std::string_view block);

}  // namespace kiv::nats
