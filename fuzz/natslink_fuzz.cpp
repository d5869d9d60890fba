// nats:// links arrive from any web page or document the user clicks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "urischeme/urischeme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = kiv::urischeme::ParseNats(text);
  if (info && !info->URL.starts_with("nats://")) __builtin_trap();
  return 0;
}
