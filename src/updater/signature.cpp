/*
 * Hashes and checks update packages with libsodium, and signs files for the publishing side.
 * Publisher keys come from hex text or from the built-in constant, through the same parser. A
 * PackageDigest keeps two independent running hashes over the same bytes, one for the SHA-256 and
 * one for the Ed25519ph signature, and each is closed once after the last piece. Depending on
 * KIV_SHA256_OPENSSL, the signature is settled by libsodium itself or by VerifyPrehashed from a
 * separately made SHA-512.
 */
#include "updater/signature.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "updater/publisher_key.h"

namespace kiv::updater {

namespace {

void Init() {
  // Several threads may arrive here at once; call_once makes the later ones wait until the first
  // has finished the set-up.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be trusted
  });
}

std::string Hex(const unsigned char* p, size_t n) {
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need 65 characters here; pop_back
  // then drops the terminator and leaves 64.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

}  // namespace

const PublicKey& BuiltInPublisherKey() {
  // Parsed on the first call only; the initialisation of a local static is thread-safe.
  static const PublicKey kKey = [] {
    auto k = ParsePublicKeyHex(kPublisherKeyHex);
    // The build checks the key it embeds; a bad one here is a broken build.
    if (!k) std::abort();
    return *k;
  }();
  return kKey;
}

base::Result<PublicKey> ParsePublicKeyHex(std::string_view text) {
  Init();
  PublicKey key{};
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at a non-hex character without reporting an error,
  // so its result alone is not enough: 62 good digits followed by zz give a len of 31, which the
  // last test refuses.
  if (text.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      len != key.size()) {
    return base::Fail("发布者公钥必须为 64 位十六进制");
  }
  return key;
}

PackageDigest::PackageDigest() {
  Init();
#if !KIV_SHA256_OPENSSL
  crypto_sign_init(&sign_);
#endif
}

// Touches only sha_, while UpdateSigned touches only the signature's state. That is what lets the
// two run on separate threads, provided each gets the pieces in file order.
void PackageDigest::UpdateSha256(std::string_view data) {
  sha_.Update(data);
}

void PackageDigest::UpdateSigned(std::string_view data) {
#if KIV_SHA256_OPENSSL
  prehash_.Update(data);
#else
  crypto_sign_update(&sign_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
#endif
}

std::string PackageDigest::Sha256Hex() {
  auto out = sha_.Final();
  if (!out) return {};
  return Hex(out->data(), out->size());
}

bool PackageDigest::Verify(std::string_view signature, const PublicKey& key) {
  if (signature.size() != kSignatureBytes) return false;
  unsigned char sig[kSignatureBytes];
  std::copy(signature.begin(), signature.end(), sig);
#if KIV_SHA256_OPENSSL
  auto prehash = prehash_.Final();
  return prehash && VerifyPrehashed(sig, prehash->data(), key);
#else
  return crypto_sign_final_verify(&sign_, sig, key.data()) == 0;
#endif
}

#if KIV_SHA256_OPENSSL
bool VerifyPrehashed(const unsigned char signature[kSignatureBytes], const unsigned char prehash[64],
                     const PublicKey& key) {
  Init();
  const unsigned char* r = signature;
  const unsigned char* s = signature + 32;
  // S must be below the group order: reducing it must leave it as it is.
  unsigned char wide[64] = {};
  // The reduction takes 64 little-endian bytes, so zeros above S keep its value. With L the group
  // order, S = 5 comes back as 5 and passes, while L + 5 also comes back as 5, differs from its
  // input and is refused.
  std::copy(s, s + 32, wide);
  unsigned char reduced[32];
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, s, 32) != 0) return false;
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1 || crypto_core_ed25519_is_valid_point(r) != 1) {
    return false;
  }
  // k = SHA-512(dom2(1, "") || R || A || PH(M)) mod L
  static constexpr char kDom2[] = "SigEd25519 no Ed25519 collisions\x01";
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(kDom2), sizeof kDom2);  // with the empty context's 0
  crypto_hash_sha512_update(&hs, r, 32);
  crypto_hash_sha512_update(&hs, key.data(), 32);
  crypto_hash_sha512_update(&hs, prehash, 64);
  unsigned char h[64];
  crypto_hash_sha512_final(&hs, h);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, h);
  // [S]B - [k]A must be R, compared as canonical encodings.
  unsigned char sb[32], ka[32], check[32];
  // The noclamp variants use the scalars as they are; clamping would change bits of S and k and
  // break the equation for valid signatures.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ka, k, key.data()) != 0) return false;
  if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
  return sodium_memcmp(check, r, 32) == 0;
}
#endif

base::Result<std::string> SignFile(const std::string& path, std::string_view secret_key, std::string* sha256_hex,
                                   int64_t* size) {
  Init();
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return base::Fail("私钥长度不对");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return base::Fail(base::ErrnoError("打开 " + path + " 失败", errno));
  Sha256 sha;
  crypto_sign_state st;
  crypto_sign_init(&st);
  int64_t total = 0;
  std::string buf(64 * 1024, '\0');
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f.get())) {
    auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    sha.Update(std::string_view(buf.data(), n));
    crypto_sign_update(&st, p, n);
    total += static_cast<int64_t>(n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would be signed as if it were whole.
  if (std::ferror(f.get())) return base::Fail("读取 " + path + " 失败");
  std::string sig(kSignatureBytes, '\0');
  crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(secret_key.data()));
  auto digest = sha.Final();
  if (!digest) return base::Fail("计算 " + path + " 的 SHA-256 失败");
  // The outputs are written only after everything has succeeded, so a failed call leaves the
  // caller's variables as they were.
  if (sha256_hex) *sha256_hex = Hex(digest->data(), digest->size());
  if (size) *size = total;
  return sig;
}

}  // namespace kiv::updater
