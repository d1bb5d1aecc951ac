// Shared libraries loaded at run time: for a library only some commands
// need, so that the others do not pay for loading it at start.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace ferrow::platform {

// An opened shared library; the handle is never closed, so what was
// resolved from it stays valid for the life of the process.
struct DynamicLibrary {
  void* handle = nullptr;
};

// OpenLibrary loads the library of the given run-time name (its soname,
// or on Windows its DLL name), resolving all its symbols now and keeping
// them out of the global namespace. The error names the library and says
// why it could not be loaded.
Result<DynamicLibrary> OpenLibrary(const std::string& name);

// LibrarySymbol gives the address of the named symbol of lib, or an error
// when the library has no such symbol.
Result<void*> LibrarySymbol(const DynamicLibrary& lib, const std::string& symbol);

}  // namespace ferrow::platform
