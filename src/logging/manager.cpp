// The log manager: level, file logging, the daily file and its rotation.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/sleep.h"
#include "base/thread_name.h"
#include "logging/logging.h"
#include "logging/output.h"

namespace kiv::logging {
namespace {

constexpr std::chrono::seconds kRotateInterval{60};

std::string LocalDate(base::TimePoint now) {
  const int64_t ms = base::ToMillis(now);
  const int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const LocalTime lt = ToLocal(secs);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
  return buf;
}

}  // namespace

Manager::Manager(std::string dir, std::shared_ptr<const base::Clock> clock, Sink stderr_sink, int level,
                 int64_t day_file_cap)
    : dir_(std::move(dir)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      level_(std::make_shared<std::atomic<int>>(level)),
      writer_(std::make_shared<FileSwitch>(stderr_sink ? std::move(stderr_sink) : Sink(WriteStderr), day_file_cap)) {}

base::Result<std::unique_ptr<Manager>> Manager::New(std::string dir, int level, bool file_on,
                                                    std::shared_ptr<const base::Clock> clock, Sink stderr_sink,
                                                    int64_t day_file_cap) {
  std::unique_ptr<Manager> m(
      new Manager(std::move(dir), std::move(clock), std::move(stderr_sink), level, day_file_cap));
  if (file_on) {
    const std::string date = LocalDate(m->clock_->Now());
    auto file = m->OpenDayFile(date);
    if (!file) return base::Fail(file.error());
    m->file_ = std::move(*file);
    m->date_ = date;
    m->file_on_ = true;
    m->PointAt(m->file_.get(), date);
  }
  // The logger owns its output, so the output knows the logger only weakly; modules
  // may keep the logger after the manager has gone.
  auto noter = std::make_shared<std::weak_ptr<logging::Logger>>();
  m->logger_ = std::make_shared<logging::Logger>(
      LevelSink([writer = m->writer_, noter](int level, std::string_view line) {
        if (!writer->Write(level, line)) return;
        if (auto logger = noter->lock()) logger->Warn("日志已达当日上限，此后只记录警告和错误");
      }),
      m->level_, m->clock_);
  *noter = m->logger_;
  m->rotator_ = std::jthread([self = m.get()](std::stop_token stop) {
    base::SetThreadName("kiv-logrotate");
    self->RotateLoop(stop);
  });
  return m;
}

Manager::~Manager() { Close(); }

void Manager::SetLevel(int level) { level_->store(level, std::memory_order_relaxed); }

int Manager::GetLevel() const { return level_->load(std::memory_order_relaxed); }

base::Result<void> Manager::SetFileEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (on == file_on_) return {};
  if (!on) {
    writer_->Point(nullptr, 0);
    file_.reset();
    file_on_ = false;
    return {};
  }
  // Nothing would rotate or close a file opened now.
  if (closed_) return base::Fail("日志管理器已关闭");
  const std::string date = LocalDate(clock_->Now());
  auto file = OpenDayFile(date);
  if (!file) return base::Fail(file.error());
  file_ = std::move(*file);
  date_ = date;
  file_on_ = true;
  PointAt(file_.get(), date);
  return {};
}

bool Manager::FileEnabled() const {
  std::lock_guard lock(mu_);
  return file_on_;
}

void Manager::Raw(std::string_view bytes) {
  if (GetLevel() > kDebug) return;
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line += '\n';
  if (writer_->Write(kDebug, line)) logger_->Warn("日志已达当日上限，此后只记录警告和错误");
}

void Manager::Close() {
  std::call_once(stop_once_, [this] {
    rotator_.request_stop();
    if (rotator_.joinable()) rotator_.join();
  });
  std::lock_guard lock(mu_);
  writer_->Point(nullptr, 0);
  file_.reset();
  file_on_ = false;
  closed_ = true;
}

void Manager::RotateIfNeeded() {
  std::lock_guard lock(mu_);
  if (!file_on_) return;
  const std::string date = LocalDate(clock_->Now());
  if (date == date_) return;
  auto file = OpenDayFile(date);
  date_ = date;
  if (!file) {
    // Stays off until switched on again; there is nowhere sensible to report this.
    writer_->Point(nullptr, 0);
    file_.reset();
    file_on_ = false;
    return;
  }
  // Point the switch at the new file before the old one is closed, so no record
  // is written to a closed file.
  PointAt(file->get(), date);
  file_ = std::move(*file);
}

void Manager::PointAt(const LogFile* file, const std::string& date) {
  // A restart on the same day continues the day's count.
  std::error_code ec;
  const auto size = std::filesystem::file_size(DayFilePath(date), ec);
  writer_->Point(file, ec ? 0 : static_cast<int64_t>(size));
}

base::Result<std::unique_ptr<LogFile>> Manager::OpenDayFile(const std::string& date) const {
  if (auto made = MakeDirs(dir_); !made) return base::Fail(made.error());
  return OpenAppend(DayFilePath(date));
}

std::string Manager::DayFilePath(const std::string& date) const { return dir_ + "/agent-" + date + ".log"; }

void Manager::RotateLoop(std::stop_token stop) {
  while (base::SleepFor(stop, kRotateInterval)) RotateIfNeeded();
}

}  // namespace kiv::logging
