/*
 * Writes files through raw POSIX descriptors, reporting a failed step with the path and errno. A
 * factory opens the descriptor and wraps it in an OutFile; Write then appends pieces in call
 * order, and SyncAndClose comes last because it gives the descriptor up. An OutFile destroyed
 * before that closes its descriptor without a sync and leaves the file on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updater/files.h"

namespace kiv::updater {

namespace {
// Written bytes handed to the disk in the background once this many are waiting, so that
// the sync at the end has only the tail left to wait for instead of the whole package.
constexpr off_t kWriteBehindBytes = 8 << 20;
}  // namespace

struct OutFile::Handle {
  int fd = -1;
  off_t written = 0;
  // End of the range already handed to the disk, so it never passes `written`.
  off_t flushed = 0;
};

OutFile::OutFile(std::unique_ptr<Handle> h, std::filesystem::path path) : h_(std::move(h)), path_(std::move(path)) {}

OutFile::~OutFile() {
  if (h_->fd >= 0) ::close(h_->fd);
}

base::Result<std::unique_ptr<OutFile>> OutFile::CreateUnique(const std::filesystem::path& dir,
                                                             std::string_view prefix) {
  // mkostemp swaps the six X for random characters in place, so `tmpl` then holds the real path.
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmpl, errno));
  return std::unique_ptr<OutFile>(new OutFile(std::make_unique<Handle>(Handle{fd}), tmpl));
}

base::Result<std::unique_ptr<OutFile>> OutFile::Create(const std::filesystem::path& path) {
  // 0644, less the umask, counts only for a new file; an existing one keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("write " + path.string(), errno));
  return std::unique_ptr<OutFile>(new OutFile(std::make_unique<Handle>(Handle{fd}), path));
}

base::Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(h_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path_.string(), errno));
    }
    // A short write is no error: the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
    h_->written += n;
  }
#ifdef __linux__
  if (h_->written - h_->flushed >= kWriteBehindBytes) {
    // Only starts the write-out; a failure here shows again in the final fsync.
    ::sync_file_range(h_->fd, h_->flushed, h_->written - h_->flushed, SYNC_FILE_RANGE_WRITE);
    h_->flushed = h_->written;
  }
#endif
  return {};
}

base::Result<void> OutFile::SyncAndClose() {
  if (::fsync(h_->fd) != 0) return base::Fail(base::ErrnoError("fsync " + path_.string(), errno));
  int fd = h_->fd;
  // Cleared before the close, so that the destructor cannot close the same number again after it
  // has been reused.
  h_->fd = -1;
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path_.string(), errno));
  return {};
}

std::error_code RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

void CopyPermissions(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st{};
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
  if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace kiv::updater
