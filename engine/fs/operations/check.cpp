/*
 * Compares two trees, or one tree with a file of checksums, and reports each path as matching,
 * differing, missing or failed. The matcher or the listing calls into one checkMarch object, which
 * handles missing files at once and queues comparisons for its worker threads. Counters shared by
 * the callbacks and workers are read for the summary, so Wait has to come before reportResults. In
 * a sum check, entries are blanked as files claim them, and missingSums reports the rest after the
 * listing.
 */
#include "fs/operations/check.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/stdio.h"
#include "base/strfmt/utf8.h"
#include "base/sync/channel.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/march/march.h"
#include "fs/operations/equal.h"
#include "fs/operations/logger.h"
#include "fs/operations/operations.h"
#include "fs/operations/reopen.h"

namespace ferrow::fs::operations {

namespace {

// One check run: the matcher's callback, a pool of --checkers tasks that
// check the pairs, and the counts of the final report.
class checkMarch final : public march::Marcher {
 public:
  // Queue capacity and worker count both follow the Checkers setting but are at least 1, so a
  // setting of 0 still leaves one thread to take jobs. The threads start in the body, when the
  // members they use have been constructed.
  checkMarch(const Context& ctx, CheckOpt opt)
      : ctx_(ctx), opt_(std::move(opt)), jobs_(static_cast<std::size_t>(std::max(1, GetConfig(ctx)->Checkers))) {
    const int n = std::max(1, GetConfig(ctx)->Checkers);
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        while (auto job = jobs_.Recv()) (*job)();
      });
    }
  }
  // Jobs hold this object's address, so the threads must be joined before its members go away.
  ~checkMarch() override { Wait(); }

  // Wait lets the started checks finish.
  void Wait() {
    // Destroying a jthread joins it, and a worker leaves its loop when Recv gives nothing more.
    // Closing must therefore come first, or clear() would wait for threads that still wait for
    // jobs. The destructor repeats both steps after an explicit Wait.
    jobs_.Close();
    workers_.clear();
  }

  bool SrcOnly(const DirEntryPtr& src) override {
    // The cast tells files from directories: a missing file is counted and gives false, a missing
    // directory is not counted and gives true.
    if (auto o = std::dynamic_pointer_cast<Object>(src)) {
      Error err = ErrorCountHook(ctx_, errors::New("file not in %v", opt_.Fdst));
      Errorf(src, "%v", err);
      ++differences_;
      ++dstFilesMissing_;
      report(src, opt_.MissingOnDst, MissingOnDst);
      return false;
    }
    return true;
  }

  bool DstOnly(const DirEntryPtr& dst) override {
    if (auto o = std::dynamic_pointer_cast<Object>(dst)) {
      // In a one-way check, extra files on the destination are neither errors nor differences, and
      // extra directories give false below.
      if (opt_.OneWay) return false;
      Error err = ErrorCountHook(ctx_, errors::New("file not in %v", opt_.Fsrc));
      Errorf(dst, "%v", err);
      ++differences_;
      ++srcFilesMissing_;
      report(dst, opt_.MissingOnSrc, MissingOnSrc);
      return false;
    }
    return !opt_.OneWay;
  }

  // Two files become a queued comparison and two directories give true. A file facing a directory
  // counts as a file missing on the directory's side, and as a difference.
  bool Match(const Context& ctx, DirEntryPtr& dst, const DirEntryPtr& src) override {
    auto srcObj = std::dynamic_pointer_cast<Object>(src);
    auto dstObj = std::dynamic_pointer_cast<Object>(dst);
    if (srcObj) {
      if (!dstObj) {
        Error err = ErrorCountHook(ctx_, errors::New("is file on %v but directory on %v", opt_.Fsrc, opt_.Fdst));
        Errorf(src, "%v", err);
        ++differences_;
        ++dstFilesMissing_;
        report(src, opt_.MissingOnDst, MissingOnDst);
        return false;
      }
      // A skipped pair adds to none of the counts, not even the matches.
      if (SkipDestructive(ctx, src, "check")) return false;
      // The job keeps its own references to both objects because it may run after this call has
      // returned.
      jobs_.Send(ctx_, [this, dstObj, srcObj] { checkIdentical(dstObj, srcObj); });
      return false;
    }
    if (!dstObj) return true;
    Error err = ErrorCountHook(ctx_, errors::New("is file on %v but directory on %v", opt_.Fdst, opt_.Fsrc));
    Errorf(dst, "%v", err);
    ++differences_;
    ++srcFilesMissing_;
    report(dst, opt_.MissingOnSrc, MissingOnSrc);
    return false;
  }

  // The summary lines, and the run's result.
  Error reportResults(Error err) {
    if (dstFilesMissing_ > 0) Logf(opt_.Fdst, "%d files missing", dstFilesMissing_.load());
    if (srcFilesMissing_ > 0) {
      // A sum check has no source remote, so its missing entries are called hashes and logged
      // without a remote.
      const char* entity = opt_.Fsrc ? "files" : "hashes";
      if (opt_.Fsrc) {
        Logf(opt_.Fsrc, "%d %s missing", srcFilesMissing_.load(), entity);
      } else {
        Logf(nullptr, "%d %s missing", srcFilesMissing_.load(), entity);
      }
    }
    Logf(opt_.Fdst, "%d differences found", differences_.load());
    if (int64_t errs = accounting::Stats(ctx_)->GetErrors(); errs > 0) Logf(nullptr, "%d errors while checking", errs);
    if (noHashes_ > 0) Logf(nullptr, "%d hashes could not be checked", noHashes_.load());
    if (matches_ > 0) Logf(nullptr, "%d matching files", matches_.load());
    // An error from the run itself takes precedence over the differences summary.
    if (err) return err;
    if (differences_ > 0) {
      // Each difference was counted already.
      Error summary = fserrors::FsError(errors::New("%d differences found", differences_.load()));
      fserrors::Count(summary);
      return summary;
    }
    return nullptr;
  }

 
  // The checks of one tree against a sum file.
  void setSums(HashSums sums) { sums_ = std::move(sums); }
  // Looks up the sum under the same normalised name that ParseSumFile stored. The file's hash is
  // then asked for here, or computed from its bytes in a worker when download is set.
  void checkSum(const ObjectPtr& o, hash::Type ht, bool download) {
    const std::string key = ApplyTransforms(ctx_, o->Remote());
    std::string sumHash;
    bool found;
    {
      // Look-up and blanking share one lock, so a sum can be claimed once. An empty text marks a
      // claimed name, and names without a sum are recorded too. If "A" and "a" normalise to the
      // same name, the second file finds the empty text and ends as a duplicate in matchSum.
      std::lock_guard lock(ioMu_);
      auto it = sums_.find(key);
      found = it != sums_.end();
      if (found) sumHash = it->second;
      sums_[key] = "";
    }
    // In a one-way check, files that the sum file does not list are ignored.
    if (!found && opt_.OneWay) return;
    // The look-up of one object is a check of its own, ended when this
    // step returns; a download started here is a transfer of its own.
    auto tr = accounting::Stats(ctx_)->NewCheckingTransfer(*o, "hashing");
    // Ends the check on every return below. It is declared after tr and so destroyed first, while
    // the transfer is still held.
    struct EndCheck {
      const Context& ctx;
      accounting::TransferPtr& tr;
      ~EndCheck() { tr->Done(ctx, nullptr); }
    } endCheck{ctx_, tr};
    if (!found) {
      Error err = ErrorCountHook(ctx_, errors::New("sum not found"));
      Errorf(o, "%v", err);
      ++differences_;
      ++srcFilesMissing_;
      report(o, opt_.MissingOnSrc, MissingOnSrc);
      return;
    }
    if (download) {
      // Everything the job needs is copied, since the locals here are gone when it runs.
      jobs_.Send(ctx_, [this, o, ht, sumHash] { downloadSum(o, ht, sumHash); });
      return;
    }
    auto fileHash = o->Hash(ctx_, ht);
    matchSum(o, ht, sumHash, fileHash ? *fileHash : "", fileHash ? Error() : fileHash.error());
  }

  // The download task of a sum-file check: the object's hash computed
  // from its bytes. Its failures are counted once, by matchSum.
  void downloadSum(const ObjectPtr& o, hash::Type ht, const std::string& sumHash) {
    Error err;
    std::string fileHash;
    // A failed open is not reported here but carried to matchSum as err, with the hash left empty.
    if (auto in = Open(ctx_, o); !in) {
      err = in.error();
    } else {
      auto dl = accounting::Stats(ctx_)->NewTransfer(*o, nullptr);
      auto acc = dl->Account(ctx_, std::move(*in));
      acc->WithBuffer();
      auto sums = hash::StreamTypes(*acc, hash::NewHashSet(ht));
      if (!sums) {
        err = sums.error();
      } else {
        fileHash = (*sums)[ht];
      }
      acc->Close();
      dl->Done(ctx_, nullptr);
    }
    matchSum(o, ht, sumHash, fileHash, err);
  }

  // The sum entries no file took: missing on the tree. Gives the first
  // error.
  Error missingSums(const CheckOpt& opt) {
    // Entries still holding a sum belong to no listed file, so this must run after the listing.
    // They raise the missing count but not the differences; the returned first error is what makes
    // the run fail.
    auto fi = filter::GetConfig(ctx_);
    Error first;
    std::lock_guard lock(ioMu_);
    for (const auto& [path, sum] : sums_) {
      // Names left out by the filter were not expected in the listing, so their sums do not count
      // as missing.
      if (sum.empty() || !fi->IncludeRemote(path)) continue;
      Error err = ErrorCountHook(ctx_, errors::New("file not in %v", opt.Fdst));
      Errorf(path, "%v", err);
      ++dstFilesMissing_;
      if (opt_.MissingOnDst) SyncFprintf(opt_.MissingOnDst, "%s\n", path);
      if (opt_.Combined) SyncFprintf(opt_.Combined, "%s %s\n", MissingOnDst.Text(), path);
      if (!first) first = err;
    }
    return first;
  }

 private:
  // The order of the cases matters: an error comes with an empty file hash, and an empty sum means
  // the name was already claimed, so both are settled before the hashes are compared.
  void matchSum(const ObjectPtr& o, hash::Type ht, const std::string& sumHash, const std::string& fileHash,
                Error err) {
    if (err) {
      err = ErrorCountHook(ctx_, err);
      Errorf(o, "Failed to calculate hash: %v", err);
      report(o, opt_.Error, TransferError);
    } else if (sumHash.empty()) {
      err = ErrorCountHook(ctx_, errors::New("duplicate file"));
      Errorf(o, "%v", err);
      report(o, opt_.Error, TransferError);
    } else if (fileHash.empty()) {
      Debugf(nullptr, "%v = %s (sum)", ht, sumHash);
      Debugf(o, "%v - could not check hash (%v)", ht, opt_.Fdst);
      // A remote without a hash for this file does not fail the check: it counts as a match and
      // also among the hashes that could not be checked.
      ++noHashes_;
      ++matches_;
      report(o, opt_.Match, operations::Match);
    } else if (fileHash == sumHash) {
      Debugf(o, "%v = %s OK", ht, sumHash);
      ++matches_;
      report(o, opt_.Match, operations::Match);
    } else {
      err = ErrorCountHook(ctx_, errors::New("files differ"));
      Debugf(nullptr, "%v = %s (sum)", ht, sumHash);
      Debugf(o, "%v = %s (%v)", ht, fileHash, opt_.Fdst);
      Errorf(o, "%v", err);
      ++differences_;
      report(o, opt_.Differ, Differ);
    }
  }

  // Writes to two independent outputs, either of which may be null: the list for this kind of
  // result gets the bare path, the combined one gets the sigil, a space and the path.
  void report(const DirEntryPtr& entry, io::Writer* out, Sigil sigil) {
    if (out) SyncFprintf(out, "%s\n", entry->Remote());
    if (opt_.Combined) SyncFprintf(opt_.Combined, "%s %s\n", sigil.Text(), entry->Remote());
  }

  void checkIdentical(const ObjectPtr& dst, const ObjectPtr& src) {
    auto tr = accounting::Stats(ctx_)->NewCheckingTransfer(*src, "checking");
    CheckResult r;
    // Different sizes settle the result without reading hashes or bytes. With SizeOnly, equal
    // sizes are enough, and the untouched default result counts as a match.
    if (sizeDiffers(ctx_, *src, *dst)) {
      Errorf(src, "sizes differ");
      r.differ = true;
    } else if (!GetConfig(ctx_)->SizeOnly) {
      r = opt_.Check(ctx_, dst, src);
    }
    // The check ends with the comparison's error, counted once for both.
    if (r.err) r.err = ErrorCountHook(ctx_, r.err);
    tr->Done(ctx_, r.err);
    // Errors are tested first because the check functions also set differ when they fail; such a
    // pair goes to the error list and not into the differences.
    if (r.err) {
      Errorf(src, "%v", r.err);
      report(src, opt_.Error, TransferError);
    } else if (r.differ) {
      ++differences_;
      ErrorCountHook(ctx_, errors::New("files differ"));
      report(src, opt_.Differ, Differ);
    } else {
      ++matches_;
      report(src, opt_.Match, operations::Match);
      if (r.noHash) {
        ++noHashes_;
        Debugf(dst, "OK - could not check hash");
      } else {
        Debugf(dst, "OK");
      }
    }
  }

  Context ctx_;
  CheckOpt opt_;
  // Atomic because the matcher's callbacks and the workers raise them at the same time.
  std::atomic<int32_t> differences_{0}, noHashes_{0}, srcFilesMissing_{0}, dstFilesMissing_{0}, matches_{0};
  std::mutex ioMu_;  // guards sums_
  HashSums sums_;
  ferrow::sync::Channel<std::function<void()>> jobs_;
  // Declared after jobs_ so that the threads are destroyed before the queue they read from.
  std::vector<std::jthread> workers_;
};

// The check function of Check: the stored hashes.
CheckResult checkHashesFn(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  HashCheck hc = CheckHashes(ctx, src, dst);
  // The fields are differ, noHash and err, in that order.
  if (hc.err) return {true, false, hc.err};
  // No hash kind to compare by gives a match with noHash set, not a difference.
  if (hc.ht == hash::None) return {false, true, nullptr};
  if (!hc.equal) {
    Errorf(src, "%v differ", hc.ht);
    return {true, false, nullptr};
  }
  return {};
}

// The check function of CheckDownload: the bytes.
CheckResult checkDownloadFn(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  auto [differ, err] = CheckIdenticalDownload(ctx, dst, src);
  // The new message wraps the cause with %w, so the original error stays reachable.
  if (err) return {true, true, errors::New("failed to download: %w", err)};
  return {differ, false, nullptr};
}

}  // namespace

Error CheckFn(const Context& ctx, const CheckOpt& opt) {
  // Check and CheckDownload fill this in; a direct caller has to supply its own function.
  if (!opt.Check) return errors::New("internal error: nil check function");
  auto ci = GetConfig(ctx);
  // Declared before the matcher, which keeps a plain pointer to it, and so outlives it.
  checkMarch c(ctx, opt);
  march::March m;
  m.Ctx = ctx;
  m.Fdst = opt.Fdst;
  m.Fsrc = opt.Fsrc;
  m.Callback = &c;
  m.NoTraverse = ci->NoTraverse;
  m.NoUnicodeNormalization = ci->NoUnicodeNormalization;
  Debugf(opt.Fdst, "Waiting for checks to finish");
  Error err = m.Run(ctx);
  // Comparisons may still be running when the matcher returns, and the report needs their final
  // counts.
  c.Wait();
  return c.reportResults(err);
}

Error Check(const Context& ctx, const CheckOpt& opt) {
  // Works on a copy, so the caller's options keep their own check function.
  CheckOpt o = opt;
  o.Check = checkHashesFn;
  return CheckFn(ctx, o);
}

Error CheckDownload(const Context& ctx, const CheckOpt& opt) {
  // As in Check, a copy takes the function, here the one that compares bytes.
  CheckOpt o = opt;
  o.Check = checkDownloadFn;
  return CheckFn(ctx, o);
}

// Gives whether the streams differ, and the read error if there was one; an error is paired with
// true. Two equal streams of 100 KiB pass a first round of 64 KiB each and a second of 36 KiB,
// where both report their end.
std::pair<bool, ferrow::Error> CheckEqualReaders(io::Reader& a, io::Reader& b) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<char> bufA(kBlock), bufB(kBlock);
  for (;;) {
    // ReadFull fills the block unless the stream ends, so two readers that deliver pieces of
    // different sizes still line up block by block.
    io::IOResult ra = io::ReadFull(a, bufA);
    io::IOResult rb = io::ReadFull(b, bufB);
    // Both end marks are normal here: ErrEOF when nothing was read, ErrUnexpectedEOF for a partly
    // filled last block.
    auto failed = [](const Error& e) { return e && e != io::ErrEOF && e != io::ErrUnexpectedEOF; };
    if (failed(ra.err)) return {true, ra.err};
    if (failed(rb.err)) return {true, rb.err};
    // The lengths are compared first, so std::equal looks only at bytes that were read in this
    // round.
    if (ra.n != rb.n || !std::equal(bufA.begin(), bufA.begin() + static_cast<std::ptrdiff_t>(ra.n), bufB.begin())) {
      return {true, nullptr};
    }
    if (ra.err && rb.err) return {false, nullptr};  // both at their end
  }
}

std::pair<bool, ferrow::Error> CheckIdenticalDownload(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  bool differ = false;
  Error err = Retry(ctx, src, GetConfig(ctx)->LowLevelRetries, [&]() -> Error {
    // Set again on each attempt, so an attempt that fails to open a file reports a difference and
    // not the result of an earlier one.
    differ = true;
    auto stats = accounting::Stats(ctx);
    auto in1 = Open(ctx, dst);
    if (!in1) return errors::New("failed to open %q: %w", dst->Remote(), in1.error());
    auto tr1 = stats->NewTransfer(*dst, nullptr);
    auto acc1 = tr1->Account(ctx, std::move(*in1));
    acc1->WithBuffer();
    auto in2 = Open(ctx, src);
    if (!in2) {
      // The first transfer has already started and must be ended on this early return too.
      tr1->Done(ctx, nullptr);
      return errors::New("failed to open %q: %w", src->Remote(), in2.error());
    }
    auto tr2 = stats->NewTransfer(*src, nullptr);
    auto acc2 = tr2->Account(ctx, std::move(*in2));
    acc2->WithBuffer();
    auto [d, cerr] = CheckEqualReaders(*acc1, *acc2);
    differ = d;
    acc1->Close();
    acc2->Close();
    // The caller reports the comparison's errors, not the transfers.
    tr2->Done(ctx, nullptr);
    tr1->Done(ctx, nullptr);
    return cerr;
  });
  return {differ, err};
}

}  // namespace ferrow::fs::operations

namespace ferrow::fs::operations {

std::string ToNormal(std::string_view s, bool normUnicode, bool normCase) {
  std::string out = normUnicode ? utf8::NFC(s) : std::string(s);
  return normCase ? utf8::ToLower(out) : out;
}

// Sum file lines and listed names both pass through here; changing one side alone would stop the
// names from meeting in the map.
std::string ApplyTransforms(const Context& ctx, std::string_view s) {
  auto ci = GetConfig(ctx);
  return ToNormal(s, !ci->NoUnicodeNormalization, ci->IgnoreCaseSync);
}

Result<HashSums> ParseSumFile(const Context& ctx, const ObjectPtr& sumFile) {
  auto in = Open(ctx, sumFile);
  if (!in) return Unexpected(in.error());
  // A hash without spaces, one space, then a space or an asterisk, and the rest as the path. "abc
  // dir/a b" gives "abc" and "dir/a b", so paths may contain spaces.
  static const re2::RE2 pattern("^([^ ]+) [ *](.+)$");
  HashSums sums;
  int warns = 0;
  auto warn = [&](const std::string& text) {
    // Three warnings are logged and the rest only counted: five give three lines and a closing
    // note of 2 suppressed.
    if (++warns <= 3) Logf(sumFile, "%s", text);
  };
  constexpr std::size_t kLine = 4096;
  std::vector<char> buf(kLine);
  std::string pending;  // bytes read past the last line
  int lineNo = 0;
  bool eof = false;
  Error readErr;
  auto take = [&](std::string line) {
    // Removes what a line ending in CR LF leaves behind, which would otherwise become part of the
    // path.
    if (line.ends_with('\r')) line.pop_back();
    // Numbers start at 0 and blank lines are counted as well.
    const int no = lineNo++;
    if (line.empty()) return;
    line = ApplyTransforms(ctx, line);
    std::string sum, path;
    if (!re2::RE2::FullMatch(line, pattern, &sum, &path)) {
      warn(strfmt::Sprintf("improperly formatted checksum line %d", no));
      return;
    }
    // The first entry for a path wins, and later ones only give a warning.
    if (sums.contains(path)) {
      warn(strfmt::Sprintf("duplicate file on checksum line %d", no));
      return;
    }
    // Sums are stored in lower case because matchSum compares the texts exactly.
    sums.emplace(path, utf8::ToLower(sum));
  };
  while (!eof) {
    io::IOResult r = (*in)->Read(buf);
    // The bytes are kept before the error is looked at, as a read may deliver its last data
    // together with the end.
    pending.append(buf.data(), r.n);
    if (r.err) {
      eof = true;
      if (r.err != io::ErrEOF) readErr = r.err;
    }
    // Whole lines, and pieces of a line longer than the buffer.
    for (;;) {
      // One read can hold many lines or part of one, so this loops until neither a line nor a full
      // piece is left. A line of 5000 bytes is taken as pieces of 4096 and 904 bytes, each with
      // its own line number.
      const auto nl = pending.find('\n');
      if (nl != std::string::npos && nl < kLine) {
        take(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      } else if (pending.size() >= kLine) {
        take(pending.substr(0, kLine));
        pending.erase(0, kLine);
      } else {
        break;
      }
    }
  }
  // A last line without a newline still counts, but after a read error the rest may be cut short
  // and is not parsed.
  if (!pending.empty() && !readErr) take(pending);
  if (warns > 3) Logf(sumFile, "%d warning(s) suppressed...", warns - 3);
  if (readErr) return Unexpected(readErr);
  if (Error err = (*in)->Close()) return Unexpected(err);
  return sums;
}

Error CheckSum(const Context& ctx, const FsPtr& fsrc, const FsPtr& fsum, std::string_view sumFile, hash::Type ht,
               const CheckOpt* optIn, bool download) {
  CheckOpt opt;
  if (optIn) {
    opt = *optIn;
  } else {
    opt.Combined = &platform::Stdout();
  }
  // The tree being checked takes the destination's place, and the null source tells the report
  // that sums stand on the other side.
  opt.Fsrc = nullptr;
  opt.Fdst = fsrc;
  // A download computes the hash from the bytes, so the remote itself need not support the kind.
  if (!download && (ht == hash::None || !fsrc->Hashes().Contains(ht))) {
    return errors::New("%s: hash type is not supported by file system: %s", ht.String(), fsrc);
  }
  if (sumFile.empty()) return errors::New("not a sum file: %s", fsum);
  auto sumObj = fsum->NewObject(ctx, sumFile);
  if (!sumObj) return errors::New("cannot open sum file: %w", sumObj.error());
  auto sums = ParseSumFile(ctx, *sumObj);
  if (!sums) return errors::New("failed to parse sum file: %w", sums.error());

  checkMarch c(ctx, opt);
  // The sums must be in place before the listing, whose callback claims them one by one.
  c.setSums(std::move(*sums));
  Error err = ListFn(ctx, fsrc, [&](const ObjectPtr& o) { c.checkSum(o, ht, download); });
  c.Wait();
  // Runs even when the listing failed, so leftover entries are still reported, but the listing's
  // error is the one returned.
  Error missing = c.missingSums(opt);
  if (!err) err = missing;
  return c.reportResults(err);
}

}  // namespace ferrow::fs::operations
