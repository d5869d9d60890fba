# Windows x86-64 with mingw-w64; runs here under wine64, so the tests can run.
set(KIV_MINGW_TARGET x86_64)
set(KIV_MINGW_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# gtest_discover_tests and ctest start the test programs through Wine, by way of a
# script that starts again a program that Wine ended before it printed anything.
find_program(KIV_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KIV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${KIV_WINE64})
endif()
