# The publisher key that update packages must be signed with. A release build passes
# it; any other build makes its own pair once, in its build folder, so that it has a
# publisher and the update site of that folder can sign for it.
set(KIV_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (64 hex digits) update packages must be signed with")

find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY sodium REQUIRED)
add_library(kiv_sodium INTERFACE)
target_link_libraries(kiv_sodium INTERFACE ${SODIUM_LIBRARY})
target_include_directories(kiv_sodium INTERFACE ${SODIUM_INCLUDE_DIR})

# Where a generated pair lives; the private key never leaves it.
set(KIV_UPDATE_KEY_DIR ${CMAKE_BINARY_DIR}/update-key)

if(KIV_UPDATE_PUBLIC_KEY STREQUAL "")
  if(NOT EXISTS ${KIV_UPDATE_KEY_DIR}/publisher.pub AND CMAKE_CROSSCOMPILING)
    # The key maker must run here, so a cross build makes it with the build machine's
    # compiler and libsodium.
    file(MAKE_DIRECTORY ${KIV_UPDATE_KEY_DIR})
    execute_process(
      COMMAND cc -o ${KIV_UPDATE_KEY_DIR}/keygen ${CMAKE_CURRENT_LIST_DIR}/update_keygen.c -lsodium
      RESULT_VARIABLE _kiv_keygen_cc ERROR_VARIABLE _kiv_keygen_out)
    if(_kiv_keygen_cc EQUAL 0)
      execute_process(COMMAND ${KIV_UPDATE_KEY_DIR}/keygen ${KIV_UPDATE_KEY_DIR} RESULT_VARIABLE _kiv_keygen_run)
    endif()
    if(NOT _kiv_keygen_cc EQUAL 0 OR NOT _kiv_keygen_run EQUAL 0)
      message(FATAL_ERROR "making the publisher key pair failed: ${_kiv_keygen_out}")
    endif()
    message(STATUS "publisher key pair made in ${KIV_UPDATE_KEY_DIR}")
  elseif(NOT EXISTS ${KIV_UPDATE_KEY_DIR}/publisher.pub)
    file(MAKE_DIRECTORY ${KIV_UPDATE_KEY_DIR})
    try_run(_kiv_keygen_run _kiv_keygen_compiled
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_keygen.c
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SODIUM_INCLUDE_DIR}"
      LINK_LIBRARIES ${SODIUM_LIBRARY}
      COMPILE_OUTPUT_VARIABLE _kiv_keygen_out
      ARGS ${KIV_UPDATE_KEY_DIR})
    if(NOT _kiv_keygen_compiled OR NOT _kiv_keygen_run EQUAL 0)
      message(FATAL_ERROR "making the publisher key pair failed: ${_kiv_keygen_out}")
    endif()
    message(STATUS "publisher key pair made in ${KIV_UPDATE_KEY_DIR}")
  endif()
  file(READ ${KIV_UPDATE_KEY_DIR}/publisher.pub _kiv_public_key)
  string(STRIP "${_kiv_public_key}" KIV_EFFECTIVE_PUBLIC_KEY)
  set(KIV_UPDATE_PRIVATE_KEY_FILE ${KIV_UPDATE_KEY_DIR}/publisher.key)
else()
  set(KIV_EFFECTIVE_PUBLIC_KEY "${KIV_UPDATE_PUBLIC_KEY}")
  # The site tool of this folder has no private key to sign with; it needs --key.
  set(KIV_UPDATE_PRIVATE_KEY_FILE "")
endif()
if(NOT KIV_EFFECTIVE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "KIV_UPDATE_PUBLIC_KEY must be 64 hex digits")
endif()
string(LENGTH "${KIV_EFFECTIVE_PUBLIC_KEY}" _kiv_key_len)
if(NOT _kiv_key_len EQUAL 64)
  message(FATAL_ERROR "KIV_UPDATE_PUBLIC_KEY must be 64 hex digits")
endif()

set(KIV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${KIV_GENERATED_DIR}/updater/publisher_key.h CONTENT
"// Generated at configure time: the publisher key update packages must be signed with.
#pragma once

namespace kiv::updater {
inline constexpr char kPublisherKeyHex[] = \"${KIV_EFFECTIVE_PUBLIC_KEY}\";
}  // namespace kiv::updater
")
