#include "store/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "store/connections.h"
#include "store/sqlite.h"

namespace kiv::store::internal {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Conn> OpenConn(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  return std::make_unique<Conn>(DbPtr(raw));
}

class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kiv-ckpt-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

// Once stopped, the writer's own commits must bound the log again: the hook that
// asked the thread also replaced SQLite's automatic checkpoints.
TEST_F(CheckpointerTest, AfterStopTheWritersCommitsBoundTheLog) {
  constexpr int kPages = 64;  // of 4 KiB: a log of 256 KiB asks for a copy
  WriteConn writer(OpenConn(path_));
  Conn& w = *writer.Get().value();
  ASSERT_TRUE(w.Exec("PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE t(v BLOB)").has_value());
  auto own = OpenConn(path_);
  ASSERT_TRUE(own->Exec("SELECT 1 FROM t LIMIT 0").has_value());
  auto ckpt = Checkpointer::Start(writer, std::move(own), kPages);
  ASSERT_NE(ckpt, nullptr);
  auto insert = [&](int commits) {
    int64_t wal_max = 0;
    for (int i = 0; i < commits; ++i) {
      std::lock_guard lock(writer.Mutex());
      EXPECT_TRUE(w.Exec("INSERT INTO t VALUES(randomblob(16000))").has_value());
      wal_max = std::max<int64_t>(wal_max, static_cast<int64_t>(fs::file_size(path_ + "-wal")));
    }
    return wal_max;
  };
  insert(20);
  ckpt->Stop();
  ckpt->Stop();  // a second Stop does nothing
  // About 8 MiB in 500 commits; without checkpoints the log would hold all of it.
  const int64_t wal_max = insert(500);
  EXPECT_LE(wal_max, 4 * kPages * 4096);
  ASSERT_TRUE(writer.Close().has_value());
}

}  // namespace
}  // namespace kiv::store::internal
