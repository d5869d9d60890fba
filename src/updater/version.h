// The order of version texts: numbers first, then pre-release identifiers, build
// metadata ignored. Used to refuse installs that are not newer than the running build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::updater {

struct ParsedVersion {
  std::vector<int32_t> numbers;
  std::vector<std::string> prerelease;
};

// The parts of `text`, or false when it is not a version ("1.0.x", "", "latest").
bool parseVersion(std::string_view text, ParsedVersion& out);
int compareNumericParts(const std::vector<int32_t>& a, const std::vector<int32_t>& b);
int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b);

struct VersionOrder {
  int order = 0;  // -1, 0 or 1
  bool comparable = false;
};
VersionOrder compareVersions(std::string_view a, std::string_view b);

}  // namespace kiv::updater
