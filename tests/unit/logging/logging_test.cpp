/*
 * Checks the text logger through its output: each test builds a logger whose sink stores finished
 * lines, writes records and compares the lines. Fake clocks and temporary time zones make the time
 * field predictable; where time does not matter, only the end of the line is compared. Tables
 * cover level names, quoting, number forms and zone offsets. The last tests cover filtering by
 * level, the discarding logger and records written from several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logging.h"
#include "test_util.h"

namespace kiv::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::ScopedTimeZone;
using testing::Utc;

// Collects the lines of a test logger.
struct Lines {
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so it must stay in place for as long as the logger is
  // used. The default level lets all four named levels through.
  std::shared_ptr<Logger> Make(int level = kDebug,
                               std::shared_ptr<const base::Clock> clock = base::DefaultClock()) {
    return NewTestLogger([this](std::string_view l) { lines.emplace_back(l); }, level, std::move(clock));
  }
};

TEST(ParseLevel, MapsOnlyTheExactLowerCaseNames) {
  // Anything but the four exact names gives kInfo, including other cases, a leading space and the
  // empty string.
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"debug", kDebug}, {"info", kInfo},   {"warn", kWarn},     {"error", kError}, {"", kInfo},
      {"DEBUG", kInfo},  {"verbose", kInfo}, {"Warn", kInfo},    {"warning", kInfo}, {" debug", kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << '"' << c.text << '"';
}

TEST(LevelName, NamesAndLevelsInBetween) {
  // A level between names is written as the nearest name below it plus the distance: 7 is 3 above
  // kWarn (4), so "WARN+3". Levels under kDebug (-4) count down from it, so -5 is "DEBUG-1". The
  // two int limits check that the distance does not overflow.
  const struct {
    int level;
    const char* want;
  } cases[] = {
      {kDebug, "DEBUG"}, {kInfo, "INFO"},     {kWarn, "WARN"},      {kError, "ERROR"},
      {-5, "DEBUG-1"},   {2, "INFO+2"},       {7, "WARN+3"},        {12, "ERROR+4"},
      {std::numeric_limits<int>::max(), "ERROR+2147483639"},
      {std::numeric_limits<int>::min(), "DEBUG-2147483644"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.want) << c.level;
}

TEST(Format, TextQuotingTable) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain-text_1.2/x:y,z", "plain-text_1.2/x:y,z"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"\"", R"("\"")"},
      {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone needs no quotes
      {R"(C:\my dir)", R"("C:\\my dir")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"tab\there", R"("tab\there")"},
      {"cr\r", R"("cr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"esc\x1b[0m", R"("esc\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form of '/'
      {"\xe6\x9c", R"("\xe6\x9c")"},          // cut-off Chinese character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"服务已启动", "服务已启动"},
      {"消费者：kiv.session.42", "消费者：kiv.session.42"},
      {"中 文", R"("中 文")"},
      {"中\u3000文", R"("中\u3000文")"},  // ideographic space is not printable
      {"a\u00a0b", R"("a\u00a0b")"},
      {"zw\u200bj", R"("zw\u200bj")"},
      {"\u0085", R"("\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},  // private use
      {"😀", "😀"},
  };
  for (const auto& c : cases) {
    Lines out;
    out.Make()->Info("m", {{"k", c.value}});
    ASSERT_EQ(out.lines.size(), 1u);
    // Comparing only the end leaves out the time, which comes from the real clock here.
    EXPECT_THAT(out.lines[0], EndsWith(" msg=m k=" + c.want)) << "value: " << c.value;
  }
}

TEST(Format, MessageAndKeyFollowTheSameQuoting) {
  Lines out;
  auto log = out.Make();
  log->Warn("正在退出...");
  log->Warn("正在 退出");
  // An empty message is written as "" so that the field keeps a visible value.
  log->Warn("", {{"a b", 1}, {"会话", "x"}});
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_THAT(out.lines[0], EndsWith(" level=WARN msg=正在退出..."));
  EXPECT_THAT(out.lines[1], EndsWith(R"( level=WARN msg="正在 退出")"));
  EXPECT_THAT(out.lines[2], EndsWith(R"( msg="" "a b"=1 会话=x)"));
}

TEST(Format, ValueKindsAreWrittenBareInCallOrder) {
  Lines out;
  const std::string s = "str";
  const std::string_view sv = "view";
  // One field for each kind of value a caller may pass. The largest uint64_t would come out wrong
  // if it went through a signed type. Errors are written as their text under the usual quoting:
  // the first holds spaces and gets quotes, the second does not.
  out.Make()->Error("m", {{"text", "c"},
                          {"string", s},
                          {"view", sv},
                          {"int", 42},
                          {"neg", int64_t{-7}},
                          {"u64", std::numeric_limits<uint64_t>::max()},
                          {"yes", true},
                          {"no", false},
                          {"half", 1.5},
                          {"error", base::Error("打开失败：no such file")},
                          {"error2", base::Error("超时")}});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_THAT(out.lines[0], EndsWith(" level=ERROR msg=m text=c string=str view=view int=42 neg=-7 "
                                     "u64=18446744073709551615 yes=true no=false half=1.5 "
                                     "error=\"打开失败：no such file\" error2=超时"));
}

TEST(Format, DoublesUseTheShortestForm) {
  // Length alone does not pick the form: 100000 stays plain although 1e+05 is shorter. The
  // exponent starts at 1e6 upwards and below 0.0001 downwards, with at least two digits. Negative
  // zero keeps its sign.
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},         {-0.0, "-0"},        {100000.0, "100000"},  {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"}, {1e21, "1e+21"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {0.1, "0.1"},       {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    Lines out;
    out.Make()->Info("m", {{"v", c.value}});
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_THAT(out.lines[0], EndsWith(std::string(" v=") + c.want)) << c.value;
  }
}

TEST(Format, FullLineAtAFixedInstant) {
  // In a POSIX zone the sign is reversed: "CST-8" is eight hours ahead of UTC, so 02:04:05 UTC is
  // written as 10:04:05+08:00.
  ScopedTimeZone tz("CST-8");
  auto clock = std::make_shared<base::FakeClock>(Utc(2026, 12, 15, 2, 4, 5, 123));
  Lines out;
  out.Make(kDebug, clock)->Info("服务已启动", {{"name", "HTTP"}, {"addr", "127.0.0.1:8765"}});
  EXPECT_THAT(out.lines,
              ElementsAre("time=2026-12-15T10:04:05.123+08:00 level=INFO msg=服务已启动 name=HTTP addr=127.0.0.1:8765"));
}

TEST(Format, TimeFieldFollowsTheLocalZone) {
  // The offset can move the date: 16:00 UTC on 31 December is already the new year at +08:00, and
  // 02:04 UTC is the evening before at -03:30. The last row lies 1 ms before the epoch and needs
  // rounding down, to second -1 and 999 ms; cutting towards zero would give the wrong second.
  const struct {
    const char* tz;
    base::TimePoint at;
    const char* want;
  } cases[] = {
      {"CST-8", Utc(2026, 12, 15, 2, 4, 5, 123), "2026-12-15T10:04:05.123+08:00"},
      {"CST-8", Utc(2026, 12, 31, 16, 0, 0, 7), "2027-01-01T00:00:00.007+08:00"},
      {"UTC0", Utc(2026, 12, 15, 2, 4, 5, 0), "2026-12-15T02:04:05.000+00:00"},
      {"NST+3:30", Utc(2026, 12, 15, 2, 4, 5, 999), "2026-12-14T22:34:05.999-03:30"},
      {"IST-5:30", Utc(2026, 12, 15, 2, 4, 5, 1), "2026-12-15T07:34:05.001+05:30"},
      {"UTC0", base::TimePoint{} - std::chrono::milliseconds(1), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    Lines out;
    out.Make(kDebug, std::make_shared<base::FakeClock>(c.at))->Info("m");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], std::string("time=") + c.want + " level=INFO msg=m") << c.tz;
  }
}

TEST(Format, TimeFieldMatchesLocaltimeWithTheZoneDatabase) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' C runtime has no zone database: TZ takes only the POSIX form";
#else
  ScopedTimeZone tz("Asia/Shanghai");
  const base::TimePoint at = Utc(2026, 7, 1, 12, 30, 0, 250);
  const time_t secs = static_cast<time_t>(base::ToMillis(at) / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // An unknown zone name usually falls back to UTC without an error, so the offset itself is
  // checked before the line is compared.
  if (tm.tm_gmtoff != 8 * 3600) GTEST_SKIP() << "zone database without Asia/Shanghai";
  Lines out;
  out.Make(kDebug, std::make_shared<base::FakeClock>(at))->Info("m");
  EXPECT_THAT(out.lines, ElementsAre("time=2026-07-01T20:30:00.250+08:00 level=INFO msg=m"));
#endif
}

TEST(Logger, FiltersBelowItsLevel) {
  Lines out;
  auto log = out.Make(kWarn);
  log->Debug("d");
  log->Info("i");
  log->Warn("w");
  log->Error("e");
  // Numeric levels between the names are filtered the same way: kWarn - 1 is dropped and kWarn + 1
  // is kept, which makes three lines with "w" and "e".
  log->Log(kWarn - 1, "below");
  log->Log(kWarn + 1, "above");
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_THAT(out.lines[0], EndsWith(" level=WARN msg=w"));
  EXPECT_THAT(out.lines[1], EndsWith(" level=ERROR msg=e"));
  EXPECT_THAT(out.lines[2], EndsWith(" level=WARN+1 msg=above"));
  EXPECT_FALSE(log->Enabled(kInfo));
  EXPECT_TRUE(log->Enabled(kWarn));
  EXPECT_TRUE(log->Enabled(kError));
}

TEST(Logger, DiscardDropsEverything) {
  auto log = Discard();
  ASSERT_NE(log, nullptr);
  // Even the highest possible int is disabled, so no level gets through by being large.
  for (int level : {int{kDebug}, int{kInfo}, int{kWarn}, int{kError}, std::numeric_limits<int>::max()}) {
    EXPECT_FALSE(log->Enabled(level)) << level;
  }
  log->Error("dropped", {{"k", 1}});
}

TEST(Logger, ConcurrentRecordsReachTheSinkWholeAndOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;
  auto log = NewTestLogger([&](std::string_view l) {
    // fetch_add returns the count before this call, so anything but 0 means another thread is
    // inside the sink. lines has no lock of its own: the test relies on the logger calling the
    // sink one record at a time.
    if (inside.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(l);
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4, kEach = 300;
  {
    // The jthreads join at the end of this block, so all 1200 records are in before anything is
    // checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; ++i) log->Info("记录 一条", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  // Must match the whole line. The 200-character pad makes records long, so text mixed in from
  // another thread would break the pattern.
  const std::regex whole(R"(time=\S+ level=INFO msg="记录 一条" thread=\d i=\d+ pad=x{200})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace kiv::logging
