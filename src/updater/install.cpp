// Replacing the running executable: back it up, move the new file in, roll back on failure.
#include <thread>

#include "updater/files.h"
#include "updater/pathtext.h"
#include "updater/updater.h"

namespace kiv::updater {

std::error_code renameWithRetry(const std::function<std::error_code(const std::filesystem::path&,
                                                                    const std::filesystem::path&)>& rename,
                                const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr int kAttempts = 5;
  std::error_code ec;
  for (int i = 0; i < kAttempts; ++i) {
    ec = rename(from, to);
    if (!ec) return ec;
    if (i + 1 < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ec;
}

std::error_code Updater::Rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (opts_.rename_file) return opts_.rename_file(from, to);
  return RenameFile(from, to);
}

base::Result<void> Updater::install(const std::filesystem::path& fresh) {
  const std::filesystem::path exe = PathFromText(opts_.ExePath);
  // The new program runs with the permissions the old one had.
  CopyPermissions(exe, fresh);

  // The running program is moved aside, not overwritten: Windows allows only that for
  // an executable in use. The sweep after a confirmed update removes the backup.
  const std::filesystem::path backup = PathFromText(opts_.ExePath + ".old-" + std::to_string(CurrentProcessId()) +
                                                    "-" + std::to_string(clock_->NowMillis() / 1000));
  auto do_rename = [this](const std::filesystem::path& a, const std::filesystem::path& b) { return Rename(a, b); };
  if (auto ec = renameWithRetry(do_rename, exe, backup)) {
    return base::Fail(base::Wrap("无法备份当前可执行文件（可能被安全软件占用）：", base::Error(ec.message())));
  }
  auto ec = Rename(fresh, exe);
  if (!ec) {
    log_->Info("已替换可执行文件", {{"exe", PathText(exe)}, {"backup", PathText(backup)}});
    return {};
  }
  if (auto back = Rename(backup, exe)) {
    log_->Error("替换失败且回滚失败，请手动把备份改回原文件名",
                {{"backup", PathText(backup)}, {"exe", PathText(exe)}, {"error", back.message()}});
  }
  return base::Fail(base::Wrap("替换可执行文件失败：", base::Error(ec.message())));
}

}  // namespace kiv::updater
