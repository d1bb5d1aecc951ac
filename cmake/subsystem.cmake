# ferrow_subsystem(<target> DIRS <package folders...> [LINKS <targets...>])
#
# One library target per subsystem, made of the sources of the listed package
# folders (each folder on its own, not its sub-folders, since a sub-folder may
# be a package of another subsystem). Tests sit beside the code as *_test.cpp
# and are gathered into one test binary, <target>_test, registered with CTest.
function(ferrow_subsystem target)
  cmake_parse_arguments(ARG "" "" "DIRS;LINKS;TEST_LINKS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(NOT f MATCHES "_bench\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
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
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_LINKS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${target} COMMAND ${target}_test)
    # Tests never touch the user's own folders: the home folder is a scratch
    # folder of the build, and the other configuration places are unset.
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home)
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "FERROW_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};TZ=UTC;HOME=${CMAKE_BINARY_DIR}/test-home"
      ENVIRONMENT_MODIFICATION "APPDATA=unset:;XDG_CONFIG_HOME=unset:;XDG_CACHE_HOME=unset:;FERROW_CONFIG=unset:;USERPROFILE=unset:"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
