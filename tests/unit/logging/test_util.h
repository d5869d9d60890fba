// Shared pieces of the logging tests: a fixed time zone, a fresh folder and file reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "support/temp_dir.h"

namespace kiv::logging::testing {

// Sets TZ for the test's lifetime. POSIX zone strings need no zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() { Set(old_ ? old_->c_str() : nullptr); }
  static void Set(const char* tz) {
#ifdef _WIN32
    // The C runtime reads TZ in the same form; an empty value removes it.
    _putenv_s("TZ", tz != nullptr ? tz : "");
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

 private:
  std::optional<std::string> old_;
};

// A new, empty folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::path(std::u8string(dir_.Path().begin(), dir_.Path().end()))) {
    if (dir_.Path().empty()) ADD_FAILURE() << "no temporary folder";
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  kiv::testing::TempDir dir_;
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A UTC instant given by its calendar fields.
inline base::TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

}  // namespace kiv::logging::testing
