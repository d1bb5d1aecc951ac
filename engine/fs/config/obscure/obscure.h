// Obscured passwords: a password turned into a text that cannot be read at a
// glance in a configuration file or an environment listing, and back.
//
// This is not encryption: anyone with the engine can reveal an obscured
// text. Real protection of stored settings is the encrypted configuration
// file.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace ferrow::fs::config::obscure {

// Obscure gives a fresh random IV followed by the AES-CTR form of the text,
// in unpadded URL-safe base64. The same text gives a new result every time.
Result<std::string> Obscure(std::string_view plain);

// Reveal turns an obscured text back into the plain text. Any text that
// decodes to 16 bytes or more reveals; a foreign one into arbitrary bytes.
Result<std::string> Reveal(std::string_view obscured);

// MustObscure and MustReveal are for callers to which a failure is
// impossible (built-in secrets): a failure ends the program through the
// fatal log call, "Obscure failed: %v" or "Reveal failed: %v".
std::string MustObscure(std::string_view plain);
std::string MustReveal(std::string_view obscured);

}  // namespace ferrow::fs::config::obscure
