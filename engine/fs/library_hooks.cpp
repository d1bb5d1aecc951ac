/*
 * Registers callbacks rather than values, so the options are looked up when a library asks, not
 * once at installation.
 */
#include "fs/library_hooks.h"

#include "fs/config_info.h"
#include "lib/pool/pool.h"
#include "lib/transform/transform.h"

namespace ferrow::fs {

void InstallLibraryHooks() {
  lib::pool::SetGlobalOptionsSource([] {
    auto ci = GetConfig();
    return lib::pool::GlobalOptions{ci->MaxBufferMemory.Int64(), ci->UseMmap};
  });
  lib::transform::Hooks hooks;
  // Looks the options up through the caller's context, which the pool source lacks.
  hooks.rules = [](const Context& ctx) { return GetConfig(ctx)->NameTransform; };
  hooks.count_error = [](const Context& ctx, Error err) { return ErrorCountHook(ctx, std::move(err)); };
  lib::transform::SetHooks(std::move(hooks));
}

}  // namespace ferrow::fs
