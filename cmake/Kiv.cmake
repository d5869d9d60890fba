# kiv_module(<name> SOURCES ... [DEPS ...]): the library kiv_<name> for src/<name>,
# with src/ as include root so headers are included as "<module>/<header>.h".
function(kiv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kiv_${name} STATIC ${M_SOURCES})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kiv_${name} PUBLIC ${M_DEPS})
endfunction()

# kiv_test(<name> SOURCES ... [DEPS ...] [LABEL unit|integration|e2e] [TIMEOUT s] [PREFIX p]):
# one GoogleTest executable whose tests CTest lists one by one, their names led by
# PREFIX when given (so that `ctest -R <module>` finds a module's tests).
function(kiv_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PREFIX" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} kiv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # A cross build lists its tests when they run, not while it builds: under Wine on a
  # busy machine (the Windows builds compile beside the Linux suites) a listing can
  # take longer than any sensible build-time bound.
  if(CMAKE_CROSSCOMPILING)
    set(_kiv_discovery PRE_TEST)
  else()
    set(_kiv_discovery POST_BUILD)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE ${_kiv_discovery}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# Adds every direct subfolder of the current folder that holds a CMakeLists.txt.
macro(kiv_add_subfolders)
  file(GLOB _kiv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kiv_children)
  foreach(_kiv_child IN LISTS _kiv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_kiv_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_kiv_child}/CMakeLists.txt)
      add_subdirectory(${_kiv_child})
    endif()
  endforeach()
endmacro()
