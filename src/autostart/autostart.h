// Starting the agent when the user logs on.
#pragma once

#include <memory>

#include "base/error.h"

namespace kiv::autostart {

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<void> Enable() = 0;
  // Succeeds when the entry was never there.
  virtual base::Result<void> Disable() = 0;
  // True exactly when the entry can be read; its command is not compared.
  virtual bool Enabled() = 0;
};

// The implementation of this platform.
std::unique_ptr<Manager> NewManager();

}  // namespace kiv::autostart
