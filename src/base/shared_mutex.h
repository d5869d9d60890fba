// A reader-writer lock that is whole from its construction on, so threads may take a new
// one at the same moment.
#pragma once

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace kiv::base {

#ifdef _WIN32
// The system's slim reader-writer lock. The C++ library's std::shared_mutex rests here
// on a pthread rwlock that is set up on its first use, and threads that take a new lock
// at the same moment can each set up a lock of their own: readers then overlap a writer.
// Meets the standard's SharedMutex requirements, so std::shared_lock and
// std::unique_lock take it as they take std::shared_mutex.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK: one pointer, all zero when free
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace kiv::base
