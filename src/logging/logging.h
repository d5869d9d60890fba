// The agent's one structured logger, its level, the standard error stream and the
// daily log file.
//
// A record is one line:
//   time=2026-12-15T10:04:05.123+08:00 level=INFO msg=服务已启动 name=HTTP addr=127.0.0.1:8765
// The time is local, with milliseconds and a numeric zone offset; UTC is written
// "+00:00", never "Z", so every line has the same shape. Attributes follow in call
// order. A message, key or text value is written bare unless it is empty or holds a
// blank, '=', '"', a control character, a non-printable character or invalid UTF-8;
// then it is double-quoted with backslash escapes (\" \\ \n \t \r \a \b \f \v,
// \xNN for other control and invalid bytes, \uXXXX / \UXXXXXXXX for other
// non-printables). Chinese text is printable and stays bare.
//
// Callers never pass secrets (passwords, tokens, credentials inside URLs) as a
// message or an attribute: the logger cannot tell them apart and writes every
// value as given, to the standard error stream and to the log file.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/clock.h"
#include "base/error.h"

namespace kiv::logging {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Exactly "debug", "warn" and "error" name their levels; any other text (case
// matters, "" and "info" included) is info.
int ParseLevel(std::string_view text);

// The level's name as it appears after "level=": DEBUG, INFO, WARN, ERROR, and for
// levels in between the nearest lower name plus the distance ("INFO+2", "DEBUG-1").
std::string LevelName(int level);

// Receives bytes to write. Sinks are called one write at a time.
using Sink = std::function<void(std::string_view bytes)>;
// The same, told the level of the record the bytes hold.
using LevelSink = std::function<void(int level, std::string_view bytes)>;

// One attribute of a record: a key and a text, integer, boolean, double or error
// value (an error is written as its Text()).
class Attr {
 public:
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string(value ? value : "")) {}
  Attr(std::string_view key, std::string value) : key_(key), value_(std::move(value)) {}
  Attr(std::string_view key, std::string_view value) : key_(key), value_(std::string(value)) {}
  Attr(std::string_view key, bool value) : key_(key), value_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T value) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(value);
    } else {
      value_ = static_cast<uint64_t>(value);
    }
  }
  template <std::floating_point T>
  Attr(std::string_view key, T value) : key_(key), value_(static_cast<double>(value)) {}
  Attr(std::string_view key, const base::Error& value) : key_(key), value_(value.Text()) {}

  const std::string& Key() const { return key_; }
  // Appends " key=value" in the record form.
  void AppendTo(std::string& out) const;

 private:
  std::string key_;
  std::variant<std::string, int64_t, uint64_t, bool, double> value_;
};

// The structured logger handed to every module. Safe to use from any thread; each
// record reaches the output as one write.
class Logger {
 public:
  // `out` receives each record as one line ending in "\n"; records below `*level`
  // are dropped. A null `out` makes a logger that drops everything.
  Logger(Sink out, std::shared_ptr<const std::atomic<int>> level,
         std::shared_ptr<const base::Clock> clock = base::DefaultClock());
  // The same, for an output that treats records by their level.
  Logger(LevelSink out, std::shared_ptr<const std::atomic<int>> level,
         std::shared_ptr<const base::Clock> clock = base::DefaultClock());

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kError, msg, attrs); }
  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  bool Enabled(int level) const;

 private:
  LevelSink out_;
  std::shared_ptr<const std::atomic<int>> level_;
  std::shared_ptr<const base::Clock> clock_;
};

// A logger whose records (each one line, without the line end) go to `sink`, one call
// at a time; for other modules' tests.
std::shared_ptr<Logger> NewTestLogger(std::function<void(std::string_view line)> sink, int level = kDebug,
                                      std::shared_ptr<const base::Clock> clock = base::DefaultClock());
// A logger that drops everything.
std::shared_ptr<Logger> Discard();

class LogFile;
class FileSwitch;

// Owns the logger, the level and the daily file "agent-YYYY-MM-DD.log" (local date)
// in the log directory, and moves to the next day's file within a minute of the date
// changing. A day's file grows to at most `day_file_cap` bytes of records of every
// level; past that it takes only warnings and errors until the next day, after one
// warning "日志已达当日上限，此后只记录警告和错误". The standard error stream gets
// every record.
class Manager {
 public:
  // A busy day's records are a few MiB; churn from a misbehaving page must not fill
  // the disk.
  static constexpr int64_t kDayFileCap = int64_t{64} << 20;

  // Fails when file logging is asked for and the day's file can't be opened; then
  // nothing is started. `stderr_sink` replaces the standard error stream (tests).
  static base::Result<std::unique_ptr<Manager>> New(std::string dir, int level, bool file_on,
                                                    std::shared_ptr<const base::Clock> clock = base::DefaultClock(),
                                                    Sink stderr_sink = nullptr, int64_t day_file_cap = kDayFileCap);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<logging::Logger> Logger() const { return logger_; }
  // The same as Logger(), for code where that name means the type.
  std::shared_ptr<logging::Logger> GetLogger() const { return logger_; }

  // Takes effect for the next record; no lock.
  void SetLevel(int level);
  int GetLevel() const;

  // Switching to the current state does nothing. Switching on opens the day's file;
  // on failure the error is returned and file logging stays off. After Close,
  // switching on fails.
  base::Result<void> SetFileEnabled(bool on);
  bool FileEnabled() const;

  // Writes `bytes` plus a line end, unformatted, only while the level is debug.
  void Raw(std::string_view bytes);

  // Ends the rotation task and closes the file for good. Idempotent. Records logged
  // afterwards still reach the standard error stream.
  void Close();

  // Moves to the current day's file when the local date has changed. The rotation
  // task calls it every 60 s; when the new file can't be opened, file logging goes
  // off without a message.
  void RotateIfNeeded();

 private:
  Manager(std::string dir, std::shared_ptr<const base::Clock> clock, Sink stderr_sink, int level,
          int64_t day_file_cap);
  // Points the output at `file` (null: none), counting what the day's file holds already.
  void PointAt(const LogFile* file, const std::string& date);
  std::string DayFilePath(const std::string& date) const;
  // Opens dir/agent-<date>.log for appending, creating dir and the file as needed.
  base::Result<std::unique_ptr<LogFile>> OpenDayFile(const std::string& date) const;
  void RotateLoop(std::stop_token stop);

  const std::string dir_;
  const std::shared_ptr<const base::Clock> clock_;
  const std::shared_ptr<std::atomic<int>> level_;
  const std::shared_ptr<FileSwitch> writer_;
  std::shared_ptr<logging::Logger> logger_;

  mutable std::mutex mu_;  // guards file_, file_on_, date_, closed_
  std::unique_ptr<LogFile> file_;
  bool file_on_ = false;
  std::string date_;
  bool closed_ = false;

  std::once_flag stop_once_;
  std::jthread rotator_;
};

}  // namespace kiv::logging
