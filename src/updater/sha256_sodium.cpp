#include "updater/sha256.h"

namespace kiv::updater {

static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Sha256Digest>);

SodiumSha256::SodiumSha256() { crypto_hash_sha256_init(&state_); }

void SodiumSha256::Update(std::string_view data) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::optional<Sha256Digest> SodiumSha256::Final() {
  Sha256Digest out;
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

}  // namespace kiv::updater
