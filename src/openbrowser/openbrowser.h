// Opening a URL in the user's default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::openbrowser {

// Starts the desktop's URL opener without waiting for it; returns the failure to start.
base::Result<void> Open(const std::string& url);

}  // namespace kiv::openbrowser
