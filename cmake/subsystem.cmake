# Build speed. A clean build on a small machine spends most of its time
# parsing the same headers again for every file: the heavy headers are
# compiled once (precompiled, one for the libraries and one for the tests,
# shared by all targets), and each target compiles its files in batches (unity
# build), so that the shared headers and template instantiations are done
# once per batch. Both change nothing in what is built; every file still
# includes what it uses (a build with FERROW_PCH and FERROW_UNITY off shows
# it). A file that must stay on its own (it clashes with a neighbour, or it
# is so slow to compile that it should run beside the others) sets
# SKIP_UNITY_BUILD_INCLUSION.
option(FERROW_PCH "Precompile the heavy headers once for all targets" ON)
option(FERROW_UNITY "Compile the files of each target in batches" ON)
set(FERROW_UNITY_BATCH_SIZE 8 CACHE STRING "Files in one unity batch")

set(FERROW_LIBRARY_PCH
  <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <tuple>
  <type_traits> <unordered_map> <utility> <variant> <vector>
  "${CMAKE_CURRENT_LIST_DIR}/../engine/base/errors/errors.h"
  "${CMAKE_CURRENT_LIST_DIR}/../engine/base/strfmt/format.h")
set(FERROW_TEST_PCH ${FERROW_LIBRARY_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# The first target of a header list precompiles it; every later target of
# the same list reuses that one. GCC takes a precompiled header only when each
# macro defined for it is defined the same way for its user (a user may
# define more, that the headers never read): the first targets, ferrow_base
# and its tests, have the fewest definitions, and on Linux every target
# compiles with -pthread. A header that does not fit is not taken (the compiler warns,
# -Winvalid-pch) and the file is compiled from the headers themselves: slower,
# never wrong.
function(ferrow_build_speed target)
  if(FERROW_PCH)
    string(SHA1 list_key "${ARGN}")
    get_property(donor GLOBAL PROPERTY FERROW_PCH_${list_key})
    if(donor)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${donor})
    else()
      target_precompile_headers(${target} PRIVATE ${ARGN})
      set_property(GLOBAL PROPERTY FERROW_PCH_${list_key} ${target})
    endif()
  endif()
  if(FERROW_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FERROW_UNITY_BATCH_SIZE})
  endif()
endfunction()

# ferrow_subsystem(<target> DIRS <package folders...> [LINKS <targets...>]
#                  [TEST_LINKS <targets...>] [NO_UNITY <files...>])
#
# One library target per subsystem, made of the sources of the listed package
# folders (each folder on its own, not its sub-folders, since a sub-folder may
# be a package of another subsystem). Tests sit beside the code as *_test.cpp
# and are gathered into one test binary, <target>_test, registered with CTest.
# SHARDS splits the test binary into that many CTest entries, <target>_1 ..
# <target>_N, each running its share of the tests (GoogleTest's sharding),
# so that a long binary runs side by side with itself.
# LOCKED <name> <tests> <resource> gives the tests that the GoogleTest
# filter <tests> selects a CTest entry of their own, <target>_<name>, that
# holds the CTest resource lock <resource> while it runs (a fixed port of
# the program that such a test makes it bind, say); the other entries
# leave them out. A test's shard moves as tests are added; its entry does
# not.
# NO_UNITY names files (relative to the engine folder) that are compiled on
# their own, outside the unity batches. EXCLUDE is a pattern of source paths
# that belong to a target of their own.
function(ferrow_subsystem target)
  cmake_parse_arguments(ARG "" "EXCLUDE;SHARDS" "DIRS;LINKS;TEST_LINKS;NO_UNITY;LOCKED" ${ARGN})
  set(locked_env "")
  if(ARG_LOCKED)
    list(LENGTH ARG_LOCKED locked_length)
    if(NOT locked_length EQUAL 3)
      message(FATAL_ERROR "ferrow_subsystem(${target}): LOCKED takes a name, a test filter and a resource")
    endif()
    list(GET ARG_LOCKED 0 locked_name)
    list(GET ARG_LOCKED 1 locked_tests)
    list(GET ARG_LOCKED 2 locked_resource)
    set(locked_env ";GTEST_FILTER=-${locked_tests}")
  endif()
  foreach(f IN LISTS ARG_NO_UNITY)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(ARG_EXCLUDE AND f MATCHES "${ARG_EXCLUDE}")
        continue()
      endif()
      if(f MATCHES "_test\\.cpp$")
        # A test file that is POSIX by nature says so on a line of its own,
        # "// Not on Windows: <why>"; the Windows build leaves it out and
        # says why. One that is Windows by nature starts with the line
        # "// Only on Windows: <why>", and the other builds leave it out.
        if(WIN32)
          file(STRINGS ${f} posix_only REGEX "^// Not on Windows: " LIMIT_COUNT 1)
          if(posix_only)
            string(REPLACE "// Not on Windows: " "" why "${posix_only}")
            file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
            message(STATUS "Skipped on Windows: ${rel}: ${why}")
            continue()
          endif()
          # <windows.h> names functions by macros (DeleteFile is DeleteFileA);
          # a test that includes it is compiled alone, so that the macros
          # reach no other test's names.
          file(STRINGS ${f} includes_windows REGEX "^#include <windows.h>" LIMIT_COUNT 1)
          if(includes_windows)
            set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        else()
          file(STRINGS ${f} windows_only REGEX "^// Only on Windows: " LIMIT_COUNT 1)
          if(windows_only)
            file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${f})
            message(VERBOSE "Only on Windows: ${rel}")
            continue()
          endif()
        endif()
        list(APPEND tests ${f})
      elseif(NOT f MATCHES "_bench\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    ferrow_build_speed(${target} ${FERROW_LIBRARY_PCH})
    target_include_directories(${target} PUBLIC ${FERROW_ENGINE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  else()
    # A subsystem whose packages hold only headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${FERROW_ENGINE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
  if(FERROW_TESTS AND tests)
    add_executable(${target}_test ${tests})
    ferrow_build_speed(${target}_test ${FERROW_TEST_PCH})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_LINKS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests never touch the user's own folders: the home folder is a scratch
    # folder of the build, and the other configuration places are unset.
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home)
    set(test_env "FERROW_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};TZ=UTC;HOME=${CMAKE_BINARY_DIR}/test-home")
    if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
      math(EXPR last "${ARG_SHARDS} - 1")
      set(names)
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        add_test(NAME ${target}_${n} COMMAND ${target}_test)
        set_tests_properties(${target}_${n} PROPERTIES
          ENVIRONMENT "${test_env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}${locked_env}")
        list(APPEND names ${target}_${n})
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target}_test)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${test_env}${locked_env}")
      set(names ${target})
    endif()
    if(ARG_LOCKED)
      add_test(NAME ${target}_${locked_name} COMMAND ${target}_test)
      set_tests_properties(${target}_${locked_name} PROPERTIES
        ENVIRONMENT "${test_env};GTEST_FILTER=${locked_tests}" RESOURCE_LOCK ${locked_resource})
      list(APPEND names ${target}_${locked_name})
    endif()
    set_tests_properties(${names} PROPERTIES
      ENVIRONMENT_MODIFICATION "APPDATA=unset:;XDG_CONFIG_HOME=unset:;XDG_CACHE_HOME=unset:;FERROW_CONFIG=unset:;USERPROFILE=unset:"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
