// Rename tracking: how an untracked destination file may be matched with a
// new source file so that it is renamed instead of uploaded again.
//
// During matching the source-only files are collected; once matching is
// over the destination-only files of a size some collected file has are
// given an identity (size, and by the strategy a hash, the leaf name) in a
// map, and each collected file then tries to take a file of its identity
// from the map and move it into its own place on the destination.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/hash/hash.h"
#include "fs/objects_chan.h"
#include "fs/types.h"

namespace ferrow::fs::sync {

// The ways of telling that two files are the same, as bits.
enum trackRenamesStrategy : uint8_t {
  trackRenamesStrategyHash = 1 << 0,
  trackRenamesStrategyModtime = 1 << 1,
  trackRenamesStrategyLeaf = 1 << 2,
};

// parseTrackRenamesStrategy reads a comma-separated list of "hash",
// "modtime", "leaf" and "size" ("size" is always compared and sets no bit).
Result<uint8_t> parseTrackRenamesStrategy(std::string_view strategies);

// renameID gives the identity of o under the strategy: its size, then the
// hash of kind ht and the leaf name as the strategy asks. Empty when o has
// none (its hash could not be had or is empty).
std::string renameID(const Context& ctx, const ObjectPtr& o, uint8_t strategy, hash::Type ht);

// pumpMapToChan hands every object of files to out, stopping early when
// ctx ends or out is closed, then closes out.
void pumpMapToChan(const Context& ctx, const std::map<std::string, ObjectPtr>& files, ObjectsChan& out);

// The rename tracking of one run. It borrows the run's map of
// destination-only files (and its lock), from which a renamed file is
// removed so that it is not deleted afterwards.
class renameTracker {
 public:
  struct Options {
    Context ctx;  // the run context: every hand-over and remote call
    FsPtr fdst;
    uint8_t strategy = 0;
    hash::Type commonHash;
    time::Duration modifyWindow;
    int checkers = 1;  // capacity of the queues, width of the hashing
  };
  renameTracker(Options opt, std::mutex& dstFilesMu, std::map<std::string, ObjectPtr>& dstFiles);
  ~renameTracker();
  renameTracker(const renameTracker&) = delete;
  renameTracker& operator=(const renameTracker&) = delete;

  // startTrackRenames starts the collector of source-only files.
  void startTrackRenames();
  // collect hands a source-only file to the collector, waiting for room;
  // false when the run context ended first (the file is dropped).
  bool collect(const ObjectPtr& src);
  // stopTrackRenames ends the collection and waits for the collector.
  void stopTrackRenames();
  // The files collected, in arrival order; read after stopTrackRenames.
  const std::vector<ObjectPtr>& renameCheck() const { return renameCheck_; }

  // makeRenameMap gives identities to the destination-only files of a size
  // some collected file has, --checkers at once.
  void makeRenameMap();
  void pushRenameMap(const std::string& id, const ObjectPtr& o);
  // popRenameMap takes a candidate of the identity for src out of the map;
  // none when there is none (or, with the modtime strategy, none within
  // the modify window of src's time).
  ObjectPtr popRenameMap(const std::string& id, const Object& src);
  // tryRename moves a candidate into src's place on the destination; true
  // when it did.
  bool tryRename(const ObjectPtr& src);

 private:
  Options opt_;
  std::mutex& dstFilesMu_;
  std::map<std::string, ObjectPtr>& dstFiles_;
  ObjectsChan trackRenamesCh_;
  std::jthread collector_;
  std::vector<ObjectPtr> renameCheck_;
  std::mutex renameMapMu_;
  std::map<std::string, std::vector<ObjectPtr>> renameMap_;
};

}  // namespace ferrow::fs::sync
