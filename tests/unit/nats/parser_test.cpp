/*
 * Feeds protocol text to Parser and compares the frames it reports with the expected ones, then
 * checks ParseInfo on the server's greeting. A Recorder turns each callback into a line of text,
 * so one string shows which frames came out, in which order and with what content. The same input
 * is fed in many different splits, since a connection may deliver bytes in pieces of any size.
 * After an error the parser stays closed until Reset, which also forgets a half-read frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nats/parser.h"

namespace kiv::nats {
namespace {

// Writes every frame as one line of text, so a case states its whole outcome.
class Recorder : public Parser::Handler {
 public:
  void OnInfo(std::string_view json) override { out += "INFO " + std::string(json) + "\n"; }
  // The brackets make empty parts visible: [] is a message without reply subject, and <> one
  // without payload. A status is written only if it is not 0, so a plain message that wrongly got
  // one would differ from its expected line.
  void OnMsg(uint64_t sid, Msg m) override {
    out += "MSG " + std::to_string(sid) + " " + m.subject + " [" + m.reply + "]";
    if (m.status != 0) out += " " + std::to_string(m.status) + " [" + m.description + "]";
    for (const auto& h : m.headers) out += " " + h.name + "=" + h.value;
    out += " <" + m.data + ">\n";
  }
  void OnPing() override { out += "PING\n"; }
  void OnPong() override { out += "PONG\n"; }
  void OnOk() override { out += "OK\n"; }
  void OnErr(std::string_view text) override { out += "ERR " + std::string(text) + "\n"; }
  // Grows over all Feed calls of one parser, so each run needs a fresh Recorder.
  std::string out;
};

struct Case {
  const char* name;
  std::string input;
  std::string want;  // the frames read before the end or the error
  bool error = false;
};

// Built once and kept for the whole run, so the views that the test cuts out of each input stay
// valid.
const std::vector<Case>& Cases() {
  // The sizes are exact byte counts. In "hmsg with headers", the block is 10 + 6 + 16 + 2 = 34
  // bytes including its blank line, and 3 bytes of payload give 37. Payload is taken by size and
  // not by line, which is why one holding PING and CR LF yields no extra frame. The row with 1025
  // relies on the limit of 1024 that the test sets.
  static const std::vector<Case> kCases = {
      {"info", "INFO {\"server_id\":\"x\"}\r\n", "INFO {\"server_id\":\"x\"}\n"},
      {"ping pong ok", "PING\r\nPONG\r\n+OK\r\n", "PING\nPONG\nOK\n"},
      {"lower case ops and bare LF", "ping\npong\n", "PING\nPONG\n"},
      {"err with quotes", "-ERR 'Authorization Violation'\r\n", "ERR Authorization Violation\n"},
      {"msg", "MSG a.b 7 5\r\nhello\r\n", "MSG 7 a.b [] <hello>\n"},
      {"msg with reply and tabs", "MSG a.b\t7  _INBOX.x 5\r\nhel\r\n\r\n", "MSG 7 a.b [_INBOX.x] <hel\r\n>\n"},
      {"empty msg", "MSG a 1 0\r\n\r\nPING\r\n", "MSG 1 a [] <>\nPING\n"},
      {"payload holding a protocol line", "MSG a 1 6\r\nPING\r\n\r\n", "MSG 1 a [] <PING\r\n>\n"},
      {"hmsg with headers",
       "HMSG a 2 r 34 37\r\nNATS/1.0\r\nK: v\r\nNats-Seq:  12 \r\n\r\nabc\r\n",
       "MSG 2 a [r] K=v Nats-Seq=12 <abc>\n"},
      {"status 404", "HMSG _INBOX.x 3 28 28\r\nNATS/1.0 404 No Messages\r\n\r\n\r\n",
       "MSG 3 _INBOX.x [] 404 [No Messages] <>\n"},
      {"status 408 with headers",
       "HMSG i 3 58 58\r\nNATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: 5\r\n\r\n\r\n",
       "MSG 3 i [] 408 [Request Timeout] Nats-Pending-Messages=5 <>\n"},
      {"status without text", "HMSG i 3 16 16\r\nNATS/1.0 503\r\n\r\n\r\n", "MSG 3 i [] 503 [] <>\n"},
      {"idle heartbeat", "HMSG hb 9 31 31\r\nNATS/1.0 100 Idle Heartbeat\r\n\r\n\r\n",
       "MSG 9 hb [] 100 [Idle Heartbeat] <>\n"},
      {"409", "HMSG i 3 39 39\r\nNATS/1.0 409 Consumer Deleted\r\nA: b\r\n\r\n\r\n",
       "MSG 3 i [] 409 [Consumer Deleted] A=b <>\n"},
      {"unknown op", "HELLO\r\n", "", true},
      {"ping with junk", "PING x\r\n", "", true},
      {"msg without size", "MSG a 1\r\n", "", true},
      {"msg with bad sid", "MSG a x 1\r\n", "", true},
      {"msg with negative size", "MSG a 1 -1\r\n", "", true},
      {"msg with huge size", "MSG a 1 99999999999999999999999\r\n", "", true},
      {"msg with too many fields", "MSG a 1 r x 1\r\n", "", true},
      {"msg over max payload", "MSG a 1 1025\r\n", "", true},
      {"msg not followed by CRLF", "MSG a 1 2\r\nabc\r\n", "", true},
      {"hmsg header longer than total", "HMSG a 1 10 5\r\n", "", true},
      {"hmsg without version", "HMSG a 1 8 8\r\nX: y\r\n\r\n\r\n", "", true},
      {"hmsg bad status", "HMSG a 1 19 19\r\nNATS/1.0 4x4 No\r\n\r\n\r\n", "", true},
      {"hmsg status below 100", "HMSG a 1 19 19\r\nNATS/1.0 050 No\r\n\r\n\r\n", "", true},
      {"hmsg header without colon", "HMSG a 1 18 18\r\nNATS/1.0\r\nnope\r\n\r\n\r\n", "", true},
      {"hmsg block not ended", "HMSG a 1 16 16\r\nNATS/1.0\r\nA: b\r\n\r\n", "", true},
      {"frames before an error are kept", "PING\r\nMSG a 1 0\r\n\r\n???\r\n", "PING\nMSG 1 a [] <>\n", true},
      {"empty info", "INFO \r\n", "", true},
      {"control line too long", "MSG " + std::string(Parser::kMaxControlLine + 10, 'a') + " 1 0\r\n", "", true},
  };
  return kCases;
}

// The same frames whatever the chunks: whole, cut in two at every byte, byte by byte.
TEST(Parser, TableOfFramesAtEverySplit) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string_view>> feeds;
    std::string_view in = c.input;
    feeds.push_back({in});
    // An input of n bytes gives n + 1 feeds, each of which runs over the whole input, so the work
    // grows with the square of the length. Long inputs are fed only in one piece.
    if (in.size() < 200) {
      // Feed 0 is the whole input, and feed k cuts it after k bytes. So "feed 4" in a failure for
      // PING and CR LF means that the line end came in the second chunk.
      for (size_t cut = 1; cut < in.size(); ++cut) feeds.push_back({in.substr(0, cut), in.substr(cut)});
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
      feeds.push_back(bytes);
    }
    for (size_t f = 0; f < feeds.size(); ++f) {
      SCOPED_TRACE("feed " + std::to_string(f));
      Recorder rec;
      Parser p(rec);
      p.SetMaxPayload(1024);
      bool failed = false;
      for (auto chunk : feeds[f]) {
        if (!p.Feed(chunk)) {
          failed = true;
          // The first failure ends the run, since the parser takes no more input after it.
          break;
        }
      }
      // Compared for the error rows too: frames completed before the bad bytes must have been
      // reported, and nothing after them.
      EXPECT_EQ(rec.out, c.want);
      EXPECT_EQ(failed, c.error);
    }
  }
}

TEST(Parser, RefusesInputAfterAnErrorUntilReset) {
  Recorder rec;
  Parser p(rec);
  auto r = p.Feed("BOGUS\r\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("NATS 协议错误"), std::string::npos);
  // PING is valid in itself. It is refused because after an error the parser no longer knows where
  // a frame starts.
  EXPECT_FALSE(p.Feed("PING\r\n"));
  EXPECT_EQ(rec.out, "");
  p.Reset();
  EXPECT_TRUE(p.Feed("PING\r\n"));
  EXPECT_EQ(rec.out, "PING\n");
}

TEST(Parser, ResetDropsAPartialFrame) {
  Recorder rec;
  Parser p(rec);
  // Leaves the parser 3 bytes into a payload of 10. Without the Reset, the 6 bytes of PONG and CR
  // LF would be swallowed as payload, and no frame would come out.
  ASSERT_TRUE(p.Feed("MSG a 1 10\r\nhal"));
  p.Reset();
  ASSERT_TRUE(p.Feed("PONG\r\n"));
  EXPECT_EQ(rec.out, "PONG\n");
}

TEST(Parser, MaxPayloadIsInclusive) {
  Recorder rec;
  Parser p(rec);
  p.SetMaxPayload(3);
  EXPECT_TRUE(p.Feed("MSG a 1 3\r\nabc\r\n"));
  // Refused on the control line alone, before any payload arrives, so an oversized message is
  // never buffered.
  EXPECT_FALSE(p.Feed("MSG a 1 4\r\n"));
}

TEST(ParseInfo, ReadsTheFieldsTheClientUses) {
  // nonce and proto are in the input without being checked: members beyond those the client uses
  // do not disturb parsing.
  auto info = ParseInfo(
      R"({"server_id":"NABC","version":"2.9.15","headers":true,"auth_required":true,"tls_required":false,)"
      R"("max_payload":2048,"connect_urls":["10.0.0.1:4222","[::1]:4223"],"nonce":"x","proto":1})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->server_id, "NABC");
  EXPECT_EQ(info->version, "2.9.15");
  EXPECT_TRUE(info->headers);
  EXPECT_TRUE(info->auth_required);
  EXPECT_FALSE(info->tls_required);
  EXPECT_EQ(info->max_payload, 2048);
  EXPECT_EQ(info->connect_urls, (std::vector<std::string>{"10.0.0.1:4222", "[::1]:4223"}));
}

TEST(ParseInfo, RefusesWrongTypesAndBadLimits) {
  // A wrong type is an error and is not replaced by the default, and a payload limit must be above
  // 0. Text after the closing brace is refused as well.
  const char* bad[] = {
      "", "[]", "{\"max_payload\":\"big\"}", "{\"max_payload\":0}", "{\"max_payload\":-1}",
      "{\"connect_urls\":\"a:1\"}", "{\"connect_urls\":[1]}", "{\"headers\":1}", "{} x",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseInfo(text));
  }
  // Members that are absent are fine and take defaults: a payload limit of 1 MiB (1048576) and no
  // header support.
  auto defaults = ParseInfo("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->max_payload, 1024 * 1024);
  EXPECT_FALSE(defaults->headers);
}

}  // namespace
}  // namespace kiv::nats
