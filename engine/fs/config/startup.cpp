/*
 * Performs the engine's one-time set-up in a fixed order. A once flag guards it, so a later call
 * does nothing, even with other arguments. The environment is prepared first and the configuration
 * last, after the options, calls and hooks are in place.
 */
#include "fs/config/startup.h"

#include <mutex>

#include "base/environ/environ.h"
#include "fs/config/config.h"
#include "fs/config/crypt.h"
#include "fs/config/rc.h"
#include "fs/config_info.h"
#include "fs/filter/fs_filter.h"
#include "fs/hash/hash.h"
#include "fs/library_hooks.h"
#include "fs/log.h"
#include "fs/log/handler.h"
#include "fs/log/options.h"
#include "fs/main_options.h"
#include "fs/rc/rc.h"

namespace ferrow::fs::config {

void Startup(std::span<const std::string> args) {
  static std::once_flag once;
  std::call_once(once, [args] {
    environ::Init();
    hash::RegisterBuiltins();
    log::InstallDefaultHandler(LogLevelToSlog(InitialLogLevel(args)));
    RegisterMainOptions(args);
    filter::RegisterFilterOptions();
    log::RegisterLogOptions();
    rc::RegisterRCOptions();
    rc::RegisterBuiltinCalls();
    RegisterConfigCalls();
    LogReloadHook = log::LogReload;
    InstallLibraryHooks();
    // Installed as a callback, so the password settings are read from the context's configuration
    // when they are asked for, not fixed at start-up.
    SetPasswordOptionsSource([](const Context& ctx) {
      ConfigInfoPtr ci = GetConfig(ctx);
      return PasswordOptions{ci->AskPassword, ci->PasswordCommand.Items()};
    });
    Init(args);
  });
}

}  // namespace ferrow::fs::config
