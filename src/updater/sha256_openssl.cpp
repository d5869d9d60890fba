#include <openssl/evp.h>

#include "updater/sha256.h"

namespace kiv::updater {

namespace {
template <size_t N>
const EVP_MD* DigestOf() {
  static_assert(N == 32 || N == 64);
  return N == 32 ? EVP_sha256() : EVP_sha512();
}
}  // namespace

template <size_t N>
OpenSslHash<N>::OpenSslHash() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, DigestOf<N>(), nullptr) != 1;
}

template <size_t N>
OpenSslHash<N>::~OpenSslHash() {
  EVP_MD_CTX_free(ctx_);
}

template <size_t N>
void OpenSslHash<N>::Update(std::string_view data) {
  if (failed_) return;
  failed_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1;
}

template <size_t N>
std::optional<std::array<unsigned char, N>> OpenSslHash<N>::Final() {
  std::array<unsigned char, N> out;
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    failed_ = true;
    return std::nullopt;
  }
  return out;
}

template class OpenSslHash<32>;
template class OpenSslHash<64>;

}  // namespace kiv::updater
