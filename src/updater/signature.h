// Package digests and the publisher's signature. A package is signed with Ed25519 in its
// pre-hashed form (RFC 8032 Ed25519ph), so that it can be checked while it streams to
// disk instead of being read back whole.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/sha256.h"

namespace kiv::updater {

using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;
inline constexpr size_t kSignatureBytes = crypto_sign_BYTES;

// The publisher key built into the program.
const PublicKey& BuiltInPublisherKey();

// A key written as 64 hex digits.
base::Result<PublicKey> ParsePublicKeyHex(std::string_view hex);

// SHA-256 and the signature check of one package, fed piece by piece.
class PackageDigest {
 public:
  PackageDigest();
  void Update(std::string_view data) {
    UpdateSha256(data);
    UpdateSigned(data);
  }
  // The two halves of Update, which may run on two threads at once.
  void UpdateSha256(std::string_view data);
  void UpdateSigned(std::string_view data);
  // Lower-case hex, empty if the hash failed; call once, after the last Update.
  std::string Sha256Hex();
  // Whether `signature` (64 bytes) is the publisher's over everything fed; call once.
  bool Verify(std::string_view signature, const PublicKey& key);

 private:
  Sha256 sha_;
#if KIV_SHA256_OPENSSL
  OpenSslSha512 prehash_;
#else
  crypto_sign_state sign_;
#endif
};

#if KIV_SHA256_OPENSSL
// The Ed25519ph check from a pre-hash computed elsewhere (SHA-512 of the message), which
// libsodium's own API cannot take: the same equation and the same refusals (a scalar out
// of range, a key or R that is not a valid point of the main subgroup), built from
// libsodium's group operations.
bool VerifyPrehashed(const unsigned char signature[kSignatureBytes], const unsigned char prehash[64],
                     const PublicKey& key);
#endif

// For the site's own tools: signs a file's bytes with a libsodium secret key.
base::Result<std::string> SignFile(const std::string& path, std::string_view secret_key,
                                   std::string* sha256_hex = nullptr, int64_t* size = nullptr);

}  // namespace kiv::updater
