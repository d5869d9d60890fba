// The files of src/dashboard/static, built into the program at compile time.
#pragma once

#include <span>
#include <string_view>

namespace kiv::dashboard {

struct StaticFile {
  std::string_view name;  // path below static/, "/"-separated, e.g. "index.html"
  std::string_view data;
};

// Every built-in file, in ascending order of name. Defined in the generated source.
std::span<const StaticFile> StaticFiles();

// The file with exactly this name, or nullptr.
const StaticFile* FindStaticFile(std::string_view name);

}  // namespace kiv::dashboard
