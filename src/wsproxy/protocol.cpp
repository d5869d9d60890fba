/*
 * Turns the agent's records into JSON frames, packs stored messages into such frames, and reads
 * the JSON that pages send. Stored text first goes through EncodeData, which yields ready JSON;
 * that lands in a ServerMessage, and MakeFrame encodes the record once and keeps both together.
 * Encode embeds the prepared text as it stands, so whoever fills those members must supply valid
 * JSON. In the other direction a payload is parsed once and a table of key readers spreads it over
 * a ClientMessage. The functions share no mutable state, so a result depends on the arguments
 * alone.
 */
#include "wsproxy/protocol.h"

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace kiv::wsproxy {

namespace bj = boost::json;
using base::json::Writer;

namespace {

void WriteUpdateConfig(Writer& w, const UpdateConfigPayload& u) {
  w.BeginObject();
  w.Key("url").String(u.url);
  w.Key("appId").String(u.appId);
  w.Key("intervalMinutes").Int(u.intervalMinutes);
  w.Key("prerelease").Bool(u.prerelease);
  w.Key("autoUpdate").Bool(u.autoUpdate);
  w.EndObject();
}

void WriteAvailable(Writer& w, const AvailablePayload& a) {
  w.BeginObject();
  w.Key("version").String(a.version);
  w.Key("url").String(a.url);
  // From here on a key appears only when it holds something; version and url above are written
  // even when empty.
  if (!a.sha256.empty()) w.Key("sha256").String(a.sha256);
  if (!a.notes.empty()) w.Key("notes").String(a.notes);
  if (a.size != 0) w.Key("size").Int(a.size);
  w.EndObject();
}

// Stored payloads may nest deeper than the reader's default; validation keeps no
// per-level state beyond the parser's own stack.
bool ValidJSON(std::string_view text) { return base::json::Valid(text, base::json::kMaxPayloadDepth); }

// Inside a string, the index of the first byte from `i` on that may need attention
// (the escape, the closing quote, <, >, & or 0xE2), sixteen bytes at a time; stops
// early at the last partial block, which the caller scans byte by byte. Payloads are
// mostly long plain strings.
size_t SkipPlainStringBytes(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), escape = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  // The bound keeps each load inside the text. With i = 0 and n = 20 one block is read and the
  // loop ends at 16, leaving four bytes to the caller.
  for (; i + 16 <= n; i += 16) {
    // The unaligned load is needed because p + i can start at any address.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Each comparison fills the matching bytes with ones; OR-ing the six results marks a byte that
    // equals any of the searched values.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, escape)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first hit: a
    // mask of binary 1000 gives i + 3. The test for zero must come first, as the count of trailing
    // zeros is undefined for 0.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#else
  (void)p;
  (void)n;
#endif
  // Without SSE2 this is the index passed in, and the caller's byte loop does the whole scan.
  return i;
}

// Copies valid JSON text without white space between tokens, with <, > and & (and
// the two JavaScript line separators) inside strings written as \u escapes, as every
// other string the agent writes.
void AppendCompact(std::string& out, std::string_view text) {
  // Bytes that end a run copied as it stands: outside strings white space and the
  // opening quote; inside, the escape, the closing quote, <, >, & and the lead byte of
  // U+2028/U+2029. Runs are appended whole: a payload is mostly plain runs.
  static constexpr auto kTables = [] {
    // Row 0 applies outside strings and row 1 inside; the lambda runs at compile time.
    std::array<std::array<bool, 256>, 2> t{};
    for (unsigned char c : {' ', '\t', '\n', '\r', '"'}) t[0][c] = true;
    for (unsigned char c : {'\\', '"', '<', '>', '&'}) t[1][c] = true;
    t[1][0xE2] = true;
    return t;
  }();
  const size_t n = text.size();
  bool in_string = false;
  size_t i = 0;
  // Each round copies one run and handles the byte that ended it. For [1, "a<b"] the runs are [1,
  // then an empty one after the dropped space, then a, b and the final ], with the quotes and the
  // escape for < added in between.
  while (i < n) {
    const auto& stop = kTables[in_string ? 1 : 0];
    size_t j = in_string ? SkipPlainStringBytes(text.data(), i, n) : i;
    while (j < n && !stop[static_cast<unsigned char>(text[j])]) ++j;
    out.append(text.data() + i, j - i);
    if (j == n) return;
    const char c = text[j];
    // From here i is the byte after the stop byte, which the cases below look at and may consume.
    i = j + 1;
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        out.push_back(c);
      }
      // White space gets here without being appended, which is how it is dropped.
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The byte after a backslash is copied unseen. Otherwise the quote in \" would end the
        // string, and the second backslash of a pair would start a new escape.
        if (i < n) out.push_back(text[i++]);
        break;
      case '"': in_string = false; out.push_back(c); break;
      case '<':
      case '>':
      case '&': out.append(base::json::EscapeOf(static_cast<unsigned char>(c))); break;
      default:  // 0xE2
        // The two separators are E2 80 A8 and E2 80 A9; masking the last bit matches both with one
        // comparison.
        if (i + 1 < n && static_cast<unsigned char>(text[i]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 1]) & 0xFE) == 0xA8) {
          out.append(base::json::LineSeparatorEscape(static_cast<unsigned char>(text[i + 1])));
          i += 2;
        } else {
          // Another character with this lead byte, such as E2 82 AC, stays as it is: its remaining
          // bytes are not stop bytes and go out with the next run.
          out.push_back(c);
        }
    }
  }
}

// Collects into a local list, so a bad item leaves `out` as it was. Null also leaves it alone,
// while an empty array empties it.
base::Result<void> ReadIDs(const bj::value& v, std::string_view key, std::vector<int64_t>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return base::Fail("字段 " + std::string(key) + " 需要数组");
  std::vector<int64_t> ids;
  ids.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    int64_t id = 0;  // a null item reads as 0
    if (auto r = base::json::ReadInt64(e, key, id); !r) return r;
    ids.push_back(id);
  }
  out = std::move(ids);
  return {};
}

// Null counts as absent and leaves `out` unset. A real value sets it even when it is false, 0 or
// empty, so a patch can switch a setting off.
template <typename T, typename Read>
base::Result<void> ReadOptional(const bj::value& v, std::string_view key, std::optional<T>& out, Read read) {
  if (v.is_null()) return {};
  T value{};
  if (auto r = read(v, key, value); !r) return r;
  out = std::move(value);
  return {};
}

// Null means no patch, while {} yields a patch in which nothing is set. The readers fill a local
// patch that reaches `out` only when every field decoded.
base::Result<void> ReadPatch(const bj::value& v, std::optional<UpdateConfigPatch>& out) {
  if (v.is_null()) return {};
  UpdateConfigPatch p;
  const base::json::Field fields[] = {
      {"url", [&](const bj::value& x) { return ReadOptional(x, "url", p.url, base::json::ReadString); }},
      {"appId", [&](const bj::value& x) { return ReadOptional(x, "appId", p.appId, base::json::ReadString); }},
      {"intervalMinutes",
       [&](const bj::value& x) { return ReadOptional(x, "intervalMinutes", p.intervalMinutes, base::json::ReadInt32); }},
      {"prerelease", [&](const bj::value& x) { return ReadOptional(x, "prerelease", p.prerelease, base::json::ReadBool); }},
      {"autoUpdate", [&](const bj::value& x) { return ReadOptional(x, "autoUpdate", p.autoUpdate, base::json::ReadBool); }},
  };
  if (auto r = base::json::DecodeObject(v, fields); !r) return r;
  out = std::move(p);
  return {};
}

}  // namespace

std::string Encode(const ServerMessage& m) {
  std::string out;
  // Only an estimate to avoid regrowth: stored data dominates, and the constants stand for keys
  // and small members. The string still grows if a frame is larger.
  size_t hint = 256 + (m.data ? m.data->size() : 0);
  for (const auto& p : m.messages) hint += p.data.size() + 64;
  out.reserve(hint);
  Writer w(out);
  w.BeginObject();
  w.Key("type").String(m.type);
  if (!m.session_id.empty()) w.Key("sessionId").String(m.session_id);
  if (m.message_id != 0) w.Key("messageId").Int(m.message_id);
  // Raw inserts the text unquoted; String would turn an embedded object into a string.
  if (m.data) w.Key("data").Raw(*m.data);
  if (m.timestamp != 0) w.Key("timestamp").Int(m.timestamp);
  if (m.last_message_id != 0) w.Key("lastMessageId").Int(m.last_message_id);
  if (m.heartbeat_interval != 0) w.Key("heartbeatInterval").Int(m.heartbeat_interval);
  if (m.connected) w.Key("connected").Bool(*m.connected);
  if (m.auto_ack) w.Key("autoAck").Bool(*m.auto_ack);
  if (!m.messages.empty()) {
    w.Key("messages").BeginArray();
    for (const auto& p : m.messages) {
      w.BeginObject();
      w.Key("messageId").Int(p.message_id);
      w.Key("data").Raw(p.data);
      w.Key("timestamp").Int(p.timestamp);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.code.empty()) w.Key("code").String(m.code);
  if (!m.error.empty()) w.Key("error").String(m.error);
  if (!m.request_id.empty()) w.Key("requestId").String(m.request_id);
  if (!m.version.empty()) w.Key("version").String(m.version);
  if (!m.os.empty()) w.Key("os").String(m.os);
  if (!m.arch.empty()) w.Key("arch").String(m.arch);
  if (!m.last_update.empty()) w.Key("lastUpdate").Raw(m.last_update);
  if (!m.stage.empty()) w.Key("stage").String(m.stage);
  if (m.progress != 0) w.Key("progress").Int(m.progress);
  if (m.downloaded != 0) w.Key("downloaded").Int(m.downloaded);
  if (m.total != 0) w.Key("total").Int(m.total);
  if (!m.url.empty()) w.Key("url").String(m.url);
  if (m.update_config) {
    w.Key("updateConfig");
    WriteUpdateConfig(w, *m.update_config);
  }
  if (m.available_update) {
    w.Key("availableUpdate");
    WriteAvailable(w, *m.available_update);
  }
  w.EndObject();
  return out;
}

base::Result<ClientMessage> DecodeClientMessage(std::string_view payload) {
  auto parsed = base::json::Parse(payload);
  if (!parsed) return base::Fail(parsed.error());
  ClientMessage m;
  using base::json::ReadBool;
  using base::json::ReadInt64;
  using base::json::ReadString;
  // Each reader stores straight into m through its reference. The value of "type" is not judged
  // here, so a frame without one decodes with an empty type.
  const base::json::Field fields[] = {
      {"type", [&](const bj::value& v) { return ReadString(v, "type", m.type); }},
      {"messageId", [&](const bj::value& v) { return ReadInt64(v, "messageId", m.message_id); }},
      {"messageIds", [&](const bj::value& v) { return ReadIDs(v, "messageIds", m.message_ids); }},
      {"duplicateMessageIds",
       [&](const bj::value& v) { return ReadIDs(v, "duplicateMessageIds", m.duplicate_message_ids); }},
      {"fromId", [&](const bj::value& v) { return ReadInt64(v, "fromId", m.gap_from_id); }},
      {"toId", [&](const bj::value& v) { return ReadInt64(v, "toId", m.gap_to_id); }},
      {"url", [&](const bj::value& v) { return ReadString(v, "url", m.url); }},
      {"version", [&](const bj::value& v) { return ReadString(v, "version", m.version); }},
      {"sha256", [&](const bj::value& v) { return ReadString(v, "sha256", m.sha256); }},
      {"os", [&](const bj::value& v) { return ReadString(v, "os", m.os); }},
      {"arch", [&](const bj::value& v) { return ReadString(v, "arch", m.arch); }},
      {"force", [&](const bj::value& v) { return ReadBool(v, "force", m.force); }},
      {"requestId", [&](const bj::value& v) { return ReadString(v, "requestId", m.request_id); }},
      {"config", [&](const bj::value& v) { return ReadPatch(v, m.config); }},
  };
  // The error is wrapped again because the field readers return a Result<void>, which is a
  // different type from this function's result.
  if (auto r = base::json::DecodeObject(*parsed, fields); !r) return base::Fail(r.error());
  return m;
}

std::string EncodeData(std::string_view text, bool is_json, bool json_checked) {
  std::string out;
  // The order spares work: plain text is never parsed, and checked text is not parsed twice.
  // AppendCompact relies on valid JSON, so unchecked text must pass ValidJSON first.
  if (is_json && (json_checked || ValidJSON(text))) {
    out.reserve(text.size());
    AppendCompact(out, text);
    return out;
  }
  out.reserve(text.size() + 2);
  base::json::AppendString(out, text);
  return out;
}

FramePtr MakeFrame(ServerMessage m) {
  // Encoding has to come before the next statement, which moves m into the frame.
  auto bytes = std::make_shared<const std::string>(Encode(m));
  return std::make_shared<const Frame>(Frame{std::move(m), std::move(bytes)});
}

ServerMessage messageToServerMsg(std::string_view session, const store::Message& m) {
  ServerMessage s;
  s.type = "message";
  s.session_id = std::string(session);
  s.message_id = m.id;
  s.data = EncodeData(m.data, m.is_json, m.json_checked);
  s.timestamp = m.created_at;
  return s;
}

// Same encoding as in messageToServerMsg, but without type and session, which a batch states once
// for all its items.
MessagePayload messageToPayload(const store::Message& m) {
  return MessagePayload{m.id, EncodeData(m.data, m.is_json, m.json_checked), m.created_at};
}

// Keeps the order of the input across frames. With the default limit, texts of 30000, 19000 and
// 100 bytes cost 30064, 19064 and 164: the first two sum to 49128 and share a frame, the third
// would make 49292 and starts another, which is still of type "messages". The cost counts stored
// text, so escapes can make the encoded frame larger.
std::vector<FramePtr> batchFrames(std::string_view session, std::span<const store::Message> messages,
                                  int64_t max_batch_bytes) {
  std::vector<FramePtr> frames;
  if (messages.empty()) return frames;
  if (messages.size() == 1) {
    frames.push_back(MakeFrame(messageToServerMsg(session, messages.front())));
    return frames;
  }
  const int64_t limit = max_batch_bytes > 0 ? max_batch_bytes : kDefaultMaxBatchBytes;
  std::vector<MessagePayload> batch;
  int64_t cost_sum = 0;
  auto close_batch = [&] {
    ServerMessage s;
    s.type = "messages";
    s.session_id = std::string(session);
    s.messages = std::move(batch);
    frames.push_back(MakeFrame(std::move(s)));
    // A moved-from vector has an unspecified content, so it is cleared before reuse.
    batch.clear();
    cost_sum = 0;
  };
  for (const auto& m : messages) {
    const int64_t cost = static_cast<int64_t>(m.data.size()) + kBatchItemOverhead;
    // The test for an empty batch keeps a message that alone exceeds the limit from producing a
    // frame without items.
    if (cost_sum + cost > limit && !batch.empty()) close_batch();
    batch.push_back(messageToPayload(m));
    cost_sum += cost;
  }
  // The loop closes a batch only when a further message does not fit, so the last one is still
  // open here.
  if (!batch.empty()) close_batch();
  return frames;
}

int64_t HeartbeatIntervalMillis(int32_t ws_read_timeout_seconds) {
  const int64_t t = ws_read_timeout_seconds > 0 ? ws_read_timeout_seconds : 30;
  // The division drops fractions of a second before the scaling: 30 gives 10000, 20 gives 6000,
  // and 2 gives 0, which is raised to 1000.
  return std::max<int64_t>((t / 3) * 1000, 1000);
}

AvailablePayload availableToPayload(const updater::AvailableUpdate& a) {
  // Filled by position. Four members are strings, so a changed member order in AvailablePayload
  // would still compile and mix them up.
  return AvailablePayload{a.Version, a.URL, a.SHA256, a.Notes, a.Size};
}

UpdateConfigPayload UpdateConfigFrom(const config::Config& c) {
  // Also by position: the two strings and the two flags must keep the order of
  // UpdateConfigPayload.
  return UpdateConfigPayload{c.updateUrl, c.updateAppId, c.updateIntervalMinutes, c.updatePrerelease, c.autoUpdate};
}

}  // namespace kiv::wsproxy
