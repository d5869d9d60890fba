#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace kiv::base {
namespace {

TEST(Error, WrapKeepsIdentityAndBuildsText) {
  const Error sentinel = Error::Sentinel("已有实例正在运行");
  Error wrapped = Wrap("获取单实例锁失败：", Wrap("外层：", sentinel));
  EXPECT_EQ(wrapped.Text(), "获取单实例锁失败：外层：已有实例正在运行");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("已有实例正在运行")));  // same text, other identity
  EXPECT_FALSE(Error("已有实例正在运行").Is(sentinel));
  EXPECT_EQ(WithCode("update_busy", Error("x")).FirstCode(), "update_busy");
}

TEST(Json, ParseRefusesTrailingTextAndEmptyInput) {
  EXPECT_TRUE(json::Parse(" {\"a\":1} ").has_value());
  EXPECT_FALSE(json::Parse("{} {}").has_value());
  EXPECT_FALSE(json::Parse("").has_value());
}

// The pipeline decides with Valid what Parse would accept: the two must agree.
TEST(Json, ValidAgreesWithParse) {
  const std::string depth32 = std::string(32, '[') + std::string(32, ']');
  const std::string depth33 = std::string(33, '[') + std::string(33, ']');
  const std::string cases[] = {
      "{\"a\":[1,2.5,-3e2,true,null,\"x\\u00e9\"]}", " 7 ", "\"text\"", "", " ", "{} {}", "{\"a\":}",
      "[1,]", "// c\n1", "01", "1e999", "\"\xff\"", "\"\xe4\xb8\xad\"", "nul", "{\"a\":1}x", depth32, depth33,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::Valid(text), json::Parse(text).has_value());
  }
  EXPECT_TRUE(json::Valid(depth32));
  EXPECT_FALSE(json::Valid(depth33));
  EXPECT_TRUE(json::Valid(depth33, 4096));
}

// A payload nested `depth` deep, objects and arrays taking turns, with a scalar inside.
std::string Nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close += '}';
    } else {
      open += '[';
      close += ']';
    }
  }
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

// Payloads are checked when stored and again when written into a frame; both use the one
// bound, so a payload deeper than the page reader's default still reaches pages as JSON.
TEST(Json, PayloadDepthBound) {
  struct Case {
    size_t depth;
    bool valid;
  };
  const Case cases[] = {
      {1, true}, {33, true}, {1000, true}, {json::kMaxPayloadDepth, true}, {json::kMaxPayloadDepth + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = Nested(c.depth);
    EXPECT_EQ(json::Valid(text, json::kMaxPayloadDepth), c.valid);
    // Cut short it is never valid, whatever the depth.
    EXPECT_FALSE(json::Valid(std::string_view(text).substr(0, text.size() - 1), json::kMaxPayloadDepth));
  }
  EXPECT_EQ(json::kMaxPayloadDepth, 4096u);
}

TEST(Json, FindMatchesKeysWithoutCaseAndLastWins) {
  auto v = json::Parse(R"({"NATSURL":"a","natsurl":"b","other":1})").value();
  const auto* found = json::Find(v.get_object(), "natsUrl");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->get_string(), "b");
  EXPECT_EQ(json::Find(v.get_object(), "missing"), nullptr);
}

TEST(Json, ReadInt32Cases) {
  struct Case {
    const char* text;
    bool ok;
    int32_t want;
  } cases[] = {
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"18446744073709551615", false, 0},
      {"1e40", false, 0},
      {"1.5", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"null", true, 77},  // null keeps the field as it was
  };
  for (const auto& c : cases) {
    int32_t out = 77;
    auto r = json::ReadInt32(json::Parse(c.text).value(), "port", out);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_NE(r.error().Text().find("port"), std::string::npos) << c.text;
    }
  }
}

TEST(Json, DecodeObjectAppliesMembersInOrderAndIgnoresUnknownKeys) {
  std::string s = "default";
  bool b = false;
  json::Field fields[] = {
      {"name", [&](const boost::json::value& v) { return json::ReadString(v, "name", s); }},
      {"flag", [&](const boost::json::value& v) { return json::ReadBool(v, "flag", b); }},
  };
  ASSERT_TRUE(json::DecodeObject(json::Parse(R"({"NAME":"x","zzz":[1],"Flag":true})").value(), fields));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_FALSE(json::DecodeObject(json::Parse(R"({"flag":"yes"})").value(), fields));
  EXPECT_FALSE(json::DecodeObject(json::Parse("[1]").value(), fields));
}

TEST(Json, WriterEscapesForHtmlAndKeepsOrder) {
  boost::json::object o;
  o["z"] = "<a href='x'>&</a>";
  o["a"] = 1;
  o["m"] = "中文\n\x01\xff";
  o["e"] = boost::json::array{};
  EXPECT_EQ(json::Write(o),
            R"({"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":1,"m":"中文\n\u0001\ufffd","e":[]})");
  EXPECT_EQ(json::Write(boost::json::object{{"k", true}}, 2), "{\n  \"k\": true\n}");

  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("x").Key("ids").BeginArray().Int(1).Int(-2).EndArray().Key("d").Raw("{}").EndObject();
  EXPECT_EQ(out, R"({"type":"x","ids":[1,-2],"d":{}})");
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock c(FromMillis(1000));
  EXPECT_EQ(c.NowMillis(), 1000);
  c.Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(c.NowMillis(), 1250);
}

// A name the system refuses (Linux takes at most 15 bytes) would leave the thread
// unnamed; a cut inside a character would show as garbage.
TEST(ThreadName, NamesTheCallingThreadCutToWholeCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"kiv-store", "kiv-store"},
      {"kiv-checkpoint", "kiv-checkpoint"},
      {"kiv-a-very-long-thread-name", "kiv-a-very-long"},
      {"会话会话会", "会话会话会"},              // 15 bytes exactly
      {"ab会话会话会话", "ab会话会话"},          // the fifth character would be cut
      {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutName(c.name, 15), c.shown) << c.name;
#ifndef _WIN32
    // Windows keeps the whole name as the thread's description; pthreads does not see it.
    std::string seen;
    std::thread([&] {
      SetThreadName(c.name);
      char buf[64] = {};
      if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
    }).join();
    EXPECT_EQ(seen, c.shown) << c.name;
#endif
  }
}

}  // namespace
}  // namespace kiv::base
