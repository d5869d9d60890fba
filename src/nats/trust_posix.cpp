#include <openssl/x509.h>

#include "nats/trust.h"

namespace kiv::nats {

size_t LoadSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  // The hashed folder (/etc/ssl/certs) is read lazily, one file per lookup; what shows
  // here is the bundle file's certificates.
  return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))));
}

}  // namespace kiv::nats
