/*
 * Turns an upload into a move on the destination when a destination-only file has the identity of
 * a source-only one. Source files go through a bounded queue to one collector thread; worker
 * threads then file the destination files of matching sizes in a locked map by identity, and each
 * rename takes one candidate out of it. The order of calls is start, collect, stop, build the map,
 * rename: the collected list has no lock and may be read only once the collector is joined.
 */
#include "fs/sync/rename.h"

#include <algorithm>
#include <set>

#include "base/path/path.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/log.h"
#include "fs/operations/move.h"

namespace ferrow::fs::sync {

Result<uint8_t> parseTrackRenamesStrategy(std::string_view strategies) {
  uint8_t out = 0;
  if (strategies.empty()) return out;
  std::size_t start = 0;
  // The <= gives a trailing comma its empty last part: in "hash," start becomes 5, the size, and
  // the empty part is refused. Without such a comma, start ends at size + 1 and the loop stops.
  while (start <= strategies.size()) {
    std::size_t end = strategies.find(',', start);
    if (end == std::string_view::npos) end = strategies.size();
    const std::string_view s = strategies.substr(start, end - start);
    if (s == "hash") {
      out |= trackRenamesStrategyHash;
    } else if (s == "modtime") {
      out |= trackRenamesStrategyModtime;
    } else if (s == "leaf") {
      out |= trackRenamesStrategyLeaf;
    } else if (s != "size") {
      return Unexpected(errors::New("unknown track renames strategy %q", std::string(s)));
    }
    start = end + 1;
  }
  return out;
}

std::string renameID(const Context& ctx, const ObjectPtr& o, uint8_t strategy, hash::Type ht) {
  std::string id = std::to_string(o->Size());
  if (strategy & trackRenamesStrategyHash) {
    auto sum = o->Hash(ctx, ht);
    if (!sum) {
      Debugf(o, "Hash failed: %v", sum.error());
      return "";
    }
    // Without this, two files lacking a hash would share an identity such as "4," and match on
    // size alone.
    if (sum->empty()) return "";
    id += ",";
    id += *sum;
  }
  if (strategy & trackRenamesStrategyLeaf) {
    id += ",";
    id += path::Base(o->Remote());
  }
  return id;
}

void pumpMapToChan(const Context& ctx, const std::map<std::string, ObjectPtr>& files, ObjectsChan& out) {
  for (const auto& [remote, o] : files) {
    if (out.Send(ctx, o)) break;
  }
  out.Close();
}

renameTracker::renameTracker(Options opt, std::mutex& dstFilesMu, std::map<std::string, ObjectPtr>& dstFiles)
    : opt_(std::move(opt)),
      dstFilesMu_(dstFilesMu),
      dstFiles_(dstFiles),
      trackRenamesCh_(static_cast<std::size_t>(std::max(1, opt_.checkers))) {}

// renameCheck_ is declared after collector_ and so destroyed before it; the thread that fills it
// must be joined here, not by the jthread's own destructor.
renameTracker::~renameTracker() { stopTrackRenames(); }

void renameTracker::startTrackRenames() {
  collector_ = std::jthread([this] {
    // Ends when the queue is closed and drained.
    while (auto o = trackRenamesCh_.Recv()) renameCheck_.push_back(std::move(*o));
  });
}

bool renameTracker::collect(const ObjectPtr& src) { return !trackRenamesCh_.Send(opt_.ctx, src); }

void renameTracker::stopTrackRenames() {
  trackRenamesCh_.Close();
  if (collector_.joinable()) collector_.join();
}

// The pump walks dstFiles_ without taking dstFilesMu_, while tryRename erases from it, so this
// must return before the first rename starts.
void renameTracker::makeRenameMap() {
  Infof(opt_.fdst, "Making map for --track-renames");
  std::set<int64_t> sizes;
  for (const auto& o : renameCheck_) sizes.insert(o->Size());

  const int workers = std::max(1, opt_.checkers);
  ObjectsChan queue(static_cast<std::size_t>(workers));
  {
    // Leaving the block destroys the threads' vector, which joins them. The map is then complete,
    // and queue and sizes, which the threads use by reference, are still alive.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([this, &queue] { pumpMapToChan(opt_.ctx, dstFiles_, queue); });
    auto stats = accounting::Stats(opt_.ctx);
    for (int i = 0; i < workers; ++i) {
      tasks.emplace_back([this, &queue, &sizes, stats] {
        for (;;) {
          auto o = queue.Recv(opt_.ctx);
          if (!o) break;
          // Hashing may read the whole file: only sizes that can match.
          if (!sizes.contains((*o)->Size())) continue;
          auto tr = stats->NewCheckingTransfer(**o, "renaming");
          const std::string id = renameID(opt_.ctx, *o, opt_.strategy, opt_.commonHash);
          if (!id.empty()) pushRenameMap(id, *o);
          tr->Done(opt_.ctx, nullptr);
        }
      });
    }
  }
  Infof(opt_.fdst, "Finished making map for --track-renames");
}

void renameTracker::pushRenameMap(const std::string& id, const ObjectPtr& o) {
  std::lock_guard lock(renameMapMu_);
  renameMap_[id].push_back(o);
}

ObjectPtr renameTracker::popRenameMap(const std::string& id, const Object& src) {
  // One lock over the whole choice: two renamers never take one candidate.
  std::lock_guard lock(renameMapMu_);
  auto it = renameMap_.find(id);
  if (it == renameMap_.end() || it->second.empty()) return nullptr;
  std::vector<ObjectPtr>& list = it->second;
  auto pick = list.begin();
  if (opt_.strategy & trackRenamesStrategyModtime) {
    const time::Time srcTime = src.ModTime(opt_.ctx);
    pick = std::find_if(list.begin(), list.end(), [&](const ObjectPtr& o) {
      const time::Duration dt = o->ModTime(opt_.ctx).Sub(srcTime);
      return dt < opt_.modifyWindow && dt > -opt_.modifyWindow;
    });
    if (pick == list.end()) return nullptr;
  }
  ObjectPtr out = *pick;
  list.erase(pick);
  if (list.empty()) renameMap_.erase(it);
  return out;
}

bool renameTracker::tryRename(const ObjectPtr& src) {
  const std::string id = renameID(opt_.ctx, src, opt_.strategy, opt_.commonHash);
  if (id.empty()) return false;
  ObjectPtr dst = popRenameMap(id, *src);
  if (!dst) return false;
  ObjectPtr existing;
  if (auto o = opt_.fdst->NewObject(opt_.ctx, src->Remote())) existing = *o;
  auto moved = operations::Move(opt_.ctx, opt_.fdst, existing, src->Remote(), dst);
  if (!moved) {
    Debugf(src, "Failed to rename to %q: %v", dst->Remote(), moved.error());
    // The candidate is out of the rename map by now, so no other source file is offered it, but it
    // stays in dstFiles_.
    return false;
  }
  {
    std::lock_guard lock(dstFilesMu_);
    dstFiles_.erase(dst->Remote());
  }
  Infof(src, "Renamed from %q", dst->Remote());
  return true;
}

}  // namespace ferrow::fs::sync
