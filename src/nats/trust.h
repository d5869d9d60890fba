// The system's trusted root certificates for TLS connections to the NATS servers.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace kiv::nats {

// Adds the system's trust anchors to `ctx`: OpenSSL's default paths where OpenSSL is the
// system's (Linux), the certificate store's "ROOT" folder on Windows, where OpenSSL's
// default paths point into the build machine and hold nothing. Returns how many
// certificates the store of `ctx` holds afterwards.
size_t LoadSystemTrust(SSL_CTX* ctx);

}  // namespace kiv::nats
