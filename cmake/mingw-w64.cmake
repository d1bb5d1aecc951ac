# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (the -posix
# compilers: GCC 12 with POSIX threads, the same libstdc++ as the Linux
# build). The libraries come from scripts/windows-deps, each installed into
# a folder of its own under FERROW_WINDOWS_DEPS; only those and MinGW's own
# root are searched, never the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)
set(CMAKE_AR ${mingw_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triple}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${mingw_triple}-objdump CACHE FILEPATH "")

if(NOT FERROW_WINDOWS_DEPS)
  if(DEFINED ENV{FERROW_WINDOWS_DEPS})
    set(FERROW_WINDOWS_DEPS "$ENV{FERROW_WINDOWS_DEPS}")
  else()
    get_filename_component(FERROW_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows/deps" ABSOLUTE)
  endif()
endif()
set(FERROW_WINDOWS_DEPS "${FERROW_WINDOWS_DEPS}" CACHE PATH "Folder of the cross-built libraries")
# try_compile projects get the tool-chain file again: pass the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROW_WINDOWS_DEPS)

file(GLOB ferrow_windows_prefixes LIST_DIRECTORIES true "${FERROW_WINDOWS_DEPS}/*")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${ferrow_windows_prefixes})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first: the program is one file that needs no DLL beyond
# the system's.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib .dll.a)

# pkg-config reads only the cross-built libraries' files.
set(pc_dirs "")
foreach(prefix IN LISTS ferrow_windows_prefixes)
  foreach(sub lib/pkgconfig share/pkgconfig lib64/pkgconfig)
    if(IS_DIRECTORY "${prefix}/${sub}")
      string(APPEND pc_dirs "${prefix}/${sub}:")
    endif()
  endforeach()
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
# Libraries whose .pc files name their private dependencies.
set(PKG_CONFIG_ARGN --static CACHE STRING "")

# Test binaries run under Wine: set by the caller (the Makefile) through
# CMAKE_CROSSCOMPILING_EMULATOR.
