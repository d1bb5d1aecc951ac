// What a small helper program of the tests needs of its process, where the
// systems differ: its standard streams as bytes and its environment.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
extern char** environ;
#endif

namespace pellumar::platform {

// Standard input, output and error carry bytes as they are (Windows' C
// runtime would turn "\n" into "\r\n" and stop reading at a ^Z).
inline void binaryStdio() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// The process's environment as "NAME=value" entries, ending with a null.
inline char** environmentEntries() {
#ifdef _WIN32
  return _environ;
#else
  return environ;
#endif
}

}  // namespace pellumar::platform
