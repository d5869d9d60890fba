// The agent's command line: -config, -version, -minimized, with one or two dashes,
// then positional arguments.
#pragma once

#include <string>
#include <vector>

namespace kiv::cli {

struct Options {
  std::string config;
  bool version = false;
  bool minimized = false;
  std::vector<std::string> args;  // positional arguments, from the first non-option on
};

struct ParseResult {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  Options options;
  std::string message;  // what was wrong, for kError
};

ParseResult Parse(const std::vector<std::string>& argv_after_program);

// The usage text of the three options.
std::string Usage(const std::string& program);

// The first positional argument that begins with "nats://", or empty.
std::string FindLink(const std::vector<std::string>& args);

}  // namespace kiv::cli
