#include "fs/operations/check.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/channel.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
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
  checkMarch(const Context& ctx, CheckOpt opt)
      : ctx_(ctx), opt_(std::move(opt)), pairs_(static_cast<std::size_t>(std::max(1, GetConfig(ctx)->Checkers))) {
    const int n = std::max(1, GetConfig(ctx)->Checkers);
    for (int i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        while (auto pair = pairs_.Recv()) checkIdentical(pair->first, pair->second);
      });
    }
  }
  ~checkMarch() override { Wait(); }

  // Wait lets the started checks finish.
  void Wait() {
    pairs_.Close();
    workers_.clear();
  }

  bool SrcOnly(const DirEntryPtr& src) override {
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

  bool Match(const Context& ctx, const DirEntryPtr& dst, const DirEntryPtr& src) override {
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
      if (SkipDestructive(ctx, src, "check")) return false;
      pairs_.Send(ctx_, {dstObj, srcObj});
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
    if (err) return err;
    if (differences_ > 0) {
      // Each difference was counted already.
      Error summary = fserrors::FsError(errors::New("%d differences found", differences_.load()));
      fserrors::Count(summary);
      return summary;
    }
    return nullptr;
  }

 private:
  void report(const DirEntryPtr& entry, io::Writer* out, Sigil sigil) {
    if (out) SyncFprintf(out, "%s\n", entry->Remote());
    if (opt_.Combined) SyncFprintf(opt_.Combined, "%s %s\n", sigil.Text(), entry->Remote());
  }

  void checkIdentical(const ObjectPtr& dst, const ObjectPtr& src) {
    auto tr = accounting::Stats(ctx_)->NewCheckingTransfer(*src, "checking");
    CheckResult r;
    if (sizeDiffers(ctx_, *src, *dst)) {
      Errorf(src, "sizes differ");
      r.differ = true;
    } else if (!GetConfig(ctx_)->SizeOnly) {
      r = opt_.Check(ctx_, dst, src);
    }
    tr->Done(ctx_, nullptr);
    if (r.err) {
      Errorf(src, "%v", ErrorCountHook(ctx_, r.err));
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
  std::atomic<int32_t> differences_{0}, noHashes_{0}, srcFilesMissing_{0}, dstFilesMissing_{0}, matches_{0};
  ferrow::sync::Channel<std::pair<ObjectPtr, ObjectPtr>> pairs_;
  std::vector<std::jthread> workers_;
};

// The check function of Check: the stored hashes.
CheckResult checkHashesFn(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  HashCheck hc = CheckHashes(ctx, src, dst);
  if (hc.err) return {true, false, hc.err};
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
  if (err) return {true, true, errors::New("failed to download: %w", err)};
  return {differ, false, nullptr};
}

}  // namespace

Error CheckFn(const Context& ctx, const CheckOpt& opt) {
  if (!opt.Check) return errors::New("internal error: nil check function");
  auto ci = GetConfig(ctx);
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
  c.Wait();
  return c.reportResults(err);
}

Error Check(const Context& ctx, const CheckOpt& opt) {
  CheckOpt o = opt;
  o.Check = checkHashesFn;
  return CheckFn(ctx, o);
}

Error CheckDownload(const Context& ctx, const CheckOpt& opt) {
  CheckOpt o = opt;
  o.Check = checkDownloadFn;
  return CheckFn(ctx, o);
}

std::pair<bool, ferrow::Error> CheckEqualReaders(io::Reader& a, io::Reader& b) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<char> bufA(kBlock), bufB(kBlock);
  for (;;) {
    io::IOResult ra = io::ReadFull(a, bufA);
    io::IOResult rb = io::ReadFull(b, bufB);
    auto failed = [](const Error& e) { return e && e != io::ErrEOF && e != io::ErrUnexpectedEOF; };
    if (failed(ra.err)) return {true, ra.err};
    if (failed(rb.err)) return {true, rb.err};
    if (ra.n != rb.n || !std::equal(bufA.begin(), bufA.begin() + static_cast<std::ptrdiff_t>(ra.n), bufB.begin())) {
      return {true, nullptr};
    }
    if (ra.err && rb.err) return {false, nullptr};  // both at their end
  }
}

std::pair<bool, ferrow::Error> CheckIdenticalDownload(const Context& ctx, const ObjectPtr& dst, const ObjectPtr& src) {
  bool differ = false;
  Error err = Retry(ctx, src, GetConfig(ctx)->LowLevelRetries, [&]() -> Error {
    differ = true;
    auto stats = accounting::Stats(ctx);
    auto in1 = Open(ctx, dst);
    if (!in1) return errors::New("failed to open %q: %w", dst->Remote(), in1.error());
    auto tr1 = stats->NewTransfer(*dst, nullptr);
    auto acc1 = tr1->Account(ctx, std::move(*in1));
    acc1->WithBuffer();
    auto in2 = Open(ctx, src);
    if (!in2) {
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
    tr1->Done(ctx, nullptr);
    tr2->Done(ctx, nullptr);
    return cerr;
  });
  return {differ, err};
}

}  // namespace ferrow::fs::operations
