// The package's SHA-256, fed piece by piece. Where OpenSSL's libcrypto is at hand (the
// Linux build) it is used: it takes the processor's SHA instructions and is several
// times faster than libsodium's portable C, which the Windows build keeps.
#pragma once

#include <sodium.h>

#include <array>
#include <optional>
#include <string_view>

// OpenSSL's digest context, kept opaque so that this header needs no OpenSSL headers.
struct evp_md_ctx_st;

namespace kiv::updater {

using Sha256Digest = std::array<unsigned char, 32>;

class SodiumSha256 {
 public:
  SodiumSha256();
  void Update(std::string_view data);
  // The digest of everything fed; call once, after the last Update.
  std::optional<Sha256Digest> Final();

 private:
  crypto_hash_sha256_state state_;
};

#if KIV_SHA256_OPENSSL
class OpenSslSha256 {
 public:
  OpenSslSha256();
  ~OpenSslSha256();
  OpenSslSha256(const OpenSslSha256&) = delete;
  OpenSslSha256& operator=(const OpenSslSha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed, or none if libcrypto failed on the way, so that a
  // failure never passes for a digest; call once, after the last Update.
  std::optional<Sha256Digest> Final();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};
using Sha256 = OpenSslSha256;
#else
using Sha256 = SodiumSha256;
#endif

}  // namespace kiv::updater
