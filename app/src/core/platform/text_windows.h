// Text conversions and error sentences of the Windows layers. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace pellumar::platform {

// UTF-8 to the system's UTF-16 and back (invalid sequences replaced).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's sentence for an error code (GetLastError, a registry call's
// result or an HRESULT), without its line end; the code in hex when the
// system has none.
std::string systemMessage(unsigned long code);

}  // namespace pellumar::platform
