# Windows x86 32-bit with mingw-w64: the release target. 32-bit programs cannot run on
# the build machines, so nothing built with this file is run there.
set(KIV_MINGW_TARGET i686)
set(KIV_MINGW_ARCH_FLAGS "-msse2")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
