#include "fs/operations/need_transfer.h"

#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"

namespace ferrow::fs::operations {

bool NeedTransfer(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  const auto ci = GetConfig(ctx);
  auto [logger, found] = GetLogger(ctx);
  (void)found;
  if (dst == nullptr) {
    Debugf(src, "Need to transfer - File not found at Destination");
    logger(ctx, MissingOnDst, src, nullptr, nullptr);
    return true;
  }
  if (ci->IgnoreExisting) {
    Debugf(src, "Destination exists, skipping");
    logger(ctx, Match, src, dst, nullptr);
    return false;
  }
  if (ci->IgnoreTimes) {
    Debugf(src, "Transferring unconditionally as --ignore-times is in use");
    logger(ctx, Differ, src, dst, nullptr);
    return true;
  }
  if (ci->UpdateOlder) {
    const time::Duration dt = dst->ModTime(ctx).Sub(src->ModTime(ctx));
    time::Duration window = GetModifyWindow(ctx, {dst->Fs(), src->Fs()});
    if (window == ModTimeUnsupported) window = time::Second;
    if (dt >= window) {
      Debugf(src, "Destination is newer than source, skipping");
      logger(ctx, Match, src, dst, nullptr);
      return false;
    }
    if (dt <= -window) {
      if (equal(ctx, src, dst,
                equalOpt{.sizeOnly = ci->SizeOnly,
                         .checkSum = ci->CheckSum,
                         .updateModTime = !ci->NoUpdateModTime,
                         .forceModifyTimeMatch = true})) {
        Debugf(src, "Unchanged skipping");
        return false;
      }
      return true;
    }
    if (equal(ctx, src, dst,
              equalOpt{.sizeOnly = !ci->CheckSum, .checkSum = ci->CheckSum, .updateModTime = !ci->NoUpdateModTime})) {
      Debugf(src, "Destination mod time is within %v of source and files identical, skipping", window);
      return false;
    }
    Debugf(src, "Destination mod time is within %v of source but files differ, transferring", window);
    return true;
  }
  if (Equal(ctx, src, dst) && !SameObject(*src, *dst)) {
    Debugf(src, "Unchanged skipping");
    return false;
  }
  return true;
}

Result<bool> CompareOrCopyDest(const Context&, const FsPtr&, const ObjectPtr&, const ObjectPtr&,
                               const std::vector<FsPtr>&, const FsPtr&) {
  return false;
}

}  // namespace ferrow::fs::operations
