/*
 * Fixes the version and platform names at compile time; the build has to define KIV_VERSION as a
 * string.
 */
#include "buildinfo/buildinfo.h"

namespace kiv::buildinfo {

const char* const Version = KIV_VERSION;

#if defined(_WIN32)
const char* const OS = "windows";
#elif defined(__APPLE__)
const char* const OS = "darwin";
#else
// Any target that is neither Windows nor Apple lands here.
const char* const OS = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
const char* const Arch = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
const char* const Arch = "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
const char* const Arch = "arm64";
#else
const char* const Arch = "unknown";
#endif

}  // namespace kiv::buildinfo
