#include <openssl/evp.h>

#include "updater/sha256.h"

namespace kiv::updater {

OpenSslSha256::OpenSslSha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

OpenSslSha256::~OpenSslSha256() { EVP_MD_CTX_free(ctx_); }

void OpenSslSha256::Update(std::string_view data) {
  if (failed_) return;
  failed_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1;
}

std::optional<Sha256Digest> OpenSslSha256::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) {
    failed_ = true;
    return std::nullopt;
  }
  return out;
}

}  // namespace kiv::updater
