# Writes a C++ source that holds every built-in file as a byte array, with the table
# that StaticFiles() returns. Run as: cmake -DSTATIC_DIR=.. -DOUTPUT=.. -DFILES=a;b -P
# embed_files.cmake, where FILES are paths relative to STATIC_DIR with "/" separators.
cmake_minimum_required(VERSION 3.25)

# CMake's regular expressions have no {n} counts: spell out 32 bytes.
set(_line "")
foreach(_i RANGE 1 32)
  string(APPEND _line "0x[0-9a-f][0-9a-f],")
endforeach()

set(_arrays "")
set(_entries "")
set(_count 0)
foreach(_name IN LISTS FILES)
  file(READ "${STATIC_DIR}/${_name}" _hex HEX)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _size "${_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # 32 bytes a line keeps the generated file readable in a debugger.
  string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
  # A trailing zero keeps the array non-empty for an empty file; it is not counted.
  string(APPEND _arrays "// ${_name}\nconstexpr unsigned char kFile${_count}[] = {\n    ${_bytes}0x00};\n\n")
  string(REPLACE "\\" "\\\\" _cname "${_name}")
  string(REPLACE "\"" "\\\"" _cname "${_cname}")
  string(APPEND _entries "      StaticFile{\"${_cname}\", std::string_view(reinterpret_cast<const char*>(kFile${_count}), ${_size})},\n")
  math(EXPR _count "${_count} + 1")
endforeach()

set(_text "// Generated from src/dashboard/static by embed_files.cmake; do not edit.
#include <array>

#include \"dashboard/static_files.h\"

namespace kiv::dashboard {
namespace {

${_arrays}}  // namespace

std::span<const StaticFile> StaticFiles() {
  static const std::array<StaticFile, ${_count}> kFiles{
${_entries}  };
  return kFiles;
}

}  // namespace kiv::dashboard
")

# Rewrite only on change, so an unrelated re-run does not recompile the module.
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUTPUT}" "${_text}")
endif()
