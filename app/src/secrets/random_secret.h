// Random secrets as text: the PKCE verifier, the sign-in state.
#pragma once

#include <cstddef>
#include <string>

namespace pellumar {

// `count` bytes of the cryptographic random source in URL-safe base64
// without "=" (16 bytes give 22 characters, 48 give 64).
std::string randomSecret(size_t count);

}  // namespace pellumar
