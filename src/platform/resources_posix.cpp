/*
 * Reads and raises the process's descriptor limit, and trims the allocator's free memory under
 * glibc.
 */
#include "platform/resources.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv::platform {

namespace {

// An unlimited value becomes the largest size_t, so it is not confused with 0.
size_t AsSize(rlim_t v) { return v == RLIM_INFINITY ? static_cast<size_t>(-1) : static_cast<size_t>(v); }

}  // namespace

base::Result<size_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return AsSize(lim.rlim_cur);
  rlimit raised = lim;
  // A process may raise its soft limit up to the hard one without privileges: 1024 under a hard
  // 4096 becomes 4096.
  raised.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    const int err = errno;
    return base::Fail(std::string("setrlimit: ") + std::strerror(err));
  }
  return AsSize(raised.rlim_cur);
}

size_t DescriptorLimit() {
  rlimit lim{};
  // A failed query gives the same 0 as having no limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return AsSize(lim.rlim_cur);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kiv::platform
