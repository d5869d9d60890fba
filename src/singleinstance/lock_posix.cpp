#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"
#include "singleinstance/singleinstance.h"

namespace kiv::singleinstance {

base::Result<Release> Acquire(const std::string& path) {
  if (auto r = platform::MakeDirs(platform::DirName(path)); !r) return base::Fail(r.error());
  // Close-on-exec: a child (the browser opener, a restarted successor) must not
  // inherit the descriptor, or the lock would outlive this process.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  // An open-file-description lock belongs to this descriptor, not to the process, so
  // a second Acquire in the same process is refused too, like the Windows lock.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    close(fd);
    return base::Fail(ErrAlreadyRunning());
  }
  return Release([fd] {
    struct flock un {};
    un.l_type = F_UNLCK;
    un.l_whence = SEEK_SET;
    un.l_start = 0;
    un.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &un);
    close(fd);
  });
}

}  // namespace kiv::singleinstance
