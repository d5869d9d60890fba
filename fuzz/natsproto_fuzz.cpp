// What a NATS server sends: INFO (its JSON too), MSG/HMSG with their header blocks,
// the other control lines. The input is cut into chunks by its first byte, so frames
// split across reads are covered as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nats/parser.h"

namespace {

class Sink : public kiv::nats::Parser::Handler {
 public:
  void OnInfo(std::string_view json) override {
    auto info = kiv::nats::ParseInfo(json);
    if (info && info->max_payload <= 0) __builtin_trap();
  }
  void OnMsg(uint64_t, kiv::nats::Msg m) override {
    if (m.status != 0 && (m.status < 100 || m.status > 999)) __builtin_trap();
    if (m.data.size() > limit) __builtin_trap();
  }
  void OnPing() override {}
  void OnPong() override {}
  void OnErr(std::string_view) override {}
  size_t limit = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Sink sink;
  sink.limit = 4096;
  kiv::nats::Parser parser(sink);
  parser.SetMaxPayload(sink.limit);
  for (size_t i = 0; i < text.size(); i += step) {
    if (!parser.Feed(text.substr(i, step))) break;
  }
  return 0;
}
