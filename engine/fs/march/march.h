// Matching the entries of a source tree with those of a destination tree,
// directory by directory.
//
//   march::March m;
//   m.Ctx = ctx; m.Fsrc = src; m.Fdst = dst; m.Callback = &marcher;
//   Error err = m.Run(ctx);
//
// Both sides of a directory are listed sorted by a match key (the leaf
// name, normalised, then a type mark: "\x01D" or "\x01F"), so one merge
// pass finds every pair. A directory and a file of the same name sort next
// to each other and are handed over as one pair, so that the Marcher can
// replace the one by the other. Up to `checkers` directories are matched at
// once, so a Marcher must be safe for concurrent calls; within one
// directory the calls come one at a time, in key order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/workerpool.h"
#include "fs/dirtree/dirtree.h"
#include "fs/features.h"
#include "fs/list/list.h"
#include "fs/types.h"

namespace ferrow::fs::march {

// Receives the results of a march. Each returns whether to descend into
// the entry (true for directories only).
class Marcher {
 public:
  virtual ~Marcher() = default;
  // A destination entry without a source partner.
  virtual bool DstOnly(const DirEntryPtr& dst) = 0;
  // A pair: the destination entry first. The two may be of different
  // kinds (a file on one side, a directory of that name on the other);
  // descending into such a pair lists only the side that is a directory.
  // A callback that moves the destination directory (to fix the case of
  // its name) puts the moved entry in dst, so that the march lists the
  // directory where it now is.
  virtual bool Match(const Context& ctx, DirEntryPtr& dst, const DirEntryPtr& src) = 0;
  // A source entry without a destination partner.
  virtual bool SrcOnly(const DirEntryPtr& src) = 0;
  // Called before the listing of a directory with a source side begins,
  // on the thread that will make the calls for it: a Marcher whose calls
  // wait for room further on may wait here, so that the march does not
  // list what cannot be handed on yet.
  virtual void DirStart() {}
  // Called once the calls for one directory have been made, on the thread
  // that made them, so that a Marcher that gathers what the calls of a
  // directory give can hand it on at once.
  virtual void DirDone() {}
};

class March {
 public:
  Context Ctx;                          // listings and callbacks; cancelling it stops the march
  FsPtr Fdst;                           // destination remote
  FsPtr Fsrc;                           // source remote
  std::string Dir;                      // where matching starts, relative to both roots
  bool NoTraverse = false;              // look each source file up instead of listing the destination
  bool SrcIncludeAll = false;           // list the source without the filter
  bool DstIncludeAll = false;           // list the destination without the filter
  Marcher* Callback = nullptr;          // receives the results
  bool NoCheckDest = false;             // the destination counts as empty
  bool NoUnicodeNormalization = false;  // keys are not put in normal form C
  // Destination objects handed on whatever the filter says, when listed
  // folder by folder.
  list::IncludeObjectFn DstKeep;

  // Run matches the two trees once. A failed directory fails the run; more
  // than one give "march failed with N error(s): first error: ...". Two
  // different source entries under one match key (names that differ only
  // in Unicode normal form, or in case towards a case-insensitive
  // destination) are counted as an error too: the second is not matched.
  Error Run(const Context& ctx);

  // The parts of a march, for tests.
  using listDirFn = std::function<Error(const Context& ctx, const std::string& dir, const ListRCallback& callback)>;
  struct listDirJob {
    std::string srcRemote;
    std::string dstRemote;
    int srcDepth = 0;
    int dstDepth = 0;
    bool noSrc = false;
    bool noDst = false;
  };
  std::string srcKey(const DirEntryPtr& entry) const { return srcOrDstKey(entry.get(), true); }
  std::string dstKey(const DirEntryPtr& entry) const { return srcOrDstKey(entry.get(), false); }

 private:
  void init(const Context& ctx);
  std::string srcOrDstKey(const DirEntry* entry, bool isSource) const;
  listDirFn makeListDir(const Context& ctx, const FsPtr& f, bool includeAll, bool isSource);
  Result<std::vector<listDirJob>> processJob(const listDirJob& job);
  bool aborting() const { return Ctx.Done(); }
  void recordError(Error err);
  // Whether a destination-only directory stands for a source directory
  // that its marker file excludes.
  Result<bool> excludedOnSource(const listDirJob& job, const DirEntryPtr& dst) const;

  Context runCtx_;  // the configuration and filter of the run
  ::ferrow::sync::WorkerPool* listers_ = nullptr;  // the listing threads, while a run lasts
  int maxDepth_ = -1;
  listDirFn srcListDir_;
  listDirFn dstListDir_;
  std::vector<std::function<std::string(std::string)>> transforms_;
  bool checkSrcMarkers_ = false;
  bool transforming_ = false;  // the run renames what it transfers
  std::mutex errMu_;
  Error firstErr_;
  int errCount_ = 0;
};

}  // namespace ferrow::fs::march
