/*
 * Holds the updater's piecewise signature check to libsodium's own Ed25519ph verdict on the same
 * message, signature and key. SignRandom makes a signed random message, the tests leave it whole
 * or damage it, and SodiumVerdict and DigestVerdict then judge it separately. Keys and messages
 * are new in every run, so a failure may not come back with the same bytes. Each test calls
 * sodium_init before anything is signed.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::updater {
namespace {

struct Signed {
  PublicKey key{};
  std::string message;
  // R, an encoded curve point, fills bytes 0 to 31; S, a little-endian scalar, fills bytes 32 to
  // 63. The damage cases index by this layout.
  unsigned char sig[kSignatureBytes] = {};
};

Signed SignRandom(size_t size) {
  Signed out;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(out.key.data(), sk);
  out.message.resize(size);
  randombytes_buf(out.message.data(), out.message.size());
  crypto_sign_state st;
  // The multi-part calls sign a SHA-512 hash of the message (Ed25519ph). A plain Ed25519 signature
  // of the same bytes would not verify.
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(out.message.data()), out.message.size());
  crypto_sign_final_create(&st, out.sig, nullptr, sk);
  return out;
}

// libsodium's own Ed25519ph check, the reference.
bool SodiumVerdict(const std::string& message, const unsigned char* sig, const PublicKey& key) {
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char copy[kSignatureBytes];
  std::copy(sig, sig + kSignatureBytes, copy);
  return crypto_sign_final_verify(&st, copy, key.data()) == 0;
}

// A package fed in pieces of cycling sizes, as it arrives from the network.
bool DigestVerdict(const std::string& message, const unsigned char* sig, const PublicKey& key) {
  PackageDigest d;
  std::string_view rest = message;
  // The odd sizes put piece boundaries inside hash blocks. A 3000-byte message arrives as 1, 7 and
  // 2992 bytes; an empty one skips the loop, so Verify runs with no Update before it.
  const size_t sizes[] = {1, 7, 4096, 65536, 3};
  for (size_t i = 0; !rest.empty(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], rest.size());
    d.Update(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return d.Verify(std::string_view(reinterpret_cast<const char*>(sig), kSignatureBytes), key);
}

TEST(PackageSignature, GoodSignaturesVerifyInPieces) {
  ASSERT_GE(sodium_init(), 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{64}, size_t{100000}, size_t{1} << 20}) {
    Signed s = SignRandom(size);
    EXPECT_TRUE(SodiumVerdict(s.message, s.sig, s.key)) << size;
    EXPECT_TRUE(DigestVerdict(s.message, s.sig, s.key)) << size;
  }
}

// Every kind of damage is refused, as libsodium's own check refuses it.
TEST(PackageSignature, DamageIsRefusedAsLibsodiumRefusesIt) {
  ASSERT_GE(sodium_init(), 0);
  // Long enough for the case that changes byte 1500.
  Signed good = SignRandom(3000);
  // The group order L, little-endian.
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  struct Case {
    const char* what;
    std::function<void(Signed&)> damage;
  };
  std::vector<Case> cases = {
      {"a bit of R", [](Signed& s) { s.sig[3] ^= 0x10; }},
      {"a bit of S", [](Signed& s) { s.sig[40] ^= 0x01; }},
      {"the top bit of S", [](Signed& s) { s.sig[63] ^= 0x80; }},
      {"a byte of the message", [](Signed& s) { s.message[1500] ^= 0x01; }},
      {"one byte more", [](Signed& s) { s.message.push_back('\0'); }},
      {"one byte less", [](Signed& s) { s.message.pop_back(); }},
      {"another key", [](Signed& s) { s.key = SignRandom(0).key; }},
      {"all zeros", [](Signed& s) { std::fill(std::begin(s.sig), std::end(s.sig), 0); }},
      {"S + L (the same scalar, not reduced)",
       [&](Signed& s) {
         // Adds L byte by byte with carry: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. A valid
         // S is below L, so the sum fits in 32 bytes. Multiples of L vanish on the base point, so
         // the curve equation still holds and only a range check on S can refuse this signature.
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           unsigned sum = s.sig[32 + i] + order[i] + carry;
           s.sig[32 + i] = static_cast<unsigned char>(sum);
           carry = sum >> 8;
         }
       }},
      {"R the neutral point", [](Signed& s) {
         // The neutral point has y = 1, encoded as a 1 byte followed by zeros.
         std::fill(s.sig, s.sig + 32, 0);
         s.sig[0] = 1;
       }},
      {"a key of small order (the neutral point)", [](Signed& s) {
         // With this key the term that depends on the message drops out of the equation, so a
         // signature would no longer be tied to its message.
         s.key.fill(0);
         s.key[0] = 1;
       }},
      {"a key that is no point", [](Signed& s) { s.key.fill(0xff); }},
  };
  for (const auto& c : cases) {
    // Damage goes into a copy, so cases do not add up.
    Signed s = good;
    std::copy(std::begin(good.sig), std::end(good.sig), s.sig);
    c.damage(s);
    EXPECT_FALSE(SodiumVerdict(s.message, s.sig, s.key)) << c.what;
    EXPECT_FALSE(DigestVerdict(s.message, s.sig, s.key)) << c.what;
  }
}

TEST(PackageSignature, ManySignaturesAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    Signed s = SignRandom(static_cast<size_t>(i) * 13);
    // Odd rounds flip exactly one of the 512 signature bits; even rounds stay intact.
    if (i % 2) s.sig[randombytes_uniform(64)] ^= static_cast<unsigned char>(1u << randombytes_uniform(8));
    EXPECT_EQ(DigestVerdict(s.message, s.sig, s.key), SodiumVerdict(s.message, s.sig, s.key)) << i;
    // Agreement alone would also pass if both checks were wrong in the same way, so the expected
    // verdict is tested too.
    EXPECT_EQ(DigestVerdict(s.message, s.sig, s.key), i % 2 == 0) << i;
  }
}

}  // namespace
}  // namespace kiv::updater
