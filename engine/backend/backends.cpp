#include "backend/backends.h"

#include <mutex>

#include "backend/local/local.h"

namespace ferrow::backend {

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    local::Register();
    // "crypt" comes next.
  });
}

}  // namespace ferrow::backend
