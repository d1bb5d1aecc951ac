#include <mutex>

#include "backend/backends.h"
#include "cmd/cmd.h"
#include "cmd/cat/cat.h"
#include "cmd/copy/copy.h"
#include "cmd/copyto/copyto.h"
#include "cmd/lsf/lsf.h"
#include "cmd/obscure/obscure.h"
#include "cmd/sync/sync.h"
#include "cmd/version/version.h"
#include "fs/accounting/rc.h"
#include "fs/config/startup.h"
#include "fs/operations/rc.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/rcserver/rcserver.h"
#include "fs/rc/webgui/webgui.h"
#include "fs/sync/rc.h"
#include "lib/oauthutil/config.h"

namespace ferrow::cmd {

void Init(std::span<const std::string> args) {
  fs::config::Startup(args);
  // Above the configuration subsystem, so installed here rather than in
  // its start-up: the accounting, sync, operation and job calls, the metrics and the OAuth
  // configuration step.
  static std::once_flag once;
  std::call_once(once, [] {
    fs::accounting::RegisterAccountingCalls();
    fs::sync::RegisterSyncCalls();
    fs::operations::RegisterOperationsCalls();
    fs::rc::jobs::RegisterJobCalls();
    fs::rc::webgui::RegisterPluginCalls();
    // Before any HTTP transport is made, so that every one counts.
    fs::rc::rcserver::InstallMetrics();
    lib::oauthutil::InstallConfigOAuth();
  });
  backend::RegisterBackends();
  RegisterCommands();
}

void RegisterCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterGlobalFlags();
    cat::Register();
    copy::Register();
    copyto::Register();
    lsf::Register();
    obscure::Register();
    sync::Register();
    version::Register();
  });
}

}  // namespace ferrow::cmd
