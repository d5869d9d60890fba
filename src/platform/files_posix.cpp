/*
 * Implements the platform's file and folder calls with POSIX system calls, reporting a failure as
 * an error that carries the path and errno text. Descriptors are held by a small owning class, and
 * permission changes go through the open descriptor, so the check and the change hit the same
 * file. Both replace calls share one routine that differs only in the mode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

namespace kiv::platform {

namespace fs = std::filesystem;
using base::ErrnoError;
using base::Fail;
using base::Result;

namespace {

class Fd {
 public:
  // Takes ownership of `fd`; a negative value from a failed open is allowed and is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Closes now, so that the caller sees the error of the close.
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool IsDir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// A variable set to nothing yields an empty string, not nullopt.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<fs::path> UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config";
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<fs::path> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
    // readlink cuts a long target silently, so a full buffer may mean a truncated path. A 256-byte
    // path fills the first buffer and is accepted on the second pass with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Recurses up to the nearest existing folder and creates downwards: with only /a present, /a/b/c
// makes /a/b, then /a/b/c. The root is its own parent, which `parent != dir` stops at.
Result<void> MakeDirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir.string(), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first because the stat in IsDir may overwrite errno.
    int err = errno;
    // Another thread or process may have made it in between.
    if (!IsDir(dir)) return Fail(ErrnoError("mkdir " + dir.string(), err));
  }
  return {};
}

namespace {

// Takes group and other access away; the owner's bits stay as they are.
Result<void> DropOthers(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  // Mode 0755 becomes 0700 and 0640 becomes 0600; a file already closed to others is not touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
    return Fail(ErrnoError("chmod " + path.string(), errno));
  return {};
}

}  // namespace

Result<void> MakePrivateDir(const fs::path& dir) {
  if (fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  // An existing entry is accepted here, and O_DIRECTORY below then rejects one that is not a
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir.string(), errno));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(ErrnoError("mkdir " + dir.string(), errno));
  return DropOthers(fd.Get(), dir);
}

Result<void> MakePrivateFile(const fs::path& path, bool create) {
  // The 0600 below applies only to a file created by this open; an existing one is narrowed by
  // DropOthers.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.Get() < 0) {
    if (errno == ENOENT && !create) return {};
    return Fail(ErrnoError("open " + path.string(), errno));
  }
  return DropOthers(fd.Get(), path);
}

const base::Error kErrFileTooLarge = base::Error::Sentinel("文件过大");

Result<std::optional<std::string>> ReadFile(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO returns at once and fstat can refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(ErrnoError("open " + path.string(), errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return Fail(path.string() + " 不是普通文件");
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return Fail(kErrFileTooLarge);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  // Reads until end of file instead of trusting st_size. out.size() never exceeds max_bytes, so
  // the subtraction below cannot wrap: with a limit of 10000, a first read of 8192 leaves 1808.
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return Fail(kErrFileTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// The temporary name is fixed, a.json giving a.json.tmp, so two writers to one path would share
// it. Being in the same folder keeps the rename within one filesystem, where it swaps the content
// in one step.
static Result<void> ReplaceWithMode(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // `err` is a parameter so that errno is read before unlink can change it.
  auto fail = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(std::string(what) + " " + tmp.string(), err));
  };
  // The umask can narrow `mode` here, 0644 under 077 giving 0600; the fchmod below sets it
  // exactly.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return Fail(ErrnoError("open " + tmp.string(), errno));
  // A temporary file left by a crash keeps its old mode through O_CREAT.
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take only part: if 4096 of 10000 bytes go out, the next pass sends the remaining
    // 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Flushing and closing come before the rename, so a write error reported late still leaves the
  // old file in place.
  if (::fsync(fd.Get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp.string() + " " + path.string(), err));
  }
  return {};
}

Result<void> ReplaceFilePrivate(const fs::path& path, std::string_view bytes) { return ReplaceWithMode(path, bytes, 0600); }

Result<void> ReplaceFile(const fs::path& path, std::string_view bytes) { return ReplaceWithMode(path, bytes, 0644); }

}  // namespace kiv::platform
