// Matching the entries of a source tree with those of a destination tree,
// directory by directory.
//
//   march::March m;
//   m.Ctx = ctx; m.Fsrc = src; m.Fdst = dst; m.Callback = &marcher;
//   Error err = m.Run(ctx);
//
// Both sides of a directory are listed sorted by a match key (the leaf
// name, normalised, "D" or "F" appended), so one merge pass finds every
// pair. Up to `checkers` directories are matched at once, so a Marcher
// must be safe for concurrent calls; within one directory the calls come
// one at a time, in key order.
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
  // A pair: the destination entry first.
  virtual bool Match(const Context& ctx, const DirEntryPtr& dst, const DirEntryPtr& src) = 0;
  // A source entry without a destination partner.
  virtual bool SrcOnly(const DirEntryPtr& src) = 0;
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

  // Run matches the two trees once. A failed directory fails the run; more
  // than one give "march failed with N error(s): first error: ...".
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

  Context runCtx_;  // the configuration and filter of the run
  ::ferrow::sync::WorkerPool* listers_ = nullptr;  // the listing threads, while a run lasts
  int maxDepth_ = -1;
  listDirFn srcListDir_;
  listDirFn dstListDir_;
  std::vector<std::function<std::string(std::string)>> transforms_;
};

}  // namespace ferrow::fs::march
