#include "platform/resources.h"

namespace kiv::platform {

// Sockets are handles on Windows, limited only by memory.
base::Result<size_t> RaiseDescriptorLimit() { return size_t{0}; }

size_t DescriptorLimit() { return 0; }

// The process heap returns freed blocks by itself.
void ReleaseFreeMemory() {}

}  // namespace kiv::platform
