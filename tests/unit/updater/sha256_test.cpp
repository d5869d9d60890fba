#include "updater/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::updater {
namespace {

std::string Hex(const std::optional<Sha256Digest>& d) {
  if (!d) return "(failed)";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every backend this build has: libsodium's always, OpenSSL's where it is switched on.
#if KIV_SHA256_OPENSSL
using Backends = ::testing::Types<SodiumSha256, OpenSslSha256>;
#else
using Backends = ::testing::Types<SodiumSha256>;
#endif

template <typename H>
class Sha256Test : public ::testing::Test {
 protected:
  static std::string OneShot(std::string_view data) {
    H h;
    h.Update(data);
    return Hex(h.Final());
  }
  // Feeds `data` in pieces of the given sizes, cycling through them.
  static std::string Pieces(std::string_view data, const std::vector<size_t>& sizes) {
    H h;
    for (size_t i = 0; !data.empty(); ++i) {
      size_t n = std::min(sizes[i % sizes.size()], data.size());
      h.Update(data.substr(0, n));
      data.remove_prefix(n);
    }
    return Hex(h.Final());
  }
};
TYPED_TEST_SUITE(Sha256Test, Backends);

// The published test vectors (FIPS 180-2 and its examples).
TYPED_TEST(Sha256Test, KnownAnswers) {
  struct Case {
    std::string name;
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(this->OneShot(c.input), c.digest) << c.name;
}

TYPED_TEST(Sha256Test, PiecesGiveTheOneShotDigest) {
  const std::string million(1000000, 'a');
  const std::string million_digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  // Pieces that end inside, on and across the 64-byte block, and the download's sizes.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {1, 127, 3, 200}, {64 * 1024}, {512 * 1024}, {999999, 1},
  };
  for (const auto& sizes : splits) {
    EXPECT_EQ(this->Pieces(million, sizes), million_digest) << "first piece " << sizes.front();
  }
  // Bytes of every value, so that a piece boundary cannot hide behind repeated input.
  std::string mixed(300000, '\0');
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  const std::string whole = this->OneShot(mixed);
  for (const auto& sizes : splits) EXPECT_EQ(this->Pieces(mixed, sizes), whole) << "first piece " << sizes.front();
  // An empty piece changes nothing.
  TypeParam h;
  h.Update("ab");
  h.Update("");
  h.Update("c");
  EXPECT_EQ(Hex(h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kiv::updater
