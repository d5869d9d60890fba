#include "buildinfo/buildinfo.h"

namespace kiv::buildinfo {

const char* const Version = KIV_VERSION;

}  // namespace kiv::buildinfo
