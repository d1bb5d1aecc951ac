#include "fs/march/march.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "base/errors/new.h"
#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "base/sync/channel.h"
#include "base/sync/jobqueue.h"
#include "base/sync/waitgroup.h"
#include "base/sync/workerpool.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/filter/filter.h"
#include "fs/filter/fs_filter.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/walk/walk.h"
#include "lib/transform/transform.h"

namespace ferrow::fs::march {

namespace {

// Batches of entries a listing may have handed on before the merge takes
// them: a whole folder is usually one batch, so a folder is one hand-off.
constexpr std::size_t kQueuedBatches = 4;

// The leaf name of a remote as the match key and the look-ups use it.
std::string leafName(std::string remote) {
  if (remote.empty()) return ".";
  if (remote.find_first_not_of('/') == std::string::npos) return "/";
  while (remote.ends_with('/')) remote.pop_back();
  const auto slash = remote.rfind('/');
  return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

bool isDir(const DirEntryPtr& entry) { return entry->IsDirectory(); }

// Two match keys of one name whose type marks differ: a file and a
// directory of the same name.
bool sameNameOtherKind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && a.size() >= 2 && a.back() != b.back() &&
         a.substr(0, a.size() - 1) == b.substr(0, b.size() - 1);
}

// One side of a directory being matched: its entries in key order, in
// batches, and how its listing ended, set before the queue is closed.
struct Side {
  sync::Channel<DirEntries> queue{kQueuedBatches};
  Error err;
};

// Reads a side one entry at a time.
class Cursor {
 public:
  explicit Cursor(Side& side) : side_(side) {}
  // The next entry; ErrClosed once the side has ended.
  Result<DirEntryPtr> Next(const Context& ctx) {
    while (at_ == batch_.size()) {
      auto r = side_.queue.Recv(ctx);
      if (!r) return Unexpected(r.error());
      batch_ = std::move(*r);
      at_ = 0;
    }
    return std::move(batch_[at_++]);
  }

 private:
  Side& side_;
  DirEntries batch_;
  std::size_t at_ = 0;
};

Error sendOne(const Context& ctx, Side& side, DirEntryPtr entry) {
  DirEntries one;
  one.push_back(std::move(entry));
  return side.queue.Send(ctx, std::move(one));
}

// Lists dir into side's queue on a worker of the pool; done is told when
// the listing has ended and the queue is closed.
void listInto(sync::WorkerPool& pool, sync::WaitGroup& done, const Context& ctx, const March::listDirFn& listDir,
              std::string dir, Side& side) {
  done.Add(1);
  pool.Go([&listDir, &side, &done, ctx, dir = std::move(dir)] {
    side.err = listDir(ctx, dir, [&](DirEntries entries) -> Error {
      if (entries.empty()) return nullptr;
      return side.queue.Send(ctx, std::move(entries));
    });
    side.queue.Close();
    done.Done();
  });
}

}  // namespace

void March::init(const Context& ctx) {
  runCtx_ = ctx;
  transforming_ = lib::transform::Transforming(ctx);
  srcListDir_ = makeListDir(ctx, Fsrc, SrcIncludeAll, true);
  if (!NoTraverse) dstListDir_ = makeListDir(ctx, Fdst, DstIncludeAll, false);
  if (!NoUnicodeNormalization) transforms_.push_back([](std::string s) { return utf8::NFC(s); });
  if (Fdst->Features()->CaseInsensitive || GetConfig(ctx)->IgnoreCaseSync) {
    transforms_.push_back([](std::string s) { return utf8::ToLower(s); });
  }
  // A destination listed through the filter must leave out what a marker
  // file excludes on the source too: the marker is not on the destination.
  checkSrcMarkers_ = !DstIncludeAll && !filter::GetConfig(ctx)->Opt.ExcludeFile.empty();
}

void March::recordError(Error err) {
  std::lock_guard lock(errMu_);
  if (!firstErr_) firstErr_ = std::move(err);
  errCount_++;
}

Result<bool> March::excludedOnSource(const listDirJob& job, const DirEntryPtr& dst) const {
  if (!checkSrcMarkers_ || job.noSrc || !isDir(dst)) return false;
  const std::string name = leafName(dst->Remote());
  const std::string dir = job.srcRemote.empty() ? name : path::Clean(job.srcRemote + "/" + name);
  return filter::GetConfig(runCtx_)->DirContainsExcludeFile(Ctx, filter::ExistsIn(Fsrc), dir);
}

std::string March::srcOrDstKey(const DirEntry* entry, bool isSource) const {
  if (!entry) return "";
  const bool dir = entry->IsDirectory();
  std::string name = leafName(entry->Remote());
  if (isSource && transforming_) name = lib::transform::Path(runCtx_, std::move(name), dir);
  for (const auto& t : transforms_) name = t(std::move(name));
  // The mark sorts before any byte of a name, so that a file and a
  // directory of one name come next to each other.
  name.push_back('\x01');
  name.push_back(dir ? 'D' : 'F');
  return name;
}

March::listDirFn March::makeListDir(const Context& ctx, const FsPtr& f, bool includeAll, bool isSource) {
  auto ci = GetConfig(ctx);
  auto fi = filter::GetConfig(ctx);
  list::KeyFn keyFn = [this, isSource](const DirEntry& entry) {
    return srcOrDstKey(&entry, isSource);
  };
  if (!((ci->UseListR && f->Features()->ListR) || (ci->NoTraverse && fi->HaveFilesFrom()))) {
    // What is kept whatever the filter says must not be left out by the
    // remote's own listing.
    list::IncludeObjectFn keep = isSource ? list::IncludeObjectFn() : DstKeep;
    const bool useFilter = f->Features()->FilterAware && !includeAll && !keep;
    return [f, includeAll, useFilter, keyFn, keep](const Context& c, const std::string& dir, const ListRCallback& cb) {
      return list::DirSortedFn(filter::SetUseFilter(c, useFilter), f, includeAll, dir, cb, keyFn, keep);
    };
  }
  const bool useFilter = f->Features()->FilterAware && !includeAll;
  // Whole-tree mode: the tree is listed once, at the first call, and each
  // directory is handed out once.
  struct Tree {
    std::mutex mu;
    bool built = false;
    Error err;
    dirtree::DirTree tree;
  };
  auto tree = std::make_shared<Tree>();
  const int maxDepth = ci->MaxDepth;
  return [this, f, includeAll, useFilter, keyFn, tree, maxDepth](const Context&, const std::string& dir,
                                                                   const ListRCallback& cb) -> Error {
    std::unique_lock lock(tree->mu);
    if (!tree->built) {
      tree->built = true;
      auto made = walk::NewDirTree(filter::SetUseFilter(Ctx, useFilter), f, Dir, includeAll, maxDepth);
      if (made) {
        tree->tree = std::move(*made);
      } else {
        tree->err = made.error();
      }
    }
    if (tree->err) return tree->err;
    auto entries = tree->tree.Take(dir);
    lock.unlock();
    if (!entries) return ErrorDirectoryMissing;
    std::vector<std::pair<std::string, DirEntryPtr>> keyed;
    for (auto& e : *entries) keyed.emplace_back(keyFn(*e), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    DirEntries sorted;
    for (auto& [k, e] : keyed) sorted.push_back(std::move(e));
    return cb(std::move(sorted));
  };
}

Error March::Run(const Context& ctx) {
  auto ci = GetConfig(ctx);
  auto fi = filter::GetConfig(ctx);
  init(ctx);
  const int depth = ci->MaxDepth < 0 ? INT_MAX : ci->MaxDepth;
  listDirJob first{.srcRemote = Dir,
                   .dstRemote = Dir,
                   .srcDepth = depth - 1,
                   .dstDepth = fi->Opt.DeleteExcluded ? INT_MAX - 1 : depth - 1,
                   .noSrc = false,
                   .noDst = NoCheckDest};
  sync::JobQueue<listDirJob> jobs;
  jobs.Push(std::move(first));
  const int workerCount = std::max(ci->Checkers, 1);
  // Each worker lists at most one side of a folder on a lister at once
  // (the other it lists itself): with as many listers, none waits.
  sync::WorkerPool listers(workerCount);
  listers_ = &listers;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < workerCount; i++) {
      workers.emplace_back([&] {
        while (auto job = jobs.Next(Ctx)) {
          auto next = processJob(*job);
          if (!next) {
            recordError(next.error());
          } else {
            jobs.Push(std::move(*next));
          }
          jobs.Done();
        }
      });
    }
  }
  listers_ = nullptr;
  std::lock_guard lock(errMu_);
  if (errCount_ == 1) return firstErr_;
  if (errCount_ > 1) return errors::New("march failed with %d error(s): first error: %w", errCount_, firstErr_);
  // A run cut short has not matched everything: it must not pass as done.
  if (Ctx.Done()) return Ctx.Err();
  return nullptr;
}

Result<std::vector<March::listDirJob>> March::processJob(const listDirJob& job) {
  if (!job.noSrc) Callback->DirStart();
  auto [jctx, cancel] = context::WithCancel(Ctx);
  Side src, dst, src2;
  Side* mergeSrc = &src;
  std::mutex lookupMu;
  Error lookupErr;
  sync::WaitGroup listed;
  std::vector<std::jthread> tasks;
  // Whatever is still listing or looking up has nobody to hand entries to
  // once the merge has ended; it is waited for before the sides go.
  struct joinAll {
    CancelFunc& cancel;
    sync::WaitGroup& listed;
    std::vector<std::jthread>& tasks;
    bool joined = false;
    void operator()() {
      if (joined) return;
      joined = true;
      cancel();
      tasks.clear();  // joins
      listed.Wait();
    }
    ~joinAll() { (*this)(); }
  } join{cancel, listed, tasks};

  // The source of a folder is listed here, on the thread that merges it,
  // and merged batch by batch as the listing hands them over; only the
  // destination is listed on a lister, at the same time. Looking entries
  // up one by one needs the source as a queue, so it is listed on a lister.
  const bool srcHere = !job.noSrc && (!NoTraverse || NoCheckDest);
  if (job.noSrc) {
    src.queue.Close();
  } else if (!srcHere) {
    listInto(*listers_, listed, jctx, srcListDir_, job.srcRemote, src);
  }
  const bool dstListed = !NoTraverse && !job.noDst;
  if (dstListed) listInto(*listers_, listed, jctx, dstListDir_, job.dstRemote, dst);
  if (!NoTraverse || NoCheckDest) {
    if (!dstListed) dst.queue.Close();
  } else {
    // Each source entry is looked up by name on the destination, checkers
    // at a time, and handed on with what was found, in source order.
    struct Lookup {
      DirEntryPtr src;
      std::shared_ptr<sync::Channel<Result<ObjectPtr>>> found;
    };
    auto requests = std::make_shared<sync::Channel<Lookup>>(std::max(GetConfig(runCtx_)->Checkers, 1));
    auto order = std::make_shared<sync::Channel<Lookup>>(std::max(GetConfig(runCtx_)->Checkers, 1));
    mergeSrc = &src2;
    auto srcEnded = std::make_shared<bool>(false);  // set before order is closed
    tasks.emplace_back([&, requests, order, srcEnded, c = jctx] {
      Cursor srcEntries(src);
      for (;;) {
        auto entry = srcEntries.Next(c);
        if (!entry) {
          *srcEnded = Is(entry.error(), sync::ErrClosed);
          break;
        }
        Lookup l{std::move(*entry), std::make_shared<sync::Channel<Result<ObjectPtr>>>(1)};
        if (requests->Send(c, l) || order->Send(c, l)) break;
      }
      requests->Close();
      order->Close();
    });
    for (int i = 0; i < std::max(GetConfig(runCtx_)->Checkers, 1); i++) {
      tasks.emplace_back([&, requests, c = jctx] {
        while (auto l = requests->Recv(c)) {
          if (isDir(l->src)) {
            (void)l->found->Send(c, Result<ObjectPtr>(ObjectPtr()));
            continue;
          }
          const std::string name = leafName(l->src->Remote());
          const std::string remote = job.dstRemote.empty() ? name : path::Clean(job.dstRemote + "/" + name);
          (void)l->found->Send(c, Fdst->NewObject(c, remote));
        }
      });
    }
    tasks.emplace_back([&, order, srcEnded, c = jctx] {
      bool drained = false;
      for (;;) {
        auto l = order->Recv(c);
        if (!l) {
          drained = Is(l.error(), sync::ErrClosed);
          break;
        }
        auto found = l->found->Recv(c);
        if (!found) break;
        ObjectPtr partner;
        if (*found) {
          partner = std::move(**found);
        } else if (!Is(found->error(), ErrorObjectMissing)) {
          // Not knowing whether a partner exists is no "no partner": the
          // entry is left alone and its directory fails.
          Error counted = ErrorCountHook(Ctx, found->error());
          Errorf(l->src, "error reading destination: %v", counted);
          std::lock_guard lock(lookupMu);
          if (!lookupErr) lookupErr = counted;
          continue;
        }
        if (sendOne(c, src2, l->src) || sendOne(c, dst, DirEntryPtr(std::move(partner)))) break;
      }
      // The source's outcome is known once the distributor saw it end.
      if (drained && *srcEnded) src2.err = src.err;
      src2.queue.Close();
      dst.queue.Close();
    });
  }

  std::vector<listDirJob> next;
  auto srcOnly = [&](const DirEntryPtr& s) {
    if (Callback->SrcOnly(s) && job.srcDepth > 0) {
      next.push_back({s->Remote(), s->Remote(), job.srcDepth - 1, 0, false, true});
    }
  };
  auto dstOnly = [&](const DirEntryPtr& d) {
    auto excluded = excludedOnSource(job, d);
    if (!excluded) {
      // Not knowing whether the source left it out, it is left alone.
      Error counted = ErrorCountHook(Ctx, excluded.error());
      Errorf(d, "error reading source directory: %v", counted);
      recordError(counted);
      return;
    }
    if (*excluded) {
      Debugf(d, "Excluded");
      return;
    }
    if (Callback->DstOnly(d) && job.dstDepth > 0) {
      next.push_back({d->Remote(), d->Remote(), 0, job.dstDepth - 1, true, false});
    }
  };
  // The callback may move the destination: d is then where it is now.
  auto match = [&](DirEntryPtr& d, const DirEntryPtr& s) {
    if (Callback->Match(Ctx, d, s) && job.srcDepth > 0 && job.dstDepth > 0) {
      // A file paired with a directory has nothing below it to list.
      next.push_back({s->Remote(), d->Remote(), job.srcDepth - 1, job.dstDepth - 1, !isDir(s), !isDir(d)});
    }
  };

  // The merge. A source listing that failed ends it at once: the entries it
  // did not deliver would otherwise pass for missing on the source. It can
  // stop for more source entries (when the source is listed here) and go
  // on where it stopped; step() says whether it has ended, mergeErr how.
  DirEntryPtr s, d, sPrev, dPrev;
  std::string sk, dk, spk, dpk;
  bool sClosed = false, dClosed = false;
  Cursor srcEntries(*mergeSrc), dstEntries(dst);
  DirEntries srcBatch;        // what the listing here handed over last
  std::size_t srcAt = 0;      // the next of srcBatch
  bool srcListEnded = false;  // the listing here has ended (its error in src.err)
  bool mergeEnded = false;
  Error mergeErr;
  // Takes the next entry of a queued side and its key, or marks the side
  // closed once it has ended.
  auto pull = [&](Cursor& from, DirEntryPtr& entry, std::string& key, bool& closed, bool isSource) -> Error {
    auto r = from.Next(Ctx);
    if (r) {
      entry = std::move(*r);
      key = srcOrDstKey(entry.get(), isSource);
    } else if (Is(r.error(), sync::ErrClosed)) {
      closed = true;
    } else {
      return r.error();
    }
    return nullptr;
  };
  auto step = [&]() -> bool {
    auto end = [&](Error err) {
      mergeEnded = true;
      mergeErr = std::move(err);
      return true;
    };
    while (!aborting()) {
      if (!s && !sClosed) {
        if (srcHere) {
          if (srcAt < srcBatch.size()) {
            s = std::move(srcBatch[srcAt++]);
            sk = srcKey(s);
          } else if (srcListEnded) {
            sClosed = true;
          } else {
            return false;
          }
        } else if (Error err = pull(srcEntries, s, sk, sClosed, true)) {
          return end(std::move(err));
        }
      }
      if (sClosed && mergeSrc->err) return end(nullptr);
      if (!d && !dClosed) {
        if (Error err = pull(dstEntries, d, dk, dClosed, false)) return end(std::move(err));
      }
      // Nor does a destination listing that failed: what it did not deliver
      // would pass for missing there and be written a second time. A
      // missing folder is only empty.
      if (dClosed && dst.err && !Is(dst.err, ErrorDirectoryMissing)) return end(nullptr);
      if (sClosed && dClosed && !s && !d) return end(nullptr);
      if (s && sPrev) {
        if (sk == spk) {
          if (s->Remote() == sPrev->Remote()) {
            Logf(s, "Duplicate %s found in source - ignoring", DirEntryType(*s));
          } else {
            // Two source entries that one destination name would hold: the
            // second is never backed up, so the run must not pass as done.
            Error counted = ErrorCountHook(
                Ctx, errors::New("Duplicate %s found in source: %+q and %+q have the same name on the destination "
                                 "(they differ only in Unicode normal form or case) - %+q is not transferred",
                                 DirEntryType(*s), sPrev->Remote(), s->Remote(), s->Remote()));
            Errorf(s, "%v", counted);
            recordError(counted);
          }
          sPrev = std::move(s);
          s = nullptr;
          continue;
        }
        if (sk < spk) return end(errors::New("Out of order listing in source"));
      }
      if (d && dPrev) {
        if (dk == dpk) {
          Logf(d, "Duplicate %s found in destination - ignoring", DirEntryType(*d));
          dPrev = std::move(d);
          d = nullptr;
          continue;
        }
        if (dk < dpk) return end(errors::New("Out of order listing in destination"));
      }
      if (s && d) {
        // A key ends in its entry's kind: equal keys are of one kind.
        if (sameNameOtherKind(sk, dk)) {
          match(d, s);
          dPrev = std::move(d), dpk = dk, d = nullptr;
          sPrev = std::move(s), spk = sk, s = nullptr;
        } else if (sk > dk) {
          dstOnly(d);
          dPrev = std::move(d), dpk = dk, d = nullptr;
        } else if (sk < dk) {
          srcOnly(s);
          sPrev = std::move(s), spk = sk, s = nullptr;
        } else {
          match(d, s);
          dPrev = std::move(d), dpk = dk, d = nullptr;
          sPrev = std::move(s), spk = sk, s = nullptr;
        }
      } else if (s) {
        srcOnly(s);
        sPrev = std::move(s), spk = sk, s = nullptr;
      } else if (d) {
        dstOnly(d);
        dPrev = std::move(d), dpk = dk, d = nullptr;
      }
    }
    return end(Ctx.Err());
  };
  if (srcHere) {
    bool stopped = false;  // the merge ended before the listing did
    Error listErr = srcListDir_(jctx, job.srcRemote, [&](DirEntries entries) -> Error {
      srcBatch = std::move(entries);
      srcAt = 0;
      if (!mergeEnded && !step()) return nullptr;
      stopped = true;
      return errors::New("march: matching ended");
    });
    if (!stopped) src.err = std::move(listErr);
    srcBatch.clear();
    srcListEnded = true;
  }
  if (!mergeEnded) step();
  Callback->DirDone();
  join();
  if (mergeErr) return Unexpected(mergeErr);

  if (src.err) {
    if (job.srcRemote.empty()) {
      Errorf(Fsrc, "error reading source root directory: %v", src.err);
    } else {
      Errorf(job.srcRemote, "error reading source directory: %v", src.err);
    }
    return Unexpected(ErrorCountHook(Ctx, src.err));
  }
  if (dst.err && !Is(dst.err, ErrorDirectoryMissing)) {
    if (job.dstRemote.empty()) {
      Errorf(Fdst, "error reading destination root directory: %v", dst.err);
    } else {
      Errorf(job.dstRemote, "error reading destination directory: %v", dst.err);
    }
    return Unexpected(ErrorCountHook(Ctx, dst.err));
  }
  if (lookupErr) return Unexpected(lookupErr);
  return next;
}

}  // namespace ferrow::fs::march
