#include <mutex>

#include "cmd/cmd.h"
#include "cmd/obscure/obscure.h"
#include "cmd/version/version.h"

namespace ferrow::cmd {

void RegisterCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterGlobalFlags();
    obscure::Register();
    version::Register();
  });
}

}  // namespace ferrow::cmd
