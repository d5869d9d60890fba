/*
 * Exercises the configuration record from file to memory and back: reading, defaults, normalising,
 * validation, encoding, saving, the folder it lives in and the copy shared between threads.
 * Loading decodes the given keys over the defaults, repairs some values, then validates, and the
 * tests tell these stages apart by the error text: decoding failures carry a prefix, validation
 * messages do not. Most tests use a fixture that gives them a private folder. The tests of the
 * configuration folder change environment variables of the whole process, so they must not run
 * beside other threads that read them.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::config {
namespace {

namespace fs = std::filesystem;

// The order in which a saved file must list its keys. The round-trip test walks this list and
// requires each key to stand further on in the text than the one before.
const char* const kKeysInOrder[] = {
    "natsUrl",
    "natsUser",
    "natsPassword",
    "natsToken",
    "jetstreamStream",
    "subjectPrefix",
    "actionsSubject",
    "deliverAll",
    "consumerAckWaitSeconds",
    "consumerInactiveHours",
    "port",
    "wsReadTimeoutSeconds",
    "ackWaitSeconds",
    "autoAck",
    "maxBatchBytes",
    "pullBatchSize",
    "pullMaxWaitSeconds",
    "dbFlushMax",
    "dbFlushIntervalMs",
    "retentionDays",
    "logToFile",
    "logLevel",
    "logDir",
    "autoStart",
    "updateUrl",
    "updateAppId",
    "updateIntervalMinutes",
    "updatePrerelease",
    "autoUpdate",
};

#ifndef _WIN32
// The mask keeps the permission bits and drops the file type. When stat fails, the test is marked
// failed and the zeroed struct gives 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

// The variable that names the per-user configuration folder.
#ifdef _WIN32
constexpr const char* kUserConfigVar = "APPDATA";
#else
constexpr const char* kUserConfigVar = "XDG_CONFIG_HOME";
#endif

// A fresh folder per test, removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // path.
    ASSERT_FALSE(tmp_.Path().empty());
    // Going through u8string makes the path read the bytes as UTF-8. From a plain string, Windows
    // would take them in the process's code page.
    dir_ = fs::path(std::u8string(tmp_.Path().begin(), tmp_.Path().end()));
  }

  // Replaces an existing file of that name. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before the caller can load the file. Binary mode keeps line ends
  // as given.
  fs::path Write(std::string_view content, std::string_view name = "config.json") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Binary mode again, so comparisons are byte for byte. A file that cannot be opened reads as "".
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Loads `content` and returns the error text, or "" when it loads.
  std::string LoadError(std::string_view content) {
    // Success maps to "", which lets one table hold accepted and refused inputs side by side.
    auto r = Load(Write(content));
    return r ? "" : r.error().Text();
  }

  // Owns the folder on disk, while dir_ is just its name as a path.
  kiv::testing::TempDir tmp_;
  fs::path dir_;
};

// The values of the defaults are checked through the saved file's exact text below.
TEST_F(ConfigTest, DefaultsPassValidationAndNormaliseToThemselves) {
  Config c = Default();
  EXPECT_TRUE(Validate(c));
  // If a default lay outside the range that normalising repairs, a missing file and a file holding
  // "{}" could give different records.
  Config n = c;
  Normalize(n);
  EXPECT_EQ(n, c);
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  fs::path p = dir_ / "config.json";
  auto r = Load(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Default());
  EXPECT_FALSE(fs::exists(p));
  // The parent folder is missing as well here. Loading must treat that as a missing file too, and
  // leave making the folder to Save.
  ASSERT_TRUE(Load(dir_ / "nested" / "config.json"));
  EXPECT_FALSE(fs::exists(dir_ / "nested"));
}

TEST_F(ConfigTest, EmptyObjectLoadsAsDefaults) {
  auto r = Load(Write("{}"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Default());
}

TEST_F(ConfigTest, LoadNormalises) {
  struct Case {
    // Picks the member to compare, widened to 64 bits, so that one table can cover different
    // members.
    const char* json;
    std::function<int64_t(const Config&)> field;
    int64_t want;
  } cases[] = {
      {R"({"pullBatchSize":0})", [](const Config& c) { return c.pullBatchSize; }, 200},
      {R"({"pullBatchSize":-5})", [](const Config& c) { return c.pullBatchSize; }, 200},
      {R"({"pullMaxWaitSeconds":0})", [](const Config& c) { return c.pullMaxWaitSeconds; }, 10},
      {R"({"dbFlushMax":-1})", [](const Config& c) { return c.dbFlushMax; }, 200},
      {R"({"updateIntervalMinutes":0})", [](const Config& c) { return c.updateIntervalMinutes; }, 5},
      {R"({"updateIntervalMinutes":5000})", [](const Config& c) { return c.updateIntervalMinutes; }, 1440},
      {R"({"updateIntervalMinutes":1440})", [](const Config& c) { return c.updateIntervalMinutes; }, 1440},
      {R"({"dbFlushIntervalMs":0})", [](const Config& c) { return c.dbFlushIntervalMs; }, 0},
      {R"({"port":null})", [](const Config& c) { return c.port; }, 8865},
      {R"({"PORT":9000,"unknown":{"a":[1]}})", [](const Config& c) { return c.port; }, 9000},
      {R"({"port":9000,"Port":9001})", [](const Config& c) { return c.port; }, 9001},
      {R"({"retentionDays":0})", [](const Config& c) { return c.retentionDays; }, 0},
  };
  // Three rules meet in this table. Counts that must be positive fall back to their default: a
  // pullBatchSize of -5 gives 200. The update interval is also capped, so 5000 gives 1440. Zero is
  // a real value for dbFlushIntervalMs and retentionDays and stays. A null leaves the default, and
  // keys match whatever their case, so "port" followed by "Port" is a duplicate and the later 9001
  // wins.
  for (const auto& c : cases) {
    auto r = Load(Write(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error().Text();
    EXPECT_EQ(c.field(*r), c.want) << c.json;
  }
}

// Filling has to come before validation: an empty actionsSubject is an error to Validate, yet this
// file loads. An empty natsUrl is not filled and is reported instead.
TEST_F(ConfigTest, LoadFillsEmptyTexts) {
  auto r = Load(Write(R"({"logDir":"","logLevel":"","actionsSubject":"","updateAppId":"","natsurl":"nats://h:1"})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->logDir, "logs");
  EXPECT_EQ(r->logLevel, "info");
  EXPECT_EQ(r->actionsSubject, "kiv.agent.actions");
  EXPECT_EQ(r->updateAppId, "kiv-nats-agent");
  EXPECT_EQ(r->natsUrl, "nats://h:1");  // a key that differs only in case
}

// These values pass decoding and are not repaired, so the plain message of Validate comes through.
// Repair is one-sided for some members: a pullBatchSize of 0 becomes 200, but 100001 is refused. A
// dbFlushIntervalMs of -1 is refused too, although a dbFlushMax of -1 is repaired.
TEST_F(ConfigTest, LoadReportsValidationUnwrapped) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"natsUrl":""})", "natsUrl 不能为空"},
      {R"({"port":0})", "port 取值非法：0"},
      {R"({"port":65536})", "port 取值非法：65536"},
      {R"({"port":65535})", ""},
      {R"({"pullBatchSize":100001})", "pullBatchSize 取值必须在 1~100000 之间：100001"},
      {R"({"dbFlushIntervalMs":-1})", "dbFlushIntervalMs 取值必须在 0~60000 之间：-1"},
      {R"({"updateUrl":"ftp://example.com/"})", "updateUrl 必须是 http/https 地址：ftp://example.com/"},
      {R"({"updateUrl":"http://"})", "updateUrl 必须是 http/https 地址：http://"},
      {R"({"updateUrl":""})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.json), c.want) << c.json;
}

// Numbers beyond 32 bits must be refused while decoding. If 2147483648 were narrowed instead, it
// would wrap to -2147483648 and show up as a bad port, without the decoding prefix.
TEST_F(ConfigTest, LoadReportsDecodingFailures) {
  const char* cases[] = {
      "",  // zero bytes
      "{",
      "{} {}",  // more than one value
      "[1]",    // not an object
      R"({"port":"8865"})",
      R"({"autoAck":1})",
      R"({"natsUrl":5})",
      R"({"port":2147483648})",  // outside 32 bits
      R"({"port":-2147483649})",
      R"({"port":1.5})",
  };
  for (const char* json : cases) {
    std::string err = LoadError(json);
    const std::string prefix = "解析配置失败：";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << json;
    EXPECT_GT(err.size(), prefix.size()) << json << ": the reader's message follows";
  }
  // The detail has to name the offending key, or the user could not find it in the file.
  EXPECT_NE(LoadError(R"({"port":"8865"})").find("port"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileFailsWithReadError) {
  // A folder in the file's place cannot be read even by root, whereas a file without read
  // permission could be.
  fs::create_directory(dir_ / "config.json");
  auto r = Load(dir_ / "config.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("读取配置失败：")) << r.error().Text();
}

// What config.json may name that is no file to read whole: each is refused at once, with
// the read error, without waiting for a writer or reading on to the end.
TEST_F(ConfigTest, OnlyRegularFilesUpToTheLimitAreRead) {
  // Grows the file to the given size without writing the contents; the added part reads as zero
  // bytes. Such a file usually takes few disk blocks, which keeps the 100 MB case quick.
  auto sized = [&](std::string_view name, std::string_view head, off_t size) {
    fs::path p = Write(head, name);
    std::error_code ec;
    fs::resize_file(p, size, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p;
  };
  // Exactly at the limit a file loads; its padding is a string nobody reads.
  const std::string at_limit_head = "{\"x\":\"";
  // The head is 6 bytes and the closing quote and brace are 2, so padding of kMaxFileBytes - 8
  // gives exactly the limit. One blank more, still valid JSON, makes the "one byte over" case.
  std::string at_limit = at_limit_head + std::string(kMaxFileBytes - at_limit_head.size() - 2, 'a') + "\"}";
  ASSERT_TRUE(Load(Write(at_limit, "limit.json"))) << "a file of kMaxFileBytes loads";

#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and
  // nothing here does.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
#endif
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
    // Set where the system adds its own words after the expected text; rows that omit it are
    // compared whole.
    bool want_is_prefix = false;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"device", "NUL", "读取配置失败：NUL 不是普通文件"},
#else
      {"device", "/dev/zero", "读取配置失败：/dev/zero 不是普通文件"},
      // Windows has no FIFOs in its file system.
      {"fifo", dir_ / "fifo", "读取配置失败：" + (dir_ / "fifo").string() + " 不是普通文件"},
#endif
#ifdef _WIN32
      // Windows refuses to open a folder as a file before anything can look at it; the
      // system's own words follow.
      {"directory", dir_ / "dir", "读取配置失败：open " + (dir_ / "dir").string() + ": ", true},
#else
      {"directory", dir_ / "dir", "读取配置失败：" + (dir_ / "dir").string() + " 不是普通文件"},
#endif
      {"one byte over", Write(at_limit + " ", "over.json"), "读取配置失败：配置文件过大"},
      {"2 MiB", sized("2m.json", "{}", 2 << 20), "读取配置失败：配置文件过大"},
      {"100 MB array in an unknown key", sized("100m.json", "{\"unknown\":[", 100'000'000), "读取配置失败：配置文件过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A read that never returns (a FIFO with no writer, an endless device) would hold
    // the whole test binary; give up on it loudly instead.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // The thread may outlive this iteration, so it shares ownership of the promise and takes a
    // copy of the path instead of referring to locals.
    std::thread([done, p = c.path] {
      auto r = Load(p);
      done->set_value(r ? "" : r.error().Text());
    }).detach();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": Load did not return";
      // Ends the process without running destructors or exit handlers, which could otherwise meet
      // a thread still stuck in Load. The temporary folder is then left behind.
      std::_Exit(1);
    }
    const std::string got = result.get();
    if (c.want_is_prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(ConfigTest, ValidateReportsEachRule) {
  struct Case {
    std::function<void(Config&)> change;
    const char* want;
  } cases[] = {
      {[](Config& c) { c.natsUrl = ""; }, "natsUrl 不能为空"},
      {[](Config& c) { c.jetstreamStream = ""; }, "jetstreamStream 不能为空"},
      {[](Config& c) { c.subjectPrefix = ""; }, "subjectPrefix 不能为空"},
      {[](Config& c) { c.actionsSubject = ""; }, "actionsSubject 不能为空"},
      {[](Config& c) { c.port = -1; }, "port 取值非法：-1"},
      {[](Config& c) { c.retentionDays = -1; }, "retentionDays 不能为负：-1"},
      {[](Config& c) { c.wsReadTimeoutSeconds = -2; }, "wsReadTimeoutSeconds 不能为负：-2"},
      {[](Config& c) { c.ackWaitSeconds = -3; }, "ackWaitSeconds 不能为负：-3"},
      {[](Config& c) { c.maxBatchBytes = -4; }, "maxBatchBytes 不能为负：-4"},
      {[](Config& c) { c.consumerAckWaitSeconds = -5; }, "consumerAckWaitSeconds 不能为负：-5"},
      {[](Config& c) { c.consumerInactiveHours = -6; }, "consumerInactiveHours 不能为负：-6"},
      {[](Config& c) { c.pullBatchSize = 0; }, "pullBatchSize 取值必须在 1~100000 之间：0"},
      {[](Config& c) { c.pullMaxWaitSeconds = 3601; }, "pullMaxWaitSeconds 取值必须在 1~3600 之间：3601"},
      {[](Config& c) { c.dbFlushMax = 100001; }, "dbFlushMax 取值必须在 1~100000 之间：100001"},
      {[](Config& c) { c.dbFlushIntervalMs = 60001; }, "dbFlushIntervalMs 取值必须在 0~60000 之间：60001"},
      {[](Config& c) { c.updateUrl = " mailto:a@b "; }, "updateUrl 必须是 http/https 地址： mailto:a@b "},
      {[](Config& c) { c.updateUrl = "http:/path"; }, "updateUrl 必须是 http/https 地址：http:/path"},
      {[](Config& c) { c.updateUrl = "https://:8443/x"; }, "updateUrl 必须是 http/https 地址：https://:8443/x"},
      {[](Config& c) { c.updateUrl = "example.com"; }, "updateUrl 必须是 http/https 地址：example.com"},
      {[](Config& c) { c.updateUrl = " HTTPS://Example.com:8443/updates "; }, ""},
      {[](Config& c) { c.updateUrl = "http://[::1]/"; }, ""},
      {[](Config& c) { c.updateIntervalMinutes = 0; }, "updateIntervalMinutes 取值必须在 1~1440 之间：0"},
      // The first broken rule wins.
      {[](Config& c) {
         // The port is broken first, yet natsUrl is reported: the order of the rules decides, not
         // the order of the changes.
         c.port = 0;
         c.natsUrl = "";
       },
       "natsUrl 不能为空"},
      {[](Config& c) {
         c.retentionDays = -1;
         c.updateUrl = "ftp://x";
       },
       "retentionDays 不能为负：-1"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so that one broken member cannot hide the rule the next row is
    // after.
    Config cfg = Default();
    c.change(cfg);
    auto r = Validate(cfg);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
  }
}

// The two ends differ: below 1 the result is the default 5, not the nearest legal value, while
// above 1440 it is 1440.
TEST_F(ConfigTest, ClampUpdateIntervalMinutes) {
  EXPECT_EQ(ClampUpdateIntervalMinutes(-1), 5);
  EXPECT_EQ(ClampUpdateIntervalMinutes(0), 5);
  EXPECT_EQ(ClampUpdateIntervalMinutes(1), 1);
  EXPECT_EQ(ClampUpdateIntervalMinutes(1440), 1440);
  EXPECT_EQ(ClampUpdateIntervalMinutes(1441), 1440);
}

TEST_F(ConfigTest, SaveWritesEveryKeyInOrderWithTwoBlankIndent) {
  Config c = Default();
  c.natsUrl = "nats://a:4222,nats://b:4222";
  fs::path p = dir_ / "config.json";
  ASSERT_TRUE(Save(c, p));

  // The expected text is spelled out in full, so a renamed key, a changed default or another order
  // fails here. It ends at the closing brace, with no line break after it.
  std::string want = "{\n";
  want += "  \"natsUrl\": \"nats://a:4222,nats://b:4222\",\n";
  want += R"(  "natsUser": "",
  "natsPassword": "",
  "natsToken": "",
  "jetstreamStream": "KIV_SESSIONS",
  "subjectPrefix": "kiv.session.",
  "actionsSubject": "kiv.agent.actions",
  "deliverAll": false,
  "consumerAckWaitSeconds": 20,
  "consumerInactiveHours": 24,
  "port": 8865,
  "wsReadTimeoutSeconds": 30,
  "ackWaitSeconds": 5,
  "autoAck": true,
  "maxBatchBytes": 49152,
  "pullBatchSize": 200,
  "pullMaxWaitSeconds": 10,
  "dbFlushMax": 200,
  "dbFlushIntervalMs": 20,
  "retentionDays": 30,
  "logToFile": true,
  "logLevel": "info",
  "logDir": "logs",
  "autoStart": false,
  "updateUrl": "",
  "updateAppId": "kiv-nats-agent",
  "updateIntervalMinutes": 5,
  "updatePrerelease": false,
  "autoUpdate": true
})";
  EXPECT_EQ(Read(p), want);
#ifndef _WIN32  // file modes are POSIX; on Windows the user's own folder keeps others out
  // The file holds natsPassword and natsToken as plain text, so its mode must leave out group and
  // others.
  EXPECT_EQ(Mode(p), 0600u);
#endif
}

TEST_F(ConfigTest, SaveThenLoadGivesAnEqualRecord) {
  Config c = Default();
  c.natsUrl = "nats://用户:4222";
  c.natsUser = "u\"ser";
  // Holds characters that JSON requires to be escaped, the backslash and the line break, and three
  // that the encoder escapes by its own choice: "<", "&" and ">".
  c.natsPassword = "<p&ss>\\\n";
  c.natsToken = "tok";
  c.deliverAll = true;
  c.port = 65535;
  c.autoAck = false;
  c.retentionDays = 0;
  c.logDir = "/var/log/kiv 日志";
  c.updateUrl = "https://updates.example.com/";
  c.updateIntervalMinutes = 1440;
  c.updatePrerelease = true;
  // The largest 32-bit signed value. It must survive both directions, and this member has no upper
  // limit in validation.
  c.consumerInactiveHours = 2147483647;

  fs::path p = dir_ / "a" / "b" / "config.json";  // the directory is made first
  ASSERT_TRUE(Save(c, p));
  auto r = Load(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, c);

  std::string text = Read(p);
  EXPECT_NE(text.find(R"("natsPassword": "\u003cp\u0026ss\u003e\\\n")"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  size_t at = 0;
  for (const char* key : kKeysInOrder) {
    // The search includes the line break and the indent, so the name of a key inside a value does
    // not match. The first key is found at offset 1, right after the brace, which is already
    // greater than the starting 0.
    size_t found = text.find("\n  \"" + std::string(key) + "\": ");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
}

TEST_F(ConfigTest, SaveReplacesTheWholeFile) {
  // The old file is 10002 bytes, longer than the new text. Overwriting it in place without cutting
  // it would leave blanks and "{}" at the end.
  fs::path p = Write(std::string(10000, ' ') + "{}");
  // Opened up on purpose: a save that kept the mode of the old file would fail the check for 0600
  // below.
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(Save(Default(), p));
  EXPECT_EQ(Read(p), Encode(Default(), 2));
#ifndef _WIN32  // file modes are POSIX; on Windows the user's own folder keeps others out
  EXPECT_EQ(Mode(p), 0600u);
#endif
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(ConfigTest, SaveReportsDirectoryAndWriteFailures) {
  fs::path file = Write("x", "plain");
  // The parent is a regular file, so the folder cannot be made, and the error must name the path
  // that stands in the way.
  auto r = Save(Default(), file / "config.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("plain"), std::string::npos) << r.error().Text();

  fs::create_directory(dir_ / "taken");
  r = Save(Default(), dir_ / "taken");  // a directory stands where the file should
  EXPECT_FALSE(r);
  // A save that fails at its last step must also take away what it wrote on the way.
  EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
}

TEST_F(ConfigTest, ConcurrentSavesNeverMixTheirWrites) {
  fs::path p = dir_ / "config.json";
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Config c = Default();
      // Name and port both identify the writer: thread 2 saves 3000 times 'c' with port 1002. The
      // lengths differ, so a short text written over a longer one would show.
      c.natsUser = std::string(static_cast<size_t>(1000 * (t + 1)), static_cast<char>('a' + t));
      c.port = 1000 + t;
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(Save(c, p));
    });
  }
  // Joins the threads. Without this the load could see a save that is not the last one, and the
  // threads refer to p.
  threads.clear();
  auto r = Load(p);
  ASSERT_TRUE(r) << r.error().Text();
  int t = r->port - 1000;
  // The port comes from the file, so it is checked before it is used to compute a length and a
  // letter.
  ASSERT_TRUE(t >= 0 && t < 4);
  EXPECT_EQ(r->natsUser, std::string(static_cast<size_t>(1000 * (t + 1)), static_cast<char>('a' + t)));
}

TEST_F(ConfigTest, EncodeCompactIsOneLineAndDecodeChangesOnlyGivenMembers) {
  std::string line = Encode(Default());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with(R"({"natsUrl":")")) << line;
  EXPECT_TRUE(line.ends_with(R"("updatePrerelease":false,"autoUpdate":true})")) << line;

  Config c = Default();
  ASSERT_TRUE(Decode(line, c));
  EXPECT_EQ(c, Default());

  // Members that are not named keep what c held before, null counts as not given, and "LOGLEVEL"
  // matches logLevel.
  ASSERT_TRUE(Decode(R"({"retentionDays":7,"LOGLEVEL":"debug","natsToken":null})", c));
  Config want = Default();
  want.retentionDays = 7;
  want.logLevel = "debug";
  EXPECT_EQ(c, want);

  // Just the result is checked after a failure; what c holds then is not pinned.
  EXPECT_FALSE(Decode(R"({"retentionDays":"7"})", c));
  EXPECT_FALSE(Decode("not json", c));
}

TEST_F(ConfigTest, ConfigDirUsesXdgConfigHomeAndMakesTheFolder) {
  // The folder holds the database and the logs, which hold session ids (bearer
  // tokens): the user's alone whatever the umask.
#ifndef _WIN32
  const mode_t old_umask = ::umask(0);
#endif
  // Redirects the lookup into the test's folder for this scope, so the user's real configuration
  // is not touched.
  kiv::testing::ScopedEnv user_config(kUserConfigVar, kiv::testing::Utf8Path(dir_ / "xdg"));
  auto d = ConfigDir();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, dir_ / "xdg" / "kiv-nats-agent");
  EXPECT_TRUE(fs::is_directory(*d));

  EXPECT_EQ(DefaultPath().value(), dir_ / "xdg" / "kiv-nats-agent" / "config.json");
  EXPECT_EQ(DataPath().value(), dir_ / "xdg" / "kiv-nats-agent" / "data.db");

  // Asked again after the folder vanished: it is made again.
  fs::remove_all(dir_ / "xdg");
  // The path functions make the folder themselves, so a caller can open a file there without
  // calling ConfigDir first.
  ASSERT_TRUE(DefaultPath());
  EXPECT_TRUE(fs::is_directory(dir_ / "xdg" / "kiv-nats-agent"));

#ifndef _WIN32  // file modes are POSIX; on Windows the user's own %APPDATA% keeps others out
  // With the umask at 0 nothing is masked off, so 0700 has to come from the mode the code asks
  // for.
  EXPECT_EQ(Mode(*d), 0700u);
  // One that an older version made readable by others is tightened.
  fs::permissions(dir_ / "xdg" / "kiv-nats-agent", fs::perms(0755));
  // Making a folder that already exists does not change its mode, so the tightening needs a step
  // of its own.
  ASSERT_TRUE(ConfigDir());
  EXPECT_EQ(Mode(dir_ / "xdg" / "kiv-nats-agent"), 0700u);
  ::umask(old_umask);
#endif
}

TEST_F(ConfigTest, ConfigDirFallsBackToHomeThenToTheExecutable) {
#ifdef _WIN32
  // Windows has no such second choice: without %APPDATA%, the executable's folder.
  kiv::testing::ScopedEnv appdata("APPDATA");
  // Room for the longest extended Windows path with its terminator. The call returns the length
  // without the terminator, and the resize cuts the string to it.
  std::wstring exe(32768, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  const fs::path exe_dir = fs::path(exe).parent_path();
#else
  {
    // A relative XDG_CONFIG_HOME counts as not set, so the lookup goes on to .config under HOME.
    kiv::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    kiv::testing::ScopedEnv home("HOME", kiv::testing::Utf8Path(dir_ / "home"));
    EXPECT_EQ(ConfigDir().value(), dir_ / "home" / ".config" / "kiv-nats-agent");
  }
  // With neither variable giving a folder, the place of the running program is the last choice; on
  // Linux /proc/self/exe links to it.
  kiv::testing::ScopedEnv xdg("XDG_CONFIG_HOME");
  kiv::testing::ScopedEnv home("HOME");
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
#endif
  auto d = ConfigDir();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, exe_dir / "kiv-nats-agent");
  EXPECT_TRUE(fs::is_directory(*d));
  // This folder stands next to the test program, outside the temporary folder, so the fixture
  // would not remove it. The call deletes a folder only when it is empty.
  fs::remove(*d);
}

TEST_F(ConfigTest, ConfigDirReportsAFolderThatCannotBeMade) {
  Write("x", "file");
  kiv::testing::ScopedEnv user_config(kUserConfigVar, kiv::testing::Utf8Path(dir_ / "file"));
  auto d = ConfigDir();
  ASSERT_FALSE(d);
#ifdef _WIN32
  // The standard library's folder making names the folder asked for.
  EXPECT_EQ(d.error().Text(), "mkdir " + (dir_ / "file" / "kiv-nats-agent").string() + ": " +
                                  std::make_error_code(std::errc::not_a_directory).message());
#else
  // The path in the message is the folder where the making stopped, not the full one that was
  // asked for: "file" exists but is no directory.
  EXPECT_EQ(d.error().Text(), "mkdir " + (dir_ / "file").string() + ": " + base::ErrnoText(ENOTDIR));
#endif
}

TEST(SharedConfig, ReadersNeverSeeHalfAChange) {
  // The test keeps one rule in the record: user and password are equal in every value it
  // publishes, starting with two empty texts. A reader that finds them different has seen half a
  // change.
  SharedConfig shared(Default());
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // The pair holds copies of the two strings, made inside the callback, so nothing refers to
        // the shared record once Read has returned.
        auto [user, password] = shared.Read([](const Config& c) { return std::pair(c.natsUser, c.natsPassword); });
        if (user != password) ++torn;
        Config whole = shared.Get();
        if (whole.natsUser != whole.natsPassword) ++torn;
      }
    });
  }
  // Lengths run from 1 to 64, so the strings move between the small in-object buffer and the heap.
  // For 1999 the length is 1999 % 64 + 1 = 16 and the letter is 'a' + 23, sixteen times 'x'.
  auto value = [](int i) { return std::string(static_cast<size_t>(i % 64 + 1), static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < 2000; ++i) {
    std::string v = value(i);
    if (i % 2) {
      // Odd rounds replace the whole record. Reading, changing and setting it are separate steps,
      // and no change gets lost because this thread is the sole writer.
      Config c = shared.Get();
      c.natsUser = c.natsPassword = v;
      shared.Set(c);
    } else {
      shared.Update([&](Config& c) {
        // Between these two lines the rule is broken, so readers must be kept out for the whole
        // callback.
        c.natsUser = v;
        c.natsPassword = v;
      });
    }
  }
  // Must come before the join in clear(): the readers watch this flag and not a stop token, so
  // they would never end without it.
  stop = true;
  readers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(shared.Read([](const Config& c) { return c.natsUser; }), value(1999));
}

}  // namespace
}  // namespace kiv::config
