# ferrow_embed(<target> <file> <header> <name>)
#
# Holds a file of the source tree (relative to the current source folder)
# inside the program: the generated header <header> (included by the
# target's own files) defines the constant <name>, a std::string_view of the
# file's bytes. Editing the file configures again and rebuilds what
# includes the header.
function(ferrow_embed target file header name)
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  file(WRITE ${out}.new
    "// Generated from ${file}; edit that file instead.\n"
    "#pragma once\n#include <string_view>\n"
    "inline constexpr char ${name}_bytes[] = {\n  ${bytes}'\\0'};\n"
    "inline constexpr std::string_view ${name}{${name}_bytes, ${size}};\n")
  configure_file(${out}.new ${out} COPYONLY)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
