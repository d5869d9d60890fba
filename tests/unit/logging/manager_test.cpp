/*
 * Runs the logging manager against a fake clock, a real temporary folder and a callback that
 * collects what would go to standard error. The fixture fixes the time zone, the umask and the
 * starting instant, so whole lines, file names and modes can be compared exactly. Tests log
 * through the manager's logger or through Raw, then compare the collected text with the day files.
 * Moving the clock does not itself change the day file: a test moves it first and then calls
 * RotateIfNeeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "logging/logging.h"
#include "test_util.h"

namespace kiv::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadAll;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::Utc;

// Returns the lines without their '\n'. After the loop, start lies just past the last line end, so
// it equals the size only if no partial line follows: "a\nb" yields {"a"} and a test failure, as
// start is 2 and the size 3. Empty text yields no lines and passes.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a line end";
  return lines;
}

#ifndef _WIN32
// Keeps the nine permission bits only. Since st starts zeroed, a failed stat records a test
// failure and returns 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

class ManagerTest : public ::testing::Test {
 protected:
  // Local 10:00 on 2026-12-15 in a fixed UTC+8 zone.
  ManagerTest() : tz_("CST-8"), clock_(std::make_shared<base::FakeClock>(Utc(2026, 12, 15, 2, 0, 0))) {
    // The umask belongs to the whole process, so the old one is kept and put back by the
    // destructor. With 022, expected folder modes don't depend on the environment the tests run
    // in.
    old_umask_ = ::umask(022);
  }
  ~ManagerTest() override { ::umask(old_umask_); }

  // The callback locks mu_ because records can arrive from several threads. It captures this, so
  // neither a manager nor a logger taken from it may log after the fixture is gone.
  base::Result<std::unique_ptr<Manager>> NewManager(int level, bool file_on) {
    return Manager::New(dir_.string(), level, file_on, clock_, [this](std::string_view bytes) {
      std::lock_guard lock(mu_);
      stderr_.append(bytes);
    });
  }
  // Returns null after recording the failure, since ASSERT macros need a function returning void.
  // Callers therefore check for null before using the result.
  std::unique_ptr<Manager> MustNew(int level, bool file_on) {
    auto m = NewManager(level, file_on);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  fs::path DayFile(const std::string& date) const { return dir_ / ("agent-" + date + ".log"); }
  // Takes local fields and subtracts the zone offset to get UTC: 2026-12-16 00:00:01 becomes
  // 2026-12-15 16:00:01 UTC. The 8 hours must agree with the zone given to tz_.
  void SetLocal(int y, unsigned mo, unsigned d, int h, int mi, int s) { clock_->Set(Utc(y, mo, d, h, mi, s) - std::chrono::hours(8)); }

  // Member order matters: the zone is set before the other members are built and restored after
  // they are gone, and dir_ is computed from tmp_. POSIX zone strings count hours west of UTC as
  // positive, hence "-8" for UTC+8.
  ScopedTimeZone tz_;
  TempDir tmp_;
  // Neither "logs" nor "sub" is created here, so a manager that logs to a file has to create both
  // levels.
  const fs::path dir_ = tmp_.Path() / "logs" / "sub";
  std::shared_ptr<base::FakeClock> clock_;
  std::mutex mu_;
  std::string stderr_;
  mode_t old_umask_;
};

TEST_F(ManagerTest, NewWithFileOnWritesTheSameLineToBothDestinations) {
  auto m = MustNew(kInfo, true);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->FileEnabled());
  EXPECT_EQ(m->GetLevel(), kInfo);
  EXPECT_EQ(m->GetLogger(), m->Logger());
  m->Logger()->Info("服务已启动", {{"name", "HTTP"}});

  // The fake instant is 02:00 UTC, printed as local time with its offset. The message has no
  // spaces and stands unquoted; compare msg="still on stderr" in a later test.
  const std::string want = "time=2026-12-15T10:00:00.000+08:00 level=INFO msg=服务已启动 name=HTTP\n";
  EXPECT_EQ(Stderr(), want);
  EXPECT_EQ(ReadAll(DayFile("2026-12-15")), want);
#ifndef _WIN32  // file modes are POSIX; on Windows the user's own folder keeps others out
  // 0755 is 0777 less the umask 022. A file created with the usual 0666 would end up 0644, so 0600
  // has to be asked for explicitly.
  EXPECT_EQ(Mode(tmp_.Path() / "logs"), 0755u);
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(DayFile("2026-12-15")), 0600u);
#endif
}

// Records name session ids, which are bearer tokens: day files are the user's alone,
// whatever the umask, and one an older version left readable by others is tightened.
TEST_F(ManagerTest, DayFilesAreTheUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX; on Windows the user's own folder keeps others out";
#else
  ::umask(0);
  // With a umask of 0 nothing is masked away, so the 0600 seen below can't be owed to the
  // environment.
  fs::create_directories(dir_);
  std::ofstream(DayFile("2026-12-15")) << "old\n";
  fs::permissions(DayFile("2026-12-15"), fs::perms(0644));
  {
    auto m = MustNew(kInfo, true);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Mode(DayFile("2026-12-15")), 0600u);
    // One second past midnight makes the rotation create a second file, so the mode is checked for
    // files opened by rotation as well as by New.
    SetLocal(2026, 12, 16, 0, 0, 1);
    m->RotateIfNeeded();
    m->Logger()->Info("m");
  }
  EXPECT_EQ(Mode(DayFile("2026-12-16")), 0600u);
  EXPECT_THAT(ReadAll(DayFile("2026-12-15")), StartsWith("old\n"));
#endif
}

TEST_F(ManagerTest, NewWithFileOffCreatesNothing) {
  auto m = MustNew(kInfo, false);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->FileEnabled());
  m->Logger()->Info("m");
  EXPECT_THAT(Stderr(), EndsWith(" level=INFO msg=m\n"));
  // Checks the parent rather than dir_, so a half-created path would be noticed too.
  EXPECT_FALSE(fs::exists(tmp_.Path() / "logs"));
}

TEST_F(ManagerTest, NewFailsWhenTheDayFileCannotBeOpened) {
  const struct {
    const char* name;
    std::function<void()> block;
    const char* error_start;
  } cases[] = {
      {"a file where the folder goes",
       [&] {
         fs::create_directories(dir_.parent_path());
         std::ofstream(dir_) << "x";
       },
       "mkdir "},
      {"a folder where the day file goes", [&] { fs::create_directories(DayFile("2026-12-15")); }, "open "},
  };
  for (const auto& c : cases) {
    // Clears the previous case's obstacle; otherwise the plain file at dir_ would make the second
    // case fail at "mkdir " instead of "open ".
    fs::remove_all(tmp_.Path() / "logs");
    c.block();
    auto m = NewManager(kInfo, true);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_THAT(m.error().Text(), StartsWith(c.error_start)) << c.name;
    EXPECT_THAT(m.error().Text(), HasSubstr(dir_.string())) << c.name;
  }
  // Failures travel only in the returned error; nothing is logged about them.
  EXPECT_EQ(Stderr(), "");
}

TEST_F(ManagerTest, SetLevelFiltersTheNextRecords) {
  auto m = MustNew(kInfo, false);
  ASSERT_NE(m, nullptr);
  // Taken once, before the level changes, to show that a logger already handed out follows
  // SetLevel.
  auto log = m->Logger();
  log->Debug("d1");
  m->SetLevel(kDebug);
  EXPECT_EQ(m->GetLevel(), kDebug);
  EXPECT_TRUE(log->Enabled(kDebug));
  log->Debug("d2");
  m->SetLevel(kError);
  log->Warn("w");
  log->Error("e");

  const auto lines = SplitLines(Stderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith(" level=DEBUG msg=d2"));
  EXPECT_THAT(lines[1], EndsWith(" level=ERROR msg=e"));
}

TEST_F(ManagerTest, RawWritesOnlyAtDebugToBothDestinations) {
  const struct {
    int level;
    // Raw output needs a level at or below kDebug: kDebug - 4 still writes, kDebug + 1 already
    // doesn't.
    bool written;
  } cases[] = {{kDebug, true}, {kDebug - 4, true}, {kDebug + 1, false}, {kInfo, false}, {kError, false}};
  // Quotes, a space and non-ASCII text would reveal any quoting or reformatting, as Raw must add
  // nothing but the line end.
  const std::string payload = R"({"orderId":7, "text":"订单 已创建"})";
  for (const auto& c : cases) {
    fs::remove_all(tmp_.Path() / "logs");
    stderr_.clear();
    auto m = MustNew(c.level, true);
    ASSERT_NE(m, nullptr);
    m->Raw(payload);
    const std::string want = c.written ? payload + "\n" : "";
    EXPECT_EQ(Stderr(), want) << c.level;
    EXPECT_EQ(ReadAll(DayFile("2026-12-15")), want) << c.level;
  }
}

TEST_F(ManagerTest, RawStartsWhenTheLevelDropsToDebug) {
  auto m = MustNew(kInfo, false);
  ASSERT_NE(m, nullptr);
  // Dropped for good, not held back until the level falls.
  m->Raw("one");
  m->SetLevel(kDebug);
  m->Raw("two");
  EXPECT_EQ(Stderr(), "two\n");
}

TEST_F(ManagerTest, SwitchingFileLoggingOnAndOff) {
  auto m = MustNew(kInfo, false);
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  log->Info("a");

  ASSERT_TRUE(m->SetFileEnabled(true).has_value());
  EXPECT_TRUE(m->FileEnabled());
  log->Info("b");

  // Move the folder away: a second "on" that reopened anything would create a new
  // folder and file, while the one that changes nothing keeps writing to the open file.
  const fs::path moved = tmp_.Path() / "moved";
  fs::rename(dir_, moved);
  ASSERT_TRUE(m->SetFileEnabled(true).has_value());
  EXPECT_TRUE(m->FileEnabled());
  log->Info("c");
  EXPECT_FALSE(fs::exists(dir_));

  ASSERT_TRUE(m->SetFileEnabled(false).has_value());
  EXPECT_FALSE(m->FileEnabled());
  ASSERT_TRUE(m->SetFileEnabled(false).has_value());
  log->Info("d");

  // "b" and "c" came while the file was on; "a" and "d" reached only the standard error stream,
  // which has all four.
  const auto file_lines = SplitLines(ReadAll(moved / "agent-2026-12-15.log"));
  ASSERT_EQ(file_lines.size(), 2u);
  EXPECT_THAT(file_lines[0], EndsWith(" msg=b"));
  EXPECT_THAT(file_lines[1], EndsWith(" msg=c"));
  EXPECT_EQ(SplitLines(Stderr()).size(), 4u);
}

TEST_F(ManagerTest, FailedSwitchOnReturnsTheErrorAndStaysOff) {
  auto m = MustNew(kInfo, false);
  ASSERT_NE(m, nullptr);
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "in the way";

  auto on = m->SetFileEnabled(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_THAT(on.error().Text(), StartsWith("mkdir " + dir_.string()));
  EXPECT_FALSE(m->FileEnabled());
  m->Logger()->Info("still on stderr");
  EXPECT_THAT(Stderr(), EndsWith(" msg=\"still on stderr\"\n"));

  // A failed switch leaves no lasting state: once the obstacle is gone, the same manager can open
  // its file.
  fs::remove(dir_);
  ASSERT_TRUE(m->SetFileEnabled(true).has_value());
  m->Logger()->Info("x");
  EXPECT_THAT(ReadAll(DayFile("2026-12-15")), EndsWith(" msg=x\n"));
}

TEST_F(ManagerTest, DayChangeMovesToTheNewFileAtTheNextRotation) {
  SetLocal(2026, 12, 15, 23, 59, 30);
  auto m = MustNew(kInfo, true);
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  log->Info("before");
  m->RotateIfNeeded();  // same date: nothing changes
  EXPECT_FALSE(fs::exists(DayFile("2026-12-16")));

  clock_->Advance(std::chrono::seconds(60));
  log->Info("late");  // the date changed, but no rotation has run yet
  m->RotateIfNeeded();
  EXPECT_TRUE(m->FileEnabled());
  log->Info("after");

  // The open file decides where a record goes, not its timestamp: "late" is stamped the 16th yet
  // sits in the file of the 15th.
  const auto old_lines = SplitLines(ReadAll(DayFile("2026-12-15")));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_EQ(old_lines[0], "time=2026-12-15T23:59:30.000+08:00 level=INFO msg=before");
  EXPECT_EQ(old_lines[1], "time=2026-12-16T00:00:30.000+08:00 level=INFO msg=late");
  EXPECT_THAT(SplitLines(ReadAll(DayFile("2026-12-16"))),
              ElementsAre("time=2026-12-16T00:00:30.000+08:00 level=INFO msg=after"));
  EXPECT_EQ(SplitLines(Stderr()).size(), 3u);
}

TEST_F(ManagerTest, FailedDayChangeTurnsFileLoggingOffSilently) {
  SetLocal(2026, 12, 15, 23, 59, 30);
  auto m = MustNew(kInfo, true);
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  log->Info("before");
  // A folder bearing the file's name makes the open fail; being empty, it can be removed later
  // with a plain remove.
  fs::create_directories(DayFile("2026-12-16"));  // the new day's file can't be opened
  clock_->Advance(std::chrono::minutes(1));

  const std::string stderr_before = Stderr();
  m->RotateIfNeeded();
  EXPECT_FALSE(m->FileEnabled());
  EXPECT_EQ(Stderr(), stderr_before);  // no message about it
  log->Info("off");
  EXPECT_THAT(SplitLines(ReadAll(DayFile("2026-12-15"))), ElementsAre(EndsWith(" msg=before")));
  EXPECT_THAT(Stderr(), EndsWith(" msg=off\n"));

  m->RotateIfNeeded();  // stays off until switched on
  EXPECT_FALSE(m->FileEnabled());
  fs::remove(DayFile("2026-12-16"));
  ASSERT_TRUE(m->SetFileEnabled(true).has_value());
  log->Info("back");
  EXPECT_THAT(SplitLines(ReadAll(DayFile("2026-12-16"))), ElementsAre(EndsWith(" msg=back")));
}

TEST_F(ManagerTest, CloseIsPromptIdempotentAndLeavesStderr) {
  auto m = MustNew(kInfo, true);
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  log->Info("a");

  // Measures real time, since the fake clock stands still here.
  const auto start = std::chrono::steady_clock::now();
  m->Close();
  // The rotation task waits 60 s between ticks; Close must wake it, not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  m->Close();
  EXPECT_FALSE(m->FileEnabled());
  log->Info("b");
  // Closing is final for the file: switching it on again returns an error.
  auto on = m->SetFileEnabled(true);
  EXPECT_FALSE(on.has_value());
  EXPECT_FALSE(m->FileEnabled());

  // The logger outlives its manager and must still reach the standard error stream, so "c" arrives
  // as the third line.
  m.reset();  // the destructor closes once more
  log->Info("c");
  EXPECT_THAT(SplitLines(ReadAll(DayFile("2026-12-15"))), ElementsAre(EndsWith(" msg=a")));
  const auto err_lines = SplitLines(Stderr());
  ASSERT_EQ(err_lines.size(), 3u);
  EXPECT_THAT(err_lines[2], EndsWith(" msg=c"));
}

TEST_F(ManagerTest, RestartOnTheSameDayAppendsToTheDayFile) {
  fs::create_directories(dir_);
  std::ofstream(DayFile("2026-12-15"), std::ios::binary) << "earlier line\n";
  // Each manager is destroyed at the end of its pass, so the second pass is a true restart on an
  // existing file.
  for (const char* msg : {"one", "two"}) {
    auto m = MustNew(kInfo, true);
    ASSERT_NE(m, nullptr);
    m->Logger()->Info(msg);
  }
  const auto lines = SplitLines(ReadAll(DayFile("2026-12-15")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], EndsWith(" msg=one"));
  EXPECT_THAT(lines[2], EndsWith(" msg=two"));
}

// Connect/disconnect churn must not fill the disk: past the day's cap the file takes
// warnings and errors only, after noting once that lines are left out, until the next day.
TEST_F(ManagerTest, ADayFileStopsTakingInfoAtItsCapUntilTheNextDay) {
  const std::string info = "time=2026-12-15T10:00:00.000+08:00 level=INFO msg=churn\n";
  const std::string note = "time=2026-12-15T10:00:00.000+08:00 level=WARN msg=日志已达当日上限，此后只记录警告和错误\n";
  // An info line is 56 bytes, so the cap is 290: five lines take 280, and a sixth would reach 336.
  const int64_t cap = 5 * static_cast<int64_t>(info.size()) + 10;  // room for five records
  auto open = [&] {
    auto m = Manager::New(dir_.string(), kDebug, true, clock_, [this](std::string_view bytes) {
      std::lock_guard lock(mu_);
      stderr_.append(bytes);
    }, cap);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  };
  auto m = open();
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  // Five go to the file, the sixth brings the note, and the remaining ones are left out silently.
  for (int i = 0; i < 20; ++i) log->Info("churn");
  log->Warn("w");
  log->Error("e");
  log->Debug("d");
  m->Raw("payload");
  log->Info("churn");

  std::string want;
  for (int i = 0; i < 5; ++i) want += info;
  want += note;
  want += "time=2026-12-15T10:00:00.000+08:00 level=WARN msg=w\n";
  want += "time=2026-12-15T10:00:00.000+08:00 level=ERROR msg=e\n";
  EXPECT_EQ(ReadAll(DayFile("2026-12-15")), want);
  // The standard error stream keeps every record, the note among them once.
  const auto err_lines = SplitLines(Stderr());
  // In order: 20 churn lines, the note, "w" and "e", "d" and the raw payload, and the last churn
  // line.
  EXPECT_EQ(err_lines.size(), 20u + 1 + 2 + 2 + 1);
  EXPECT_EQ(std::count(err_lines.begin(), err_lines.end(), note.substr(0, note.size() - 1)), 1);

  // A restart on the same day counts what the file holds already.
  m.reset();
  m = open();
  ASSERT_NE(m, nullptr);
  // The file is already past the cap, so this record is left out at once. The new manager writes
  // the note again: it appears once per opening, not once per day.
  m->Logger()->Info("churn");
  m->Logger()->Warn("w2");
  EXPECT_EQ(ReadAll(DayFile("2026-12-15")), want + note + "time=2026-12-15T10:00:00.000+08:00 level=WARN msg=w2\n");

  // The next day's file starts empty and takes every level again.
  SetLocal(2026, 12, 16, 0, 0, 1);
  m->RotateIfNeeded();
  m->Logger()->Info("churn");
  EXPECT_THAT(SplitLines(ReadAll(DayFile("2026-12-16"))),
              ElementsAre("time=2026-12-16T00:00:01.000+08:00 level=INFO msg=churn"));
}

TEST_F(ManagerTest, RecordsStayWholeWhileTheFileSwitchesAndRotates) {
  auto m = MustNew(kDebug, true);
  ASSERT_NE(m, nullptr);
  auto log = m->Logger();
  constexpr int kWriters = 3, kEach = 400;
  {
    // The threads join when this block ends, so all writing and switching is over before Close and
    // the checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t) {
      // t is copied because the loop changes it while the threads run; the rest is shared by
      // reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 2 == 0) {
            log->Info("记录", {{"w", t}, {"i", i}, {"pad", std::string(300, 'p')}});
          } else {
            m->Raw("raw " + std::to_string(t) + " " + std::to_string(i) + " " + std::string(300, 'r'));
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Every round moves to a new day, and every third one, starting with round 0, leaves the
        // file off. Records then go to standard error alone.
        clock_->Advance(std::chrono::hours(24));
        m->RotateIfNeeded();
        (void)m->SetFileEnabled(round % 3 != 0);
      }
    });
  }
  m->Close();

  // Matches a complete record of either kind, so a torn line or two run together fail. The
  // 300-character padding makes records long enough for interleaving to show.
  const std::regex whole(R"(time=\S+ level=INFO msg=记录 w=\d i=\d+ pad=p{300}|raw \d \d+ r{300})");
  std::set<std::string> seen;
  size_t in_files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    for (const auto& line : SplitLines(ReadAll(entry.path()))) {
      ASSERT_TRUE(std::regex_match(line, whole)) << entry.path() << ": " << line.substr(0, 80);
      // Writer number and index make every record unique, so a repeated line means it was written
      // twice.
      EXPECT_TRUE(seen.insert(line).second) << "written to two files: " << line.substr(0, 80);
      ++in_files;
    }
  }
  const auto err_lines = SplitLines(Stderr());
  // Standard error misses nothing whatever the file does: 3 writers times 400 records is 1200
  // lines.
  ASSERT_EQ(err_lines.size(), size_t{kWriters * kEach});
  for (const auto& line : err_lines) ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  EXPECT_LE(in_files, err_lines.size());
}

}  // namespace
}  // namespace kiv::logging
