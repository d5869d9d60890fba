/*
 * Implements SharedMutex by handing its one pointer to the Win32 slim lock calls, exclusive for
 * writers and shared for readers.
 */
#include "base/shared_mutex.h"

#include <windows.h>

namespace kiv::base {
namespace {

// Srw's cast relies on this: lock_ must hold a whole SRWLOCK.
static_assert(sizeof(SRWLOCK) == sizeof(void*));

PSRWLOCK Srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }

}  // namespace

void SharedMutex::lock() { AcquireSRWLockExclusive(Srw(&lock_)); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(&lock_)) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(Srw(&lock_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(Srw(&lock_)); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(Srw(&lock_)) != 0; }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(Srw(&lock_)); }

}  // namespace kiv::base
