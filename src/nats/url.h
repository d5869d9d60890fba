// Server addresses as users write them: "nats://user:pass@host:4222,tls://h2",
// bare "host:port", and the "host:port" entries of a server's connect_urls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::nats {

inline constexpr uint16_t kDefaultPort = 4222;

struct ServerUrl {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = kDefaultPort;
  bool tls = false;  // tls:// asks for TLS whatever the server says
  // From the URL's user info: "user:pass@" gives both, a lone "secret@" is a token.
  std::string user;
  std::string password;
  std::string token;
  // Learnt from a server's connect_urls rather than given by the user.
  bool implicit = false;

  // "host:port", IPv6 in brackets; the pool's key.
  std::string HostPort() const;
};

// One address: nats://, tls:// or no scheme, with or without a port (4222 then).
base::Result<ServerUrl> ParseServerUrl(std::string_view text);

// A comma-separated list; blanks around the commas are ignored, an empty entry or an
// empty list is an error.
base::Result<std::vector<ServerUrl>> ParseServerList(std::string_view text);

}  // namespace kiv::nats
