/*
 * Checks the text frames exchanged with the page in both directions by comparing exact bytes and
 * decoded fields. On the way out, stored messages or hand-built server messages are encoded and
 * compared with literal JSON, so key order and escaping are part of the contract. The
 * whitespace-removing path is also compared with a slow reference over fixed and seeded random
 * documents. Batching is checked by how many items land in each frame. On the way in, the tests
 * cover client frames, the start id and the websocket request target, including input that must be
 * refused.
 */
#include "wsproxy/protocol.h"

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy {
namespace {

// The creation time is a fixed base plus the id, so expected timestamps can be written by hand: id
// 7 gives 1700000000007. The session is fixed at "s1", which the expected frames repeat.
store::Message Msg(int64_t id, std::string data, bool is_json = false) {
  store::Message m;
  m.id = id;
  m.session_id = "s1";
  m.data = std::move(data);
  m.is_json = is_json;
  m.created_at = 1700000000000 + id;
  return m;
}

// Compares whole strings, so the keys must come out in the encoder's own order, not the order the
// fields are set here: update_status sets stage before version, yet version is expected first.
TEST(EncodeTest, KeysAreWrittenOnlyWhenTheyHoldAValue) {
  struct Case {
    const char* name;
    ServerMessage msg;
    std::string want;
  };
  ServerMessage subscribed;
  subscribed.type = "subscribed";
  subscribed.session_id = "s1";
  subscribed.heartbeat_interval = 10000;
  // An explicit false has to reach the page as "autoAck":false; only a field left unset is
  // dropped.
  subscribed.auto_ack = false;
  subscribed.version = "1.0.18";
  subscribed.os = "windows";
  subscribed.arch = "386";
  // Inside updateConfig the empty url and the false prerelease are still written, unlike empty
  // fields elsewhere in the frame.
  subscribed.update_config = UpdateConfigPayload{"", "kiv", 60, false, true};

  ServerMessage subscribed_since = subscribed;
  subscribed_since.last_message_id = 42;
  // The two empty strings and the zero size are expected to vanish, leaving just version and url.
  // The "available in full" case fills the same fields and expects them back.
  subscribed_since.available_update = AvailablePayload{"1.1.0", "http://u/p.zip", "", "", 0};

  ServerMessage status_off;
  status_off.type = "natsStatus";
  status_off.connected = false;

  ServerMessage update_status;
  update_status.type = "updateStatus";
  update_status.stage = "downloading";
  update_status.version = "1.1.0";
  update_status.url = "http://u/p.zip";

  ServerMessage progress;
  progress.type = "updateStatus";
  progress.stage = "downloading";
  // A negative progress is a value like any other and must be written. The update_status message
  // above leaves the three numbers unset and expects none of their keys.
  progress.progress = -1;
  progress.downloaded = 10;
  progress.total = 20;
  progress.request_id = "u1";

  ServerMessage err;
  err.type = "error";
  err.code = "bad_request";
  err.error = "消息格式错误";

  ServerMessage escaped;
  escaped.type = "error";
  escaped.error = "<a&b>";

  ServerMessage available;
  available.type = "updateAvailable";
  available.available_update = AvailablePayload{"1.2.0", "u", "abc", "n", 5};

  const Case cases[] = {
      {"subscribed from 0", subscribed,
       R"({"type":"subscribed","sessionId":"s1","heartbeatInterval":10000,"autoAck":false,"version":"1.0.18",)"
       R"("os":"windows","arch":"386","updateConfig":{"url":"","appId":"kiv","intervalMinutes":60,)"
       R"("prerelease":false,"autoUpdate":true}})"},
      {"subscribed with start id", subscribed_since,
       R"({"type":"subscribed","sessionId":"s1","lastMessageId":42,"heartbeatInterval":10000,"autoAck":false,)"
       R"("version":"1.0.18","os":"windows","arch":"386","updateConfig":{"url":"","appId":"kiv",)"
       R"("intervalMinutes":60,"prerelease":false,"autoUpdate":true},)"
       R"("availableUpdate":{"version":"1.1.0","url":"http://u/p.zip"}})"},
      {"natsStatus false", status_off, R"({"type":"natsStatus","connected":false})"},
      {"updateStatus without numbers", update_status,
       R"({"type":"updateStatus","version":"1.1.0","stage":"downloading","url":"http://u/p.zip"})"},
      {"updateStatus with numbers", progress,
       R"({"type":"updateStatus","requestId":"u1","stage":"downloading","progress":-1,"downloaded":10,"total":20})"},
      {"error", err, R"({"type":"error","code":"bad_request","error":"消息格式错误"})"},
      {"html characters", escaped, R"({"type":"error","error":"\u003ca\u0026b\u003e"})"},
      {"available in full", available,
       R"({"type":"updateAvailable","availableUpdate":{"version":"1.2.0","url":"u","sha256":"abc","notes":"n","size":5}})"},
      {"pong", ServerMessage{.type = "pong"}, R"({"type":"pong"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.msg), c.want) << c.name;
}

// The flag alone does not decide the form: text is embedded as JSON only if it is flagged and also
// parses. Otherwise it becomes a quoted string, so "{oops" and empty text still give a valid
// frame.
TEST(EncodeTest, MessageDataForms) {
  struct Case {
    const char* name;
    std::string text;
    bool is_json;
    std::string want_data;
  };
  const Case cases[] = {
      {"object embedded", R"({"a":1,"b":[true,null]})", true, R"({"a":1,"b":[true,null]})"},
      {"null payload", "null", true, "null"},
      {"array payload", "[1,2,3]", true, "[1,2,3]"},
      {"number keeps its text", "1.50", true, "1.50"},
      // Found by fuzzing: the reader takes these digits for a different double at the
      // end of the text than before white space; the page gets the digits as stored.
      {"number before white space keeps its digits", "444.444444444144444\t\t\t\t", true,
       "444.444444444144444"},
      {"white space removed, strings kept", "{ \"a b\" : [ 1 ,\n 2 ] }\n", true, R"({"a b":[1,2]})"},
      {"html characters in JSON strings", R"({"h":"<b>&amp;</b>","e":"\"<"})", true,
       R"({"h":"\u003cb\u003e\u0026amp;\u003c/b\u003e","e":"\"\u003c"})"},
      {"escapes kept as they stand", R"({"q":"a\"<\\","u":"\u003c\n"} )", true,
       R"({"q":"a\"\u003c\\","u":"\u003c\n"})"},
      {"line separators escaped, other UTF-8 kept", "[\"\xe2\x80\xa8 \xe2\x80\xa9 \xe2\x80\xa6 \xe4\xb8\xad\"]", true,
       "[\"\\u2028 \\u2029 \xe2\x80\xa6 \xe4\xb8\xad\"]"},
      {"plain text", "hello", false, R"("hello")"},
      {"empty text", "", false, R"("")"},
      {"JSON-looking text not flagged", "{\"a\":1}", false, R"("{\"a\":1}")"},
      {"flagged but not JSON", "{oops", true, R"("{oops")"},
      {"flagged but empty", "", true, R"("")"},
  };
  for (const auto& c : cases) {
    // Goes through the same conversion a stored message takes, then splices the expected data
    // between a fixed head and tail. Id 7 fixes both messageId and the last digit of the
    // timestamp.
    ServerMessage m = messageToServerMsg("s1", Msg(7, c.text, c.is_json));
    EXPECT_EQ(Encode(m), R"({"type":"message","sessionId":"s1","messageId":7,"data":)" + c.want_data +
                             R"(,"timestamp":1700000000007})")
        << c.name;
  }
}

// The compaction copies runs of plain bytes at once; byte by byte is the reference.
std::string CompactByteByByte(std::string_view text) {
  std::string out;
  // The escaped flag matters only inside a string. The function does no validation, so it is a
  // reference for well-formed JSON only.
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      // White space is dropped only between tokens; inside a string the same bytes are content and
      // fall through to the branches below.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      in_string = c == '"';
      out.push_back(static_cast<char>(c));
    } else if (escaped) {
      escaped = false;
      out.push_back(static_cast<char>(c));
    } else if (c == '\\') {
      escaped = true;
      out.push_back('\\');
    } else if (c == '"') {
      in_string = false;
      out.push_back('"');
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Steps over the two remaining bytes of the separator; the loop's own increment takes the
      // first. Without this they would be copied after the escape.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

TEST(EncodeTest, CompactionMatchesByteByByteOnRandomDocuments) {
  // These are complete JSON tokens with their quotes, so the generator below can use them both as
  // values and as object keys.
  std::vector<std::string> strings = {"\"\"", "\"a<b>&c\"", "\"\\\"\\\\\"", "\"\\u2028\"",
                                      "\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"", "\"  spaced  \""};
  // Long strings, read sixteen bytes at a time, with each byte that needs care at
  // every offset of a block and in the tail after the last whole block.
  const std::vector<std::string> specials = {"<", ">", "&", "\\\"", "\\\\", "\xe2\x80\xa8", "\xe2\x82\xac", "\\u0041"};
  for (size_t at = 0; at < 34; ++at) {
    // The filler after the special shrinks as the filler before it grows, so the two add up to 37
    // for the first 17 positions and 54 for the rest. The special moves through the string while
    // the total length holds still within each half.
    for (const auto& sp : specials) strings.push_back("\"" + std::string(at, 'x') + sp + std::string(37 - at % 17, 'y') + "\"");
  }
  for (const auto& doc : strings) ASSERT_EQ(EncodeData(doc, true), CompactByteByByte(doc)) << doc;
  const std::vector<std::string> ws = {"", " ", "\n\t", "\r\n  "};
  // The fixed seed makes a failing document come back when the same build runs again.
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // A std::function rather than auto, because the lambda has to call itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3 only strings, numbers and literals can be drawn, which ends the recursion: at
    // most four containers are nested.
    switch (depth > 3 ? rng() % 3 : rng() % 5) {
      case 0: return pick(strings);
      case 1: return std::to_string(static_cast<int>(rng() % 2000) - 1000);
      case 2: return rng() % 2 ? "true" : "null";
      case 3: {
        std::string out = "[" + pick(ws);
        // Zero to three items, with a comma before each one but the first. Zero leaves an empty
        // array that may still hold white space.
        for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) out += (k ? "," : "") + pick(ws) + value(depth + 1) + pick(ws);
        return out + "]";
      }
      default: {
        std::string out = "{" + pick(ws);
        for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) {
          // Keys come from the shared pool, so an object can repeat one. The reference copies
          // both, so the encoder must not merge them.
          out += (k ? "," : "") + pick(ws) + pick(strings) + pick(ws) + ":" + pick(ws) + value(depth + 1);
        }
        return out + pick(ws) + "}";
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string doc = pick(ws) + value(0) + pick(ws);
    ASSERT_EQ(EncodeData(doc, true), CompactByteByByte(doc)) << doc;
  }
}

// The writer embeds as JSON exactly what the pipeline's check stored as JSON.
TEST(EncodeTest, PayloadsAsDeepAsTheStoredBoundStayJson) {
  // Depth 2 gives [[]], so the depth of the text equals the argument exactly.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = nested(base::json::kMaxPayloadDepth);
  EXPECT_EQ(EncodeData(deepest, true), deepest);
  const std::string deeper = nested(base::json::kMaxPayloadDepth + 1);
  // One level too deep falls back to a quoted string. Brackets need no escaping, so adding the
  // quotes gives the whole expected text.
  EXPECT_EQ(EncodeData(deeper, true), "\"" + deeper + "\"");
}

// Within a batch an empty text and a JSON zero must keep their data key, or the page could not
// tell them from a missing payload.
TEST(EncodeTest, MessagesFrameItemsCarryAllKeys) {
  std::vector<store::Message> msgs{Msg(3, "", false), Msg(9, "0", true)};
  auto frames = batchFrames("s1", msgs, 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*frames[0]->bytes,
            R"({"type":"messages","sessionId":"s1","messages":[{"messageId":3,"data":"","timestamp":1700000000003},)"
            R"({"messageId":9,"data":0,"timestamp":1700000000009}]})");
}

// A zero marks a single "message" frame, which keeps it apart from a "messages" frame that happens
// to hold one item.
std::vector<size_t> ItemCounts(const std::vector<FramePtr>& frames) {
  std::vector<size_t> out;
  for (const auto& f : frames) out.push_back(f->msg.type == "message" ? 0 : f->msg.messages.size());
  return out;
}

// Each message costs its text length plus 64. With 1000 bytes that is 1064, and 46 of them take
// 48944 of the 49152 limit while 47 would need 50008, hence 46, 46 and 8. At the edge, two of 36
// bytes cost exactly 200 and stay together; two of 37 cost 202 and split. A message over the limit
// still gets a frame of its own.
TEST(BatchFramesTest, PacksByStoredTextPlus64) {
  auto many = [](int n, size_t size) {
    std::vector<store::Message> v;
    for (int i = 1; i <= n; ++i) v.push_back(Msg(i, std::string(size, 'x')));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<store::Message> msgs;
    int64_t limit;
    std::vector<size_t> want;  // items per frame; 0 = a "message" frame
  };
  const Case cases[] = {
      {"one message is a message frame", many(1, 10), 0, {0}},
      {"one huge message is still a message frame", many(1, 100000), 0, {0}},
      {"100 x 1000 bytes", many(100, 1000), 49152, {46, 46, 8}},
      {"default limit when 0", many(100, 1000), 0, {46, 46, 8}},
      {"default limit when negative", many(100, 1000), -1, {46, 46, 8}},
      {"two 40000-byte messages", many(2, 40000), 0, {1, 1}},
      {"exactly at the limit stays together", many(2, 36), 200, {2}},
      {"one byte over splits", many(2, 37), 200, {1, 1}},
      {"none", {}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemCounts(batchFrames("s1", c.msgs, c.limit)), c.want) << c.name;
}

TEST(BatchFramesTest, KeepsOrderAcrossFrames) {
  std::vector<store::Message> msgs;
  // Ids go up in threes, so a result that carried positions instead of stored ids would fail. The
  // sizes force several frames, which puts frame boundaries inside the sequence.
  for (int i = 1; i <= 100; ++i) msgs.push_back(Msg(i * 3, std::string(1000, 'y')));
  std::vector<int64_t> ids;
  for (const auto& f : batchFrames("s1", msgs, 0)) {
    EXPECT_EQ(f->msg.session_id, "s1");
    for (const auto& p : f->msg.messages) ids.push_back(p.message_id);
  }
  // Must stop the test on a wrong count, since the loop below indexes up to 99.
  ASSERT_EQ(ids.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ids[i], (i + 1) * 3);
}

// Sets each known key to a distinct value so that swapped fields show up, and adds an unknown
// nested key that must be ignored. The wire names fromId and toId land in the gap fields.
TEST(DecodeTest, ReadsPageFrames) {
  auto m = DecodeClientMessage(
      R"({"type":"ack","messageId":7,"messageIds":[5,6],"duplicateMessageIds":[3],"fromId":1,"toId":2,)"
      R"("url":"u","version":"v","sha256":"h","os":"o","arch":"a","force":true,"requestId":"r",)"
      R"("config":{"intervalMinutes":10},"unknown":{"x":[1]}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->type, "ack");
  EXPECT_EQ(m->message_id, 7);
  EXPECT_EQ(m->message_ids, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(m->duplicate_message_ids, (std::vector<int64_t>{3}));
  EXPECT_EQ(m->gap_from_id, 1);
  EXPECT_EQ(m->gap_to_id, 2);
  EXPECT_EQ(m->url, "u");
  EXPECT_EQ(m->version, "v");
  EXPECT_EQ(m->sha256, "h");
  EXPECT_EQ(m->os, "o");
  EXPECT_EQ(m->arch, "a");
  EXPECT_TRUE(m->force);
  EXPECT_EQ(m->request_id, "r");
  ASSERT_TRUE(m->config.has_value());
  EXPECT_EQ(m->config->intervalMinutes, 10);
  // Config fields that were not sent stay unset rather than empty, so a partial change can be told
  // from one that clears a value.
  EXPECT_FALSE(m->config->url.has_value());
  EXPECT_FALSE(m->config->autoUpdate.has_value());
}

// A null counts as absent: numbers and flags keep their zero value and optionals stay unset.
TEST(DecodeTest, KeysMatchWithoutCaseAndNullsLeaveZero) {
  auto m = DecodeClientMessage(R"({"TYPE":"ack","MessageIds":[4],"messageid":null,"Config":null,"force":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "ack");
  EXPECT_EQ(m->message_ids, (std::vector<int64_t>{4}));
  EXPECT_EQ(m->message_id, 0);
  EXPECT_FALSE(m->config.has_value());
  EXPECT_FALSE(m->force);

  // A bare null is accepted as an empty message, so callers must cope with an empty type.
  auto null_frame = DecodeClientMessage("null");
  ASSERT_TRUE(null_frame);
  EXPECT_EQ(null_frame->type, "");

  auto patch = DecodeClientMessage(R"({"type":"setUpdateConfig","config":{"URL":"x","autoUpdate":null}})");
  ASSERT_TRUE(patch);
  ASSERT_TRUE(patch->config.has_value());
  EXPECT_EQ(patch->config->url, std::optional<std::string>("x"));
  EXPECT_FALSE(patch->config->autoUpdate.has_value());
}

// Apart from null, the top level must be an object. One field of the wrong kind refuses the whole
// frame, even a single bad element in an id list, and so do fractional or out-of-range ids and a
// second value after the first.
TEST(DecodeTest, RefusesUnreadableFrames) {
  const char* bad[] = {
      "[1,2]",
      "\"ack\"",
      "42",
      "{not json",
      "",
      R"({"type":"ack","messageId":"7"})",
      R"({"type":"ack","messageId":1.5})",
      R"({"type":"ack","messageId":1e30})",
      R"({"type":"ack","messageIds":[1,"2"]})",
      R"({"type":"ack","messageIds":5})",
      R"({"type":7})",
      R"({"type":"update","force":"yes"})",
      R"({"type":"setUpdateConfig","config":[]})",
      R"({"type":"setUpdateConfig","config":{"intervalMinutes":"10"}})",
      R"({"type":"ack"} {"type":"ping"})",
  };
  for (const char* p : bad) EXPECT_FALSE(DecodeClientMessage(p)) << p;
}

// The interval is a third of the timeout in whole seconds, given in milliseconds: 10 gives 3000
// and 31 gives 10000. It is held to at least one second, so 2 gives 1000, and a zero or negative
// timeout counts as 30.
TEST(HeartbeatTest, IntervalFromReadTimeout) {
  const std::pair<int32_t, int64_t> cases[] = {{30, 10000}, {0, 10000}, {-3, 10000}, {10, 3000}, {2, 1000}, {1, 1000}, {31, 10000}};
  for (auto [t, want] : cases) EXPECT_EQ(HeartbeatIntervalMillis(t), want) << t;
}

// The whole text must be a number, so "12x" and " 12" give 0 instead of 12. Too large a value
// clamps to the maximum, while negative ones end at 0 however large.
TEST(SinceIdTest, ParsesDecimalClampsAndFloorsAtZero) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},
      {"17", 17},
      {"+17", 17},
      {"abc", 0},
      {"-5", 0},
      {"12x", 0},
      {" 12", 0},
      {"1.5", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ParseSinceID(text), want) << text;
}

// The path is percent-decoded before it is compared, and must then be exactly /ws in lower case
// with no extra slash. In the query a plus becomes a space and %2B a plus. The first occurrence of
// a key wins even when it has no value, so a later sessionId cannot replace an empty one.
TEST(WSTargetTest, FirstSessionAndSinceIdDecoded) {
  struct Case {
    std::string_view target;
    bool ok;
    // A view with an explicit length lets the %00 case compare a one-byte session holding a zero
    // byte, which a C string would cut to nothing.
    std::string_view session;
    std::string_view since;
  } cases[] = {
      {"/ws?sessionId=s1", true, "s1", ""},
      {"/ws?sinceId=42&sessionId=s1", true, "s1", "42"},
      {"/ws?sessionId=a+b%2Bc&sinceId=%2B7", true, "a b+c", "+7"},
      {"/ws?sessionId=%E4%B8%AD", true, "\xE4\xB8\xAD", ""},
      {"/ws?sessionId=%00", true, std::string_view("\0", 1), ""},
      {"/ws?sessionId=first&sessionId=second&sinceId=1&sinceId=2", true, "first", "1"},
      {"/ws?sessionId&sessionId=second", true, "", ""},
      {"/%77s?%73essionId=x", true, "x", ""},
      {"/ws", true, "", ""},
      {"/ws?", true, "", ""},
      {"/ws/?sessionId=s1", false, "", ""},
      {"//ws?sessionId=s1", false, "", ""},
      {"/WS?sessionId=s1", false, "", ""},
      {"/ws?sessionId=%zz", false, "", ""},
      {"/ws#x", false, "", ""},
      {"http://127.0.0.1/ws?sessionId=s1", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = ParseWSTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused target has no fields to compare, and reading them would be invalid.
    if (!got) continue;
    EXPECT_EQ(got->session, c.session);
    EXPECT_EQ(got->since, c.since);
  }
}

}  // namespace
}  // namespace kiv::wsproxy
