// The command line: the link handler passes whatever the link held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL bytes separate the arguments.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  auto r = kiv::cli::Parse(args);
  if (r.kind == kiv::cli::ParseResult::Kind::kOk && r.options.args.size() > args.size()) __builtin_trap();
  kiv::cli::FindLink(r.options.args);
  return 0;
}
