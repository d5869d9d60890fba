// Process resources the system limits or keeps: descriptors and freed memory, one
// implementation per platform (resources_posix.cpp, resources_windows.cpp).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace kiv::platform {

// Raises the soft limit of open descriptors to the hard limit; returns the limit now
// in force (0 where the system has no such limit).
base::Result<size_t> RaiseDescriptorLimit();

// The open descriptors this process may have, or 0 where there is no such limit.
size_t DescriptorLimit();

// Hands memory that the allocator keeps after frees back to the system, where the
// allocator can.
void ReleaseFreeMemory();

}  // namespace kiv::platform
