# ferrow_build_setting(<name> <default> DOC <text> PATTERN <regex> DESCRIBE <text>
#                      [LENGTH <n>] [TEMPLATE <file.h.in> TARGET <target>])
#
# A fixed value the program is built with (a key, a salt): a CMake cache
# setting with a default, checked against a pattern and a length, written
# into a generated header from the template (relative to the engine folder;
# the header keeps the template's path without ".in") for the target alone.
# Every build that must read data written by another build needs the same
# value. Without LENGTH any length matches; without
# TEMPLATE the setting waits for a later call whose template writes several.
function(ferrow_build_setting name default)
  cmake_parse_arguments(ARG "" "DOC;PATTERN;DESCRIBE;LENGTH;TEMPLATE;TARGET" "" ${ARGN})
  set(${name} "${default}" CACHE STRING "${ARG_DOC}")
  string(LENGTH "${${name}}" length)
  if(NOT "${${name}}" MATCHES "${ARG_PATTERN}" OR (DEFINED ARG_LENGTH AND NOT length EQUAL ARG_LENGTH))
    if(DEFINED ARG_LENGTH)
      message(FATAL_ERROR "${name} must be ${ARG_LENGTH} ${ARG_DESCRIBE}")
    endif()
    message(FATAL_ERROR "${name} must be ${ARG_DESCRIBE}")
  endif()
  if(NOT ARG_TEMPLATE)
    return()
  endif()
  string(REGEX REPLACE "\\.in$" "" header "${ARG_TEMPLATE}")
  configure_file(${ARG_TEMPLATE} ${CMAKE_CURRENT_BINARY_DIR}/generated/${header} @ONLY)
  target_include_directories(${ARG_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
