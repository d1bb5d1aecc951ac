#include "backend/backends.h"

#include <mutex>

namespace ferrow::backend {

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    // "local", then "crypt".
  });
}

}  // namespace ferrow::backend
