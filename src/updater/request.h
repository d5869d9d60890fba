// Checks of an install request made before any work, and the platform it must name.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "updater/types.h"

namespace kiv::updater {

// What this build reports to the update site and accepts in a request.
#if defined(_WIN64)
inline constexpr std::string_view kPlatformOS = "windows";
inline constexpr std::string_view kPlatformArch = "amd64";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatformOS = "windows";
inline constexpr std::string_view kPlatformArch = "386";
#else
inline constexpr std::string_view kPlatformOS = "linux";
inline constexpr std::string_view kPlatformArch = "amd64";
#endif

inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxVersionBytes = 64;

// Exactly 64 hex digits, either case.
bool isHex64(std::string_view s);

// The first reason to refuse `req` as a StartError, or none.
std::optional<base::Error> validateRequest(const Request& req);

}  // namespace kiv::updater
