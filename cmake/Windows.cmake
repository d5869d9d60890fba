# What the Windows build (mingw-w64, cmake/toolchains/) takes in place of the Linux
# system's libraries: Boost header-only through a folder that holds nothing but the
# boost headers, Boost.JSON and Boost.URL compiled from their src.hpp once, and the
# static C libraries of scripts/build-win-deps.sh, found through CMAKE_FIND_ROOT_PATH.
if(NOT EXISTS ${KIV_WIN_DEPS_DIR}/boost/boost)
  message(FATAL_ERROR "${KIV_WIN_DEPS_DIR}/boost missing: run scripts/build-win-deps.sh first")
endif()

# std::stop_callback's end waits on a std::binary_semaphore. Without futexes libstdc++ 12
# builds that on its atomic-wait fallback, which can miss the wake-up: a stop that races
# a waking thread then hangs for good (seen as a hung quit under Wine). Windows'
# own semaphores, through winpthreads, do not miss it.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KIV_WIN_DEPS_DIR}/boost)
# Asio's sockets, and AcceptEx from mswsock.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(kiv_boost_src STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_src.cpp)
target_link_libraries(kiv_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS kiv_boost_src)
add_library(Boost::url ALIAS kiv_boost_src)

# OpenSSL and what its static libcrypto needs from Windows.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 advapi32 user32)
enable_language(RC)
