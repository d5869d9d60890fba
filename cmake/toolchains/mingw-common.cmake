# Shared part of the mingw-w64 toolchain files; KIV_MINGW_TARGET (x86_64 or i686) is set
# by the file that includes this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KIV_MINGW_TARGET})
set(_kiv_triplet ${KIV_MINGW_TARGET}-w64-mingw32)

# The posix thread model: std::thread, std::jthread and std::mutex need it.
set(CMAKE_C_COMPILER ${_kiv_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kiv_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_kiv_triplet}-windres)
set(CMAKE_AR ${_kiv_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kiv_triplet}-ranlib CACHE FILEPATH "")

# The libraries built by scripts/build-win-deps.sh for this target.
set(KIV_WIN_DEPS_DIR "${CMAKE_CURRENT_LIST_DIR}/../../build/win-deps" CACHE PATH
    "Output folder of scripts/build-win-deps.sh")
get_filename_component(KIV_WIN_DEPS_DIR "${KIV_WIN_DEPS_DIR}" ABSOLUTE)
set(KIV_WIN_DEPS_PREFIX ${KIV_WIN_DEPS_DIR}/${KIV_MINGW_TARGET})

# Nothing of the Linux system may be found: only the mingw-w64 sysroot and our prefix.
set(CMAKE_FIND_ROOT_PATH /usr/${_kiv_triplet} ${KIV_WIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every part, the project and what it builds of its dependencies alike: Windows 7 API
# level, a 64-bit time_t also on i686 (msvcrt's default there is 32 bits), and one
# self-contained executable without MinGW runtime DLLs.
set(_kiv_flags "-D_WIN32_WINNT=0x0601 -DWIN32_LEAN_AND_MEAN -D__MINGW_USE_VC2005_COMPAT ${KIV_MINGW_ARCH_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${_kiv_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_kiv_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
