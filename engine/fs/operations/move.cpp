/*
 * Moves and deletes single objects, and drains a queue of objects to delete with several threads.
 * A move is tried server-side first and falls back to a copy followed by a delete of the source; a
 * rename that changes only case or Unicode form takes two moves through a temporary name. Deletes
 * charge the limits of the context's stats before touching an object, and with a backup remote
 * they turn into moves. Moves and deletes thus call each other: a move deletes the destination it
 * replaces, without a backup remote, which ends the recursion.
 */
#include "fs/operations/move.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"
#include "fs/operations/operations.h"
#include "lib/random/random.h"
#include "lib/transform/transform.h"

namespace ferrow::fs::operations {

namespace {


// Runs fn when the scope ends.
template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  // Destructors are noexcept by default, so fn must not throw: an exception would end the program.
  ~OnExit() { fn_(); }
  // Copying is deleted because a second copy would run fn a second time.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

// The root of f joined with name, as the case-only rename test compares.
std::string Joined(const Fs& f, std::string_view name) { return path::Join({f.Root(), name}); }

}  // namespace

// Either feature is enough, since a server-side copy followed by a delete also gives a move.
bool CanServerSideMove(const Fs& f) {
  const Features* feat = f.Features();
  return static_cast<bool>(feat->Move) || static_cast<bool>(feat->Copy);
}

// With the suffix ".bak", "sub/photo.jpg" becomes "sub/photo.jpg.bak", or "sub/photo.bak.jpg" when
// the extension is kept. An empty suffix gives the name back unchanged.
std::string SuffixName(const Context& ctx, std::string_view remote) {
  auto ci = GetConfig(ctx);
  if (ci->Suffix.empty()) return std::string(remote);
  if (ci->SuffixKeepExtension) return lib::transform::SuffixKeepExtension(remote, ci->Suffix);
  return std::string(remote) + ci->Suffix;
}

bool needsMoveCaseInsensitive(const Fs& fdst, const Fs& fsrc, std::string_view dstFileName,
                              std::string_view srcFileName, bool cp) {
  // Identical names need no detour, and a copy is never treated as a rename here.
  if (cp || fdst.Name() != fsrc.Name() || dstFileName == srcFileName) return false;
  // The roots take part in the comparison: "f" under root "x" and "F" under root "y" are different
  // files, not a case-only rename.
  const std::string dstPath = Joined(fdst, dstFileName);
  const std::string srcPath = Joined(fsrc, srcFileName);
  // Two normal forms of one name match on any remote; a difference in case matters only where the
  // remote ignores case.
  if (utf8::NFC(dstPath) == utf8::NFC(srcPath)) return true;
  return fdst.Features()->CaseInsensitive && utf8::EqualFold(dstPath, srcPath);
}

// The target is the prefix, so the temporary object lies in the same directory as the final one.
std::string moveTempName(std::string_view target) {
  return std::string(target) + "-ferrow-move-" + lib::random::String(8);
}

// Works in two steps, source to temporary name and temporary name to target. In move mode each
// step goes back through move, but neither is a case-only rename, so the recursion stops there. If
// the second step fails, the object is left under the temporary name.
Result<ObjectPtr> MoveCaseInsensitive(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc,
                                      std::string_view dstFileName, std::string_view srcFileName, bool cp,
                                      const ObjectPtr& srcObj) {
  (void)fsrc;
  auto [logger, _] = GetLogger(ctx);
  auto doMove = [&](const ObjectPtr& from, std::string_view to) {
    return cp ? Copy(ctx, fdst, nullptr, to, from) : MoveTransfer(ctx, fdst, nullptr, to, from);
  };
  // A skip is a success holding a null object; move relies on this to tell it from a failure.
  if (SkipDestructive(ctx, std::string(srcFileName), "rename to " + std::string(dstFileName))) return nullptr;

  const std::string tmpName = moveTempName(dstFileName);
  auto existing = fdst->NewObject(ctx, tmpName);
  if (existing) {
    logger(ctx, TransferError, nullptr, *existing, nullptr);
    return Unexpected(
        errors::New("found an already existing file with a randomly generated name. Try the operation again"));
  }
  // Only a clear "missing" answer shows that the temporary name is free; with another lookup
  // error, going on could overwrite something.
  if (existing.error() != ErrorObjectMissing) {
    logger(ctx, TransferError, nullptr, srcObj, existing.error());
    return Unexpected(errors::New("error while attempting to move file to a temporary location: %w", existing.error()));
  }

  Debugf(srcObj, "moving to %v", tmpName);
  auto tmpObj = doMove(srcObj, tmpName);
  if (!tmpObj) {
    logger(ctx, TransferError, srcObj, nullptr, tmpObj.error());
    return Unexpected(errors::New("error while moving file to temporary location: %w", tmpObj.error()));
  }
  Debugf(srcObj, "moving to %v", dstFileName);
  auto newObj = doMove(*tmpObj, dstFileName);
  const Error err = newObj ? Error() : newObj.error();
  logger(ctx, MissingOnDst, *tmpObj, nullptr, err);
  return newObj;
}

// Picks the working name, handles dry runs, then tries the backend's own move and only afterwards
// the copy. From the creation of tr on, each return passes through finish, so err must be set
// before a failure is returned.
Result<ObjectPtr> move(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dstIn, std::string_view remoteIn,
                       const ObjectPtr& src, bool doTransfer) {
  auto ci = GetConfig(ctx);
  const std::string origRemote(remoteIn);
  std::string remote = lib::transform::Path(ctx, origRemote, false);
  ObjectPtr dst = dstIn;
  // Returns before a transfer exists, so a dry run of an object onto itself counts neither a
  // transfer nor a rename.
  if (ci->DryRun && dst && SameObject(*src, *dst) && src->Remote() == lib::transform::Path(ctx, dst->Remote(), false)) {
    return dst;
  }

  auto stats = accounting::Stats(ctx);
  accounting::TransferPtr tr =
      doTransfer ? stats->NewTransfer(*src, fdst) : stats->NewCheckingTransfer(*src, "moving");
  Error err;
  // Declared after err and tr, so it runs while both still exist and sees the last value of err.
  // An empty err counts a rename, also after a skipped move.
  OnExit finish([&] {
    if (!err) stats->Renames(1);
    tr->Done(ctx, err);
  });

  const std::string action = remote == src->Remote() ? std::string("move") : "move to " + remote;
  if (SkipDestructive(ctx, src, action)) {
    auto in = tr->Account(ctx, nullptr);
    // Books the size as if it had been moved: a skipped move of 5 bytes adds 5 to the byte count.
    in->DryRun(src->Size());
    return dst;
  }

  const Features* feat = fdst->Features();
  const InfoPtr srcFs = src->Fs();
  // The remotes must share a configuration, or at least a backend type with moves across
  // configurations enabled by the backend or the user.
  const bool serverSide =
      feat->Move && srcFs &&
      (SameConfig(*srcFs, *fdst) ||
       (SameRemoteType(*srcFs, *fdst) && (feat->ServerSideAcrossConfigs || ci->ServerSideAcrossConfigs)));
  if (serverSide) {
    // Starts as the backend's move and is swapped for the two-step version when the rename needs
    // it, so the call below is the same for both.
    std::function<Result<ObjectPtr>(const Context&, const ObjectPtr&, std::string_view)> doMove = feat->Move;
    auto caseInsensitive = [&] {
      doMove = [&](const Context& c, const ObjectPtr& o, std::string_view name) {
        // name is the transformed working name already: the moves through
        // the temporary name must not transform it a second time.
        auto [plain, pci] = AddConfig(c);
        pci->NameTransform.clear();
        return MoveCaseInsensitive(plain, fdst, fdst, name, o->Remote(), false, o);
      };
    };
    if (dst) {
      // An existing destination decides the final name, in place of the remote passed in.
      remote = lib::transform::Path(ctx, dst->Remote(), false);
      if (!SameObject(*src, *dst)) {
        // The old destination goes first; if it cannot be deleted, the source has not been touched
        // yet.
        if (Error derr = DeleteFile(ctx, dst)) {
          err = derr;
          return Unexpected(err);  // the given destination stays
        }
      } else if (src->Remote() == remote) {
        return dst;
      } else if (needsMoveCaseInsensitive(*fdst, *fdst, remote, src->Remote(), false)) {
        // Source and destination are one object under two spellings. Deleting the destination here
        // would delete the source, so it is renamed instead.
        caseInsensitive();
      }
    } else if (needsMoveCaseInsensitive(*fdst, *fdst, remote, src->Remote(), false)) {
      caseInsensitive();
    }

    auto in = tr->Account(ctx, nullptr);
    in->ServerSideTransferStart();
    auto moved = doMove(ctx, src, remote);
    if (moved) {
      const ObjectPtr& newDst = *moved;
      if (!newDst) {
        // A skipped case-only rename: nothing changed.
        in->Close();
        return dst;
      }
      if (newDst->String() != src->String()) {
        Infof(src, "Moved (server-side) to: %s", newDst->String());
      } else {
        Infof(src, "Moved (server-side)");
      }
      in->ServerSideMoveEnd(newDst->Size());
      in->Close();
      return newDst;
    }
    // Compared directly, not through the chain of wrapped errors: an incompatible-move error
    // inside another one ends the move instead of starting a copy.
    if (moved.error() == ErrorMoveIncompatible) {
      Debugf(src, "Can't move, switching to copy");
      in->Close();
    } else {
      err = ErrorCountHook(ctx, moved.error());
      Errorf(src, "Couldn't move: %v", err);
      in->Close();
      return Unexpected(err);
    }
  }

  if (remote != origRemote) dst = nullptr;
  // The source is deleted only after the copy has succeeded, so a failure in between leaves two
  // copies rather than none.
  auto copied = Copy(ctx, fdst, dst, origRemote, src);
  if (!copied) {
    err = copied.error();
    Errorf(src, "Not deleting source as copy failed: %v", err);
    return copied;
  }
  err = DeleteFile(ctx, src);
  if (err) return Unexpected(err);
  return copied;
}

Result<ObjectPtr> MoveTransfer(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, std::string_view remote,
                               const ObjectPtr& src) {
  return move(ctx, fdst, dst, remote, src, true);
}

Result<ObjectPtr> Move(const Context& ctx, const FsPtr& fdst, const ObjectPtr& dst, std::string_view remote,
                       const ObjectPtr& src) {
  return move(ctx, fdst, dst, remote, src, false);
}

Error MoveBackupDir(const Context& ctx, const FsPtr& backupDir, const ObjectPtr& dst) {
  const std::string remote = SuffixName(ctx, dst->Remote());
  auto existing = backupDir->NewObject(ctx, remote);
  // An older backup under the same name is passed as the destination, so that Move replaces it. On
  // the server-side path that is a delete of its own and counts against the limits too.
  auto moved = Move(ctx, backupDir, existing ? *existing : nullptr, remote, dst);
  return moved ? Error() : moved.error();
}

Error DeleteFileWithBackupDir(const Context& ctx, const ObjectPtr& dst, const FsPtr& backupDir) {
  auto stats = accounting::Stats(ctx);
  accounting::TransferPtr tr = stats->NewCheckingTransfer(*dst, "deleting");
  Error err;
  OnExit finish([&] { tr->Done(ctx, err); });

  // The limit is charged before the skip test, which is why dry runs use it up as well. A refusal
  // returns before the object is touched.
  err = stats->DeleteFile(ctx, dst->Size());
  if (err) return err;
  const std::string_view action = backupDir ? "move into backup dir" : "delete";
  const std::string_view actioned = backupDir ? "Moved into backup dir" : "Deleted";
  const bool skip = SkipDestructive(ctx, dst, action);
  if (!skip) err = backupDir ? MoveBackupDir(ctx, backupDir, dst) : dst->Remove(ctx);
  if (err) {
    Errorf(dst, "Couldn't %s: %v", action, err);
    err = ErrorCountHook(ctx, err);
  } else if (!skip) {
    Infof(dst, "%s", actioned);
  }
  return err;
}

Error DeleteFile(const Context& ctx, const ObjectPtr& dst) { return DeleteFileWithBackupDir(ctx, dst, nullptr); }

Error DeleteFilesWithBackupDir(const Context& ctx, const ObjectsChanPtr& toBeDeleted, const FsPtr& backupDir) {
  auto ci = GetConfig(ctx);
  // A setting of 0 or less still gives one deleter; with none, nobody would drain the queue.
  const int deleters = std::max(1, ci->Checkers);
  std::atomic<int64_t> errorCount{0};
  std::atomic<int64_t> fatalErrorCount{0};
  std::atomic<int> running{deleters};
  auto [logger, _] = GetLogger(ctx);
  {
    // The threads join when this vector goes out of scope, so both counters are final when they
    // are read below.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(deleters));
    for (int i = 0; i < deleters; ++i) {
      workers.emplace_back([&] {
        for (;;) {
          auto dst = toBeDeleted->Recv(ctx);
          if (!dst) break;
          Error err = DeleteFileWithBackupDir(ctx, *dst, backupDir);
          if (!err) continue;
          errorCount.fetch_add(1);
          logger(ctx, TransferError, nullptr, *dst, err);
          // A fatal error stops only the deleter that met it. With a limit of 2, five objects and
          // eight deleters, three deleters fail once each and the result reports 3; a single
          // deleter reports 1.
          if (fserrors::IsFatalError(err)) {
            Errorf(*dst, "Got fatal error on delete: %s", err);
            fatalErrorCount.fetch_add(1);
            break;
          }
        }
        // The last deleter to stop closes the queue: with nobody left to
        // take objects, a producer must not wait for room.
        if (running.fetch_sub(1) == 1) toBeDeleted->Close();
      });
    }
    Debugf(nullptr, "Waiting for deletions to finish");
  }
  if (errorCount.load() == 0) return nullptr;
  Error err = errors::New("failed to delete %d files", errorCount.load());
  // One fatal failure makes the whole result fatal, even if the other failures were ordinary.
  if (fatalErrorCount.load() > 0) return fserrors::FatalError(err);
  return err;
}

Error DeleteFiles(const Context& ctx, const ObjectsChanPtr& toBeDeleted) {
  return DeleteFilesWithBackupDir(ctx, toBeDeleted, nullptr);
}

}  // namespace ferrow::fs::operations
