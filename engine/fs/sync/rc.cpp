/*
 * Exposes the directory sync, copy and move operations as remote-control calls. One handler serves
 * all three paths: registration binds the operation's name into a closure, and the handler reads
 * the two remotes and the flags from the call's parameters, runs the operation and passes its
 * error on as the call's. A successful call answers with an empty parameter set.
 */
#include "fs/sync/rc.h"

#include <string>

#include "fs/rc/cache.h"
#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "fs/sync/sync.h"

namespace ferrow::fs::sync {
namespace {

// A missing flag reads as false; any other failure to read it is returned.
Result<bool> optionalBool(const rc::Params& in, std::string_view key) {
  auto v = in.GetBool(key);
  if (!v && rc::IsErrParamNotFound(v.error())) return false;
  return v;
}

// Any name other than "copy" and "move" ends in Sync, so a name added to the loop in
// RegisterSyncCalls needs its own branch here.
Result<rc::Params> rcSyncCopyMove(const Context& ctx, const rc::Params& in, const std::string& name) {
  auto srcFs = rc::GetFsNamed(ctx, in, "srcFs");
  if (!srcFs) return Unexpected(srcFs.error());
  auto dstFs = rc::GetFsNamed(ctx, in, "dstFs");
  if (!dstFs) return Unexpected(dstFs.error());
  auto createEmptySrcDirs = optionalBool(in, "createEmptySrcDirs");
  if (!createEmptySrcDirs) return Unexpected(createEmptySrcDirs.error());
  Error err;
  if (name == "copy") {
    // The operations take the destination before the source.
    err = CopyDir(ctx, *dstFs, *srcFs, *createEmptySrcDirs);
  } else if (name == "move") {
    auto deleteEmptySrcDirs = optionalBool(in, "deleteEmptySrcDirs");
    if (!deleteEmptySrcDirs) return Unexpected(deleteEmptySrcDirs.error());
    err = MoveDir(ctx, *dstFs, *srcFs, *deleteEmptySrcDirs, *createEmptySrcDirs);
  } else {
    err = Sync(ctx, *dstFs, *srcFs, *createEmptySrcDirs);
  }
  if (err) return Unexpected(err);
  return rc::Params{};
}

}  // namespace

void RegisterSyncCalls() {
  for (const std::string name : {"sync", "copy", "move"}) {
    std::string help =
        "This takes the following parameters:\n\n"
        "- srcFs - a remote name string e.g. \"drive:src\" for the source\n"
        "- dstFs - a remote name string e.g. \"drive:dst\" for the destination\n"
        "- createEmptySrcDirs - create empty src directories on destination if set\n";
    if (name == "move") help += "- deleteEmptySrcDirs - delete empty src directories if set\n";
    help += "\nSee the " + name + " command for more information on the above.\n";
    // The closure is called long after the loop has ended, so it holds its own copy of name.
    rc::Add({.Path = "sync/" + name,
             .Fn = [name](const Context& ctx, const rc::Params& in) { return rcSyncCopyMove(ctx, in, name); },
             .Title = name + " a directory from source remote to destination remote",
             .AuthRequired = true,
             .Help = help});
  }
}

}  // namespace ferrow::fs::sync
