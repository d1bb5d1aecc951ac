/*
 * Loads a shared library by name and finds symbols in it, through the Windows loader or through
 * dlopen and dlsym. OpenLibrary gives the handle that LibrarySymbol needs. Failures carry the
 * system's own text, which is fetched right after the failed call, before another call can replace
 * it.
 */
#include "base/platform/dynlib.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ferrow::platform {

#if defined(_WIN32)

namespace {

std::wstring Wide(const std::string& s) {
  // The first call only measures and the second converts. The length is passed explicitly, so n
  // counts no terminator.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's text of the calling thread's last error.
std::string LastErrorText() {
  // Read before anything else, since the calls below can change the last error.
  DWORD code = ::GetLastError();
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.assign(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), size, nullptr, nullptr);
  }
  if (buf) ::LocalFree(buf);
  // System messages end in a full stop and a line break; "Access is denied.\r\n" becomes "Access
  // is denied", fit to stand inside a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

Result<DynamicLibrary> OpenLibrary(const std::string& name) {
  // Only the system's search for DLLs, never the current folder.
  HMODULE h = ::LoadLibraryExW(Wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h) return Unexpected(errors::New("%s: %s", name, LastErrorText()));
  return DynamicLibrary{reinterpret_cast<void*>(h)};
}

Result<void*> LibrarySymbol(const DynamicLibrary& lib, const std::string& symbol) {
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(lib.handle), symbol.c_str());
  if (!p) return Unexpected(errors::New("%s: %s", symbol, LastErrorText()));
  return reinterpret_cast<void*>(p);
}

#else

Result<DynamicLibrary> OpenLibrary(const std::string& name) {
  // RTLD_NOW resolves undefined functions at once, so a missing one fails here and not at its
  // first call; RTLD_LOCAL keeps the library's symbols from those loaded later.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror's text names the library already.
    const char* why = ::dlerror();
    return Unexpected(errors::New("%s", why ? why : name + ": cannot open shared object file"));
  }
  return DynamicLibrary{h};
}

Result<void*> LibrarySymbol(const DynamicLibrary& lib, const std::string& symbol) {
  ::dlerror();  // clear an earlier error, so a null symbol is told from a missing one
  void* p = ::dlsym(lib.handle, symbol.c_str());
  if (const char* why = ::dlerror()) return Unexpected(errors::New("%s", why));
  // A symbol can exist with a null value; refusing it means that a successful result is never
  // null.
  if (!p) return Unexpected(errors::New("%s: symbol is null", symbol));
  return p;
}

#endif

}  // namespace ferrow::platform
