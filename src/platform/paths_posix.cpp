/*
 * Finds the user's directories and the running program, edits path text, and reads and writes
 * files with POSIX calls. The directory lookups go through XdgDir, which tries the environment
 * first and then joins a fallback onto $HOME. System call failures come back as errors built from
 * errno, except that a file missing on read carries ErrNotFound so it can be told apart.
 * WriteFileAtomic does not create the target's directory, so MakeDirs has to come first where that
 * may be missing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/paths.h"

namespace kiv::platform {

static std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An unset and an empty variable count alike, because Env turns both into an empty string. With
// HOME=/home/u the fallback ".config" gives /home/u/.config.
static base::Result<std::string> XdgDir(const char* var, std::string_view fallback) {
  if (std::string v = Env(var); !v.empty()) return v;
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail(std::string("$") + var + " 与 $HOME 均未设置");
  return JoinPath(home, fallback);
}

base::Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserDataDir() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::ErrnoError("readlink /proc/self/exe", errno));
  // readlink adds no terminator, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  // Creates the prefixes from the top down: "/a/b" tries "/a" and then "/a/b". Searching from pos
  // + 1 skips a leading slash.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir " + partial, errno));
    }
  }
  struct stat st {};
  // mkdir gives EEXIST for a plain file too, so the final path is checked to be a directory.
  if (stat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("mkdir " + dir + ": not a directory");
  return {};
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  // The temporary file sits beside the target so the rename stays on one filesystem, and readers
  // see either the old content or the new. The process id keeps processes apart.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + tmp, errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can change errno.
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write " + tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close " + tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename " + tmp, err));
  }
  return {};
}

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::Sentinel("文件不存在");
  return err;
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return base::Fail(base::Wrap("open " + path + ": ", ErrNotFound()));
    return base::Fail(base::ErrnoError("open " + path, err));
  }
  std::string out;
  char buf[65536];
  // Reads until read returns 0 instead of asking for a size, so files that report none, as under
  // /proc, work too.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string DesktopExecQuote(std::string_view arg) {
  // Inside double quotes the Exec key needs ", `, $ and \ escaped with a backslash;
  // the key's own string escaping then doubles every backslash, and % is doubled
  // because it introduces field codes.
  std::string inner;
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
    inner.push_back(c);
  }
  std::string out = "\"";
  // Needs its own pass, as it must also double the backslashes added above: $ becomes \$ and then
  // \\$.
  for (char c : inner) {
    if (c == '\\') out.append("\\\\");
    else if (c == '%') out.append("%%");
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace kiv::platform
