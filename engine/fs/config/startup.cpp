#include "fs/config/startup.h"

#include <mutex>

#include "base/environ/environ.h"
#include "fs/config_info.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/log/handler.h"
#include "fs/log/options.h"
#include "fs/main_options.h"

namespace ferrow::fs::config {

void Startup(std::span<const std::string> args) {
  static std::once_flag once;
  std::call_once(once, [args] {
    environ::Init();
    hash::RegisterBuiltins();
    log::InstallDefaultHandler(LogLevelToSlog(InitialLogLevel(args)));
    RegisterMainOptions(args);
    log::RegisterLogOptions();
    LogReloadHook = log::LogReload;
  });
}

}  // namespace ferrow::fs::config
