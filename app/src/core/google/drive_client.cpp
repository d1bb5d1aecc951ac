/*
 * Hands out kGoogleClientId, so callers need not include its own header.
 */
#include "src/core/google/drive_client.h"

#include "src/core/google/google_client_id.h"

namespace pellumar {

std::string_view builtInGoogleClientId() { return kGoogleClientId; }

}  // namespace pellumar
