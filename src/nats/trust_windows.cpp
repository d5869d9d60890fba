#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "nats/trust.h"

namespace kiv::nats {

size_t LoadSystemTrust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT")) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(sys, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
        // A certificate already there (the store lists some twice) is no error.
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    }
    CertCloseStore(sys, 0);
  }
  return static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

}  // namespace kiv::nats
