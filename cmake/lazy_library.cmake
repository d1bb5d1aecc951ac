# The libraries of the program's start. A library that only some commands
# need (the HTTP server library, TLS, the crypto library, XML, XXH3) is not
# a dependency of the ferrow program, so that the dynamic loader does not
# load and relocate it at every start: the program links a table of stubs
# instead (see engine/base/platform/lazylib.h), and the first call into the
# library opens it. The small libraries called at every start are linked in
# from their static archives. A target links the stubs when its
# FERROW_LAZY_LINK property is on (the program, but not in a build with the
# undefined-behaviour checks); every other target (tests, benchmarks) links
# the library itself. Only on x86-64 Linux; elsewhere every target links the
# library.
option(FERROW_LAZY_LIBRARIES "Bind the libraries only some commands need at their first use" ON)
if(NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"))
  set(FERROW_LAZY_LIBRARIES OFF)
endif()
set(FERROW_LAZY_STUBS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/lazy_stubs.sh)

# Gives the interface target <name> the compile requirements of <real>.
function(ferrow_compile_requirements name real)
  foreach(p INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(v ${real} ${p})
    if(v)
      set_property(TARGET ${name} PROPERTY ${p} "${v}")
    endif()
  endforeach()
endfunction()

# ferrow_lazy_library(<name> REAL <target> FILE <shared library>
#                     [RUNTIME_NAME <name>] [ALWAYS <targets...>]
#                     [TYPES <sources...>])
#
# Makes the interface target <name>: the compile requirements of REAL, the
# link of REAL or of the stubs of FILE (a path or a generator expression),
# and ALWAYS linked either way (what REAL brings that the program needs
# from the start). The stubs open the library by its soname, or by
# RUNTIME_NAME when given. Stubs stand in for functions only: the type
# records the program needs of the library (of a class it derives from)
# come from the TYPES sources, compiled beside the stubs.
function(ferrow_lazy_library name)
  cmake_parse_arguments(ARG "" "REAL;FILE;RUNTIME_NAME" "ALWAYS;TYPES" ${ARGN})
  add_library(${name} INTERFACE)
  ferrow_compile_requirements(${name} ${ARG_REAL})
  target_link_libraries(${name} INTERFACE ${ARG_ALWAYS})
  if(NOT FERROW_LAZY_LIBRARIES)
    target_link_libraries(${name} INTERFACE ${ARG_REAL})
    return()
  endif()
  set(stubs ${CMAKE_BINARY_DIR}/generated/lazy/${name}.cpp)
  add_custom_command(OUTPUT ${stubs}
    COMMAND bash ${FERROW_LAZY_STUBS_SCRIPT} "${ARG_FILE}" ${name} ${stubs} "${ARG_RUNTIME_NAME}"
    DEPENDS ${FERROW_LAZY_STUBS_SCRIPT} "${ARG_FILE}"
    COMMENT "Stubs of ${name}" VERBATIM)
  add_library(${name}_stubs STATIC ${stubs} ${ARG_TYPES})
  target_link_libraries(${name}_stubs PRIVATE ferrow_base)
  target_link_libraries(${name} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:FERROW_LAZY_LINK>>,${name}_stubs,${ARG_REAL}>")
endfunction()

# ferrow_program_library(<name> REAL <target> ARCHIVE <static library>)
#
# Makes the interface target <name>: REAL for every target, but its static
# ARCHIVE for a target with FERROW_LAZY_LINK on, when the system has one:
# the program then maps no shared library for it at start. For the small
# libraries the program calls at start.
function(ferrow_program_library name)
  cmake_parse_arguments(ARG "" "REAL;ARCHIVE" "" ${ARGN})
  add_library(${name} INTERFACE)
  if(NOT EXISTS "${ARG_ARCHIVE}")
    target_link_libraries(${name} INTERFACE ${ARG_REAL})
    return()
  endif()
  ferrow_compile_requirements(${name} ${ARG_REAL})
  target_link_libraries(${name} INTERFACE "$<IF:$<BOOL:$<TARGET_PROPERTY:FERROW_LAZY_LINK>>,${ARG_ARCHIVE},${ARG_REAL}>")
endfunction()
