/*
 * Derives what a successor process is started with, from a given environment and argument list, so
 * each platform's Restart filters them alike.
 */
#include "lifecycle/lifecycle.h"

namespace kiv::lifecycle {

std::vector<std::string> RestartEnvFrom(const std::vector<std::string>& env, long pid) {
  const std::string prefix = std::string(kWaitPidVar) + "=";
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env) {
    if (!e.starts_with(prefix)) out.push_back(e);
  }
  out.push_back(prefix + std::to_string(pid));
  return out;
}

std::vector<std::string> RestartArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool config_value = false;
  for (const auto& a : args) {
    if (!config_value && a.starts_with("nats://")) continue;
    config_value = a == "-config" || a == "--config";
    out.push_back(a);
  }
  return out;
}

}  // namespace kiv::lifecycle
