// config.json as the user (or another program) may have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::config::Config cfg = kiv::config::Default();
  if (kiv::config::Decode(text, cfg)) {
    kiv::config::Normalize(cfg);
    if (kiv::config::Validate(cfg)) {
      // What is accepted must survive the file form unchanged.
      kiv::config::Config again = kiv::config::Default();
      if (!kiv::config::Decode(kiv::config::Encode(cfg, 2), again) || !(again == cfg)) __builtin_trap();
    }
  }
  return 0;
}
