// The executable check of a downloaded package: it must be a program this build can
// run as itself. The Linux build takes ELF x86-64, a Windows build PE of its own machine
// (i386 for the 32-bit build, amd64 for the 64-bit one).
#pragma once

#include <filesystem>
#include <istream>
#include <string_view>

#include "base/error.h"

namespace kiv::updater {

// Checks the file for this build's own format and machine.
base::Result<void> verifyBinary(const std::filesystem::path& file);

// A Windows executable for `expected` ("386" or "amd64"): a PE of that machine, or of one
// no architecture is named for; i386, amd64 and arm64 PEs of another are refused.
base::Result<void> parsePE(std::istream& in, std::string_view expected);
// A Linux executable (or position-independent executable) for x86-64.
base::Result<void> ParseELF(std::istream& in);

}  // namespace kiv::updater
