/*
 * Puts five backends into the registry from one place; the once flag makes repeated calls do
 * nothing, and concurrent callers wait for the first.
 */
#include "backend/backends.h"

#include <mutex>

#include "backend/crypt/crypt.h"
#include "backend/drive/drive.h"
#include "backend/local/local.h"
#include "backend/mega/mega.h"
#include "backend/onedrive/onedrive.h"

namespace ferrow::backend {

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    local::Register();
    mega::Register();
    crypt::Register();
    onedrive::Register();
    drive::Register();
  });
}

}  // namespace ferrow::backend
