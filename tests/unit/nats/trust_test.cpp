#include "nats/trust.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

#include "support/temp_dir.h"

namespace kiv::nats {
namespace {

// The system's roots must reach OpenSSL on every platform: on Windows its default paths
// hold nothing, so a store left to them fails every TLS connection to a public server.
TEST(SystemTrust, HoldsTheSystemsRootCertificates) {
  // OpenSSL's own pointers to a bundle, which a Windows desktop does not set (Wine passes
  // the Linux ones through and would hide the fault).
  kiv::testing::ScopedEnv file("SSL_CERT_FILE"), dir("SSL_CERT_DIR");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);
  size_t n = LoadSystemTrust(ctx.get());
  // Debian's bundle (ca-certificates), and the Windows store, hold well over a hundred.
  EXPECT_GT(n, 50u);
}

}  // namespace
}  // namespace kiv::nats
