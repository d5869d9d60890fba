// The version text fixed when the program is built.
#pragma once

namespace kiv::buildinfo {

extern const char* const Version;

}  // namespace kiv::buildinfo
