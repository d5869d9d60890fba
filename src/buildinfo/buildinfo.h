// The version text fixed when the program is built.
#pragma once

namespace kiv::buildinfo {

extern const char* const Version;

// The platform the program was built for, in the names the update site and the pages
// use: "windows"/"linux", "386"/"amd64"/"arm64".
extern const char* const OS;
extern const char* const Arch;

}  // namespace kiv::buildinfo
