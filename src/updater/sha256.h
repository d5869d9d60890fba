// The package's SHA-256, fed piece by piece. Where OpenSSL's libcrypto is at hand (the
// Linux build) it is used: it takes the processor's SHA instructions and is several
// times faster than libsodium's portable C, which the Windows build keeps. The same
// switch takes the signature's SHA-512 pre-hash from libcrypto (signature.h).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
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
// One of OpenSSL's digests, by its length: 32 bytes SHA-256, 64 bytes SHA-512 (the
// signature's pre-hash, about half again as fast as libsodium's).
template <size_t N>
class OpenSslHash {
 public:
  OpenSslHash();
  ~OpenSslHash();
  OpenSslHash(const OpenSslHash&) = delete;
  OpenSslHash& operator=(const OpenSslHash&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed, or none if libcrypto failed on the way, so that a
  // failure never passes for a digest; call once, after the last Update.
  std::optional<std::array<unsigned char, N>> Final();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};
using OpenSslSha256 = OpenSslHash<32>;
using OpenSslSha512 = OpenSslHash<64>;
using Sha256 = OpenSslSha256;
#else
using Sha256 = SodiumSha256;
#endif

}  // namespace kiv::updater
