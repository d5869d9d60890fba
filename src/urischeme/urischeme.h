// nats:// links: registering the agent as their handler, and reading one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::urischeme {

struct NatsInfo {
  std::string URL;  // always "nats://" host ":" port
  std::string User;
  std::string Password;
};

// Reads a nats:// link into server URL and credentials; path, query and fragment
// are dropped, the port defaults to 4222.
base::Result<NatsInfo> ParseNats(std::string_view text);

// Makes the executable the current user's handler of nats:// links.
base::Result<void> Register(const std::string& exe_path);

}  // namespace kiv::urischeme
