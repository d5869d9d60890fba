// The executable check of a downloaded package: it must be a program this build can
// run as itself. The Linux build takes ELF x86-64, the Windows build PE i386.
#pragma once

#include <filesystem>
#include <istream>

#include "base/error.h"

namespace kiv::updater {

// Checks the file for this build's own format and machine.
base::Result<void> verifyBinary(const std::filesystem::path& file);

// A Windows executable of machine i386 (or one no architecture is known for).
base::Result<void> parsePE(std::istream& in);
// A Linux executable (or position-independent executable) for x86-64.
base::Result<void> parseELF(std::istream& in);

}  // namespace kiv::updater
