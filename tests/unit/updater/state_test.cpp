/*
 * Exercises Recover, which settles at startup what an earlier update left behind, using real files
 * in temporary directories. Recover reads state.json, turns a pending record into a completed or
 * failed last update by comparing its version with the running one, clears leftovers beside the
 * executable and writes the state back. A confirmed update keeps its backup for one more start:
 * sweepNext in the file tells the following run to delete it. The tests then compare memory, file
 * and directory.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "logging/logging.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace kiv::updater {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the JSON parser then rejects, so a
// missing state file still fails the test.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before Recover
// reads it. Parent folders must already exist.
void WriteFile(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A set, because directory iteration has no fixed order.
std::set<std::string> ListDir(const fs::path& d) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

struct RecoverCase {
  std::string name;
  // Written byte for byte, so a case can hold broken JSON.
  std::optional<std::string> file;     // state.json before the start; none: no file
  std::vector<std::string> beside;     // files beside the executable "agent"
  // Expected afterwards.
  std::string stage;                   // empty: no last update
  std::string version, actual, error;
  // Whether sweepNext must be present in the file afterwards.
  bool sweep_next = false;
  std::set<std::string> left;          // files left beside the executable
  int warnings = 0;
};

TEST(Recover, Table) {
  // Names that resemble the updater's own files but must survive every case, the executable
  // included.
  const std::set<std::string> others = {"agent", "agent-other", "AGENT.new-1", "agent.txt"};
  // Works on a copy, so others stays the same for the remaining rows.
  auto with = [&](std::initializer_list<std::string> more) {
    auto s = others;
    s.insert(more);
    return s;
  };
  // agent.new-abc must go in every case that uses this list; the agent.old file goes only when the
  // state file asks for a sweep.
  const std::vector<std::string> leftovers = {"agent.new-abc", "agent.old-42-1700000000", "agent-other",
                                              "AGENT.new-1", "agent.txt"};
  // The running version is 1.0.19 and the pending one must equal it as text, so "v1.0.19" counts
  // as failed although Start ignores the "v". A pending record without a version counts as
  // completed. A truncated file and a wrongly typed field are both ignored as a whole, with one
  // warning, and the backup stays.
  const std::vector<RecoverCase> cases = {
      {"first start", std::nullopt, {}, "", "", "", "", false, {"agent"}, 0},
      {"pending confirmed",
       R"({"pending":{"version":"1.0.19","url":"http://s/a","at":5}})",
       leftovers, "completed", "1.0.19", "1.0.19", "", true, with({"agent.old-42-1700000000"}), 0},
      {"pending v-prefixed is not the running version",
       R"({"pending":{"version":"v1.0.19"}})",
       {}, "failed", "v1.0.19", "1.0.19", "更新未生效：当前运行的不是目标版本", false, {"agent"}, 0},
      {"pending other version keeps the backup",
       R"({"pending":{"version":"1.0.20"},"sweepNext":false})",
       leftovers, "failed", "1.0.20", "1.0.19", "更新未生效：当前运行的不是目标版本", false,
       with({"agent.old-42-1700000000"}), 0},
      {"pending without a version", R"({"pending":{"url":"http://s/a"}})", {}, "completed", "", "1.0.19", "", true,
       {"agent"}, 0},
      {"start after a confirmed update sweeps backups",
       R"({"lastUpdate":{"stage":"completed","version":"1.0.19","actualVersion":"1.0.19","at":7},"sweepNext":true})",
       leftovers, "completed", "1.0.19", "1.0.19", "", false, others, 0},
      {"earlier outcome kept", R"({"lastUpdate":{"stage":"failed","version":"1.0.19","error":"x","at":7}})", {},
       "failed", "1.0.19", "", "x", false, {"agent"}, 0},
      {"damaged file", R"({"pending":{"version":"1.0.19")", leftovers, "", "", "", "", false,
       with({"agent.old-42-1700000000"}), 1},
      {"wrong types count as damage", R"({"sweepNext":"yes"})", {}, "", "", "", "", false, {"agent"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::TempDir dir;
    fs::create_directory(dir / "bin");
    fs::path exe = fs::path(dir / "bin") / "agent";
    WriteFile(exe, "old program");
    for (const auto& f : c.beside) WriteFile(exe.parent_path() / f, "x");
    fs::path state_dir = dir / "cfg/updates";
    // Without a file the folder is not created either, so Recover has to make it.
    if (c.file) {
      fs::create_directories(state_dir);
      WriteFile(state_dir / "state.json", *c.file);
    }
    int warnings = 0;
    auto log = logging::NewTestLogger([&](std::string_view line) {
      // Matches level and message together, so rewording the warning in the updater makes the
      // damaged-file cases fail.
      if (line.find("level=WARN msg=更新状态文件损坏，已忽略") != std::string_view::npos) ++warnings;
    });
    Options opts;
    opts.ExePath = exe.string();
    opts.StateDir = state_dir.string();
    opts.Version = "1.0.19";
    opts.Logger = log;
    Updater u(opts);
    u.Recover();

    auto last = u.LastUpdate();
    if (c.stage.empty()) {
      EXPECT_EQ(last, nullptr);
    } else {
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->Stage, c.stage);
      EXPECT_EQ(last->Version, c.version);
      EXPECT_EQ(last->ActualVersion, c.actual);
      EXPECT_EQ(last->Error, c.error);
      EXPECT_GT(last->At, 0);
    }
    EXPECT_EQ(warnings, c.warnings);
    std::set<std::string> expected_left = c.left;
    if (c.beside.empty()) expected_left = {"agent"};
    // Compares the whole folder, which catches a file removed by mistake as well as one left over.
    EXPECT_EQ(ListDir(exe.parent_path()), expected_left);

    // The file is always written whole and reads back as what is in memory.
    auto text = ReadFile(state_dir / "state.json");
    auto v = boost::json::parse(text).as_object();
    // The pending record must be gone even after a failure or damage, or the next start would
    // settle it again.
    EXPECT_FALSE(v.contains("pending")) << text;
    // The key is left out when false, so its presence alone carries the value.
    EXPECT_EQ(v.contains("sweepNext"), c.sweep_next) << text;
    EXPECT_EQ(v.contains("lastUpdate"), !c.stage.empty()) << text;
    if (!c.stage.empty()) EXPECT_EQ(v["lastUpdate"].as_object()["stage"].as_string(), c.stage);
    EXPECT_FALSE(fs::exists(state_dir / "state.json.tmp"));
  }
}

TEST(Recover, FirstStartWritesAnEmptyObjectAndItsFolder) {
  kiv::testing::TempDir dir;
  Options opts;
  opts.ExePath = dir / "agent";
  opts.StateDir = dir / "a/b/updates";
  opts.Version = "1.0.18";
  Updater u(opts);
  u.Recover();
  auto text = ReadFile(fs::path(dir / "a/b/updates") / "state.json");
  // Compared as parsed JSON, so layout does not matter here; the next test fixes the exact text.
  EXPECT_EQ(boost::json::parse(text), boost::json::object());
}

TEST(Recover, ConfirmedUpdateFileReadsAsDocumented) {
  kiv::testing::TempDir dir;
  fs::create_directories(dir / "updates");
  WriteFile(fs::path(dir / "updates") / "state.json", R"({"pending":{"version":"1.0.19","url":"http://s/a","at":5}})");
  Options opts;
  opts.ExePath = dir / "agent";
  opts.StateDir = dir / "updates";
  opts.Version = "1.0.19";
  Updater u(opts);
  u.Recover();
  auto text = ReadFile(fs::path(dir / "updates") / "state.json");
  // Two-space indentation, keys in their documented order.
  auto at = std::to_string(u.LastUpdate()->At);
  // The time comes from the updater, so this also shows that file and memory agree. Empty fields
  // are left out: there is no "error" key after a success.
  EXPECT_EQ(text, "{\n  \"lastUpdate\": {\n    \"stage\": \"completed\",\n    \"version\": \"1.0.19\",\n"
                  "    \"actualVersion\": \"1.0.19\",\n    \"at\": " + at + "\n  },\n  \"sweepNext\": true\n}\n");
}

}  // namespace
}  // namespace kiv::updater
