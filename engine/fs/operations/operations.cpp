/*
 * Compares remotes by configuration name and root, retries single operations, counts objects,
 * serialises printed text and asks before destructive steps. For an overlap test both roots are
 * normalised and compared by element, and the filter then judges the part of the inner root below
 * the outer one. Text for standard output goes to a replaceable printer, while other writers are
 * written to directly under the output lock. That lock, the printer and the remembered answers are
 * shared by the whole process, and the answers are used with interactiveLock held.
 */
#include "fs/operations/operations.h"

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <cstdlib>

#include "base/platform/stdio.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/config/password.h"
#include "fs/config/ui.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/walk/walk.h"
#include "lib/atexit/atexit.h"
#include "lib/pacer/pacer.h"

namespace ferrow::fs::operations {

namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The path elements of a root from fixRoot (which ends in "/" unless empty).
std::vector<std::string_view> RootElements(std::string_view root) {
  // Removing a suffix from an empty view is undefined, so this case leaves first. Otherwise "a/b/"
  // loses its final slash and splits into "a" and "b". The results are views into the caller's
  // text, which must outlive them.
  if (root.empty()) return {};
  root.remove_suffix(1);
  return strfmt::Split(root, "/");
}

bool HasPrefixElements(const std::vector<std::string_view>& whole, const std::vector<std::string_view>& prefix) {
  // A strict prefix: equal lists answer false, so callers handle equal roots themselves. The size
  // test also keeps std::equal from reading past the end of whole. An empty prefix, the top of a
  // remote, matches every list that is not empty.
  return prefix.size() < whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The unfolded elements of root after the first n, joined.
std::string ElementsAfter(std::string_view root, std::size_t n) {
  // For "a/b/c/" and 1 this gives "b/c". The count n must not exceed the number of elements.
  std::vector<std::string_view> elems = RootElements(root);
  std::vector<std::string_view> rest(elems.begin() + static_cast<std::ptrdiff_t>(n), elems.end());
  return strfmt::Join(rest, "/");
}

// The mutex guards the printer slot alone and is separate from the output lock.
struct PrinterState {
  std::mutex mu;
  PrinterFn fn;
};
PrinterState& Printer() {
  static PrinterState state;
  return state;
}

void DefaultStdoutPrinter(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  (void)platform::Stdout().WriteString(text);
}

}  // namespace

bool SameRemoteType(const Info& a, const Info& b) { return typeid(a) == typeid(b); }

bool SameConfig(const Info& a, const Info& b) { return a.Name() == b.Name(); }

bool SameConfigArr(const Info& a, const std::vector<FsPtr>& list) {
  // Null entries in the list are passed over.
  return std::ranges::any_of(list, [&](const FsPtr& f) { return f && SameConfig(a, *f); });
}

bool Same(const Info& a, const Info& b) {
  return SameConfig(a, b) && TrimSlashes(a.Root()) == TrimSlashes(b.Root());
}

FixedRoot fixRoot(const Info& f) {
  // Backslashes are replaced before trimming, so that leading and trailing ones are dropped too.
  // "\Docs\New" becomes "Docs/New/", folded to "docs/new/" on a case-insensitive remote, and a
  // lone "/" becomes empty.
  std::string root = strfmt::ReplaceAll(f.Root(), "\\", "/");
  root = std::string(TrimSlashes(root));
  if (!root.empty()) root += '/';
  FixedRoot out{root, root};
  if (f.Features() && f.Features()->CaseInsensitive) out.folded = utf8::ToLower(root);
  return out;
}

bool SameDir(const Info& a, const Info& b) { return SameConfig(a, b) && fixRoot(a).folded == fixRoot(b).folded; }

bool filterCheck(const Context& ctx, const FsPtr& f, std::string_view path) {
  auto fi = filter::GetConfig(ctx);
  auto exists = [f](const Context& c, const std::string& p) { return FileExists(c, *f, p); };
  Result<bool> included = fi->IncludeDirectory(ctx, exists)(TrimSlashes(path));
  if (!included) {
    // Answering true makes OverlappingFilterCheck report an overlap, so a filter that cannot be
    // evaluated does not hide one.
    Errorf(f, "Failed to discover whether directory is included: %v", included.error());
    return true;
  }
  return *included;
}

bool OverlappingFilterCheck(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc) {
  if (!SameConfig(*fdst, *fsrc)) return false;
  const FixedRoot dst = fixRoot(*fdst);
  const FixedRoot src = fixRoot(*fsrc);
  if (dst.folded == src.folded) return true;
  const auto dstElems = RootElements(dst.folded);
  const auto srcElems = RootElements(src.folded);
  // Folded roots decide the match, but the filter gets the spelling as configured. On a
  // case-insensitive remote, destination "A/B/C" inside source "a/b" matches two elements, and "C"
  // is checked against the source.
  if (HasPrefixElements(dstElems, srcElems)) return filterCheck(ctx, fsrc, ElementsAfter(dst.root, srcElems.size()));
  if (HasPrefixElements(srcElems, dstElems)) return filterCheck(ctx, fdst, ElementsAfter(src.root, dstElems.size()));
  return false;
}

Error RetryStep(const Context& ctx, int maxTries, const std::function<Error()>& fn,
                const std::function<void(LogLevel, std::string)>& log) {
  // At least one try: the callers go on as after a success otherwise.
  maxTries = std::max(maxTries, 1);
  Error err;
  for (int tries = 1; tries <= maxTries; ++tries) {
    err = fn();
    if (!err) break;
    // Tested before the error is classified, so a finished context ends the loop even when the
    // error could be retried.
    if (fserrors::ContextError(ctx, &err)) break;
    if (fserrors::IsRetryError(err) || fserrors::ShouldRetry(err)) {
      log(LogLevelDebug, strfmt::Sprintf("Received error: %v - low level retry %d/%d", err, tries, maxTries));
      continue;
    }
    // Reached by errors that are not retriable in themselves; without a wait requested by the
    // server the loop ends here.
    auto [wait, retryAfter] = lib::pacer::IsRetryAfter(err);
    if (!retryAfter) break;
    log(LogLevelDebug,
        strfmt::Sprintf("Sleeping for %v (as indicated by the server) to obey Retry-After error: %v", wait, err));
    // An interrupted sleep leaves err alone, so the caller gets the error of fn and not that of
    // the sleep.
    if (Error slept = time::Sleep(ctx, wait)) break;
  }
  return err;
}

int ConfigMaxDepth(const Context& ctx, bool recursive) {
  int depth = GetConfig(ctx)->MaxDepth;
  // A negative depth stands for not set. An explicit depth, such as 3, is kept even for a listing
  // that is not recursive.
  if (!recursive && depth < 0) depth = 1;
  return depth;
}

Error ListFn(const Context& ctx, const FsPtr& f, const std::function<void(const ObjectPtr&)>& fn) {
  return walk::ListR(ctx, f, "", false, ConfigMaxDepth(ctx, true), walk::Objects, [&](DirEntries entries) -> Error {
    entries.ForObject(fn);
    return nullptr;
  });
}

Result<CountResult> Count(const Context& ctx, const FsPtr& f) {
  // The walker may deliver batches from several tasks at once.
  std::atomic<int64_t> objects{0};
  std::atomic<int64_t> size{0};
  std::atomic<int64_t> sizeless{0};
  Error err = ListFn(ctx, f, [&](const ObjectPtr& o) {
    objects.fetch_add(1, std::memory_order_relaxed);
    const int64_t n = o->Size();
    // A negative size means unknown and must not lower the total: sizes 10, -1 and 5 give 3
    // objects, size 15 and sizeless 1.
    if (n < 0) {
      sizeless.fetch_add(1, std::memory_order_relaxed);
    } else {
      size.fetch_add(n, std::memory_order_relaxed);
    }
  });
  if (err) return Unexpected(err);
  return CountResult{.objects = objects.load(), .size = size.load(), .sizeless = sizeless.load()};
}

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

PrinterFn SetStdoutPrinter(PrinterFn fn) {
  PrinterState& p = Printer();
  std::lock_guard lock(p.mu);
  // Returning the replaced printer lets a temporary one put it back afterwards.
  return std::exchange(p.fn, std::move(fn));
}

void StdoutPrinter(std::string_view text) {
  PrinterFn fn;
  {
    PrinterState& p = Printer();
    std::lock_guard lock(p.mu);
    // The printer is copied out and called without the slot's lock, so it may itself install
    // another one. A call already under way can therefore still be using the old printer after
    // SetStdoutPrinter returns.
    fn = p.fn;
  }
  if (fn) {
    fn(text);
  } else {
    DefaultStdoutPrinter(text);
  }
}

void SyncWrite(io::Writer* w, std::string_view text) {
  // Handled before the lock is taken, because the default printer locks OutputMutex itself and a
  // std::mutex cannot be locked twice by one thread.
  if (w == nullptr || w == &platform::Stdout()) {
    StdoutPrinter(text);
    return;
  }
  std::lock_guard lock(OutputMutex());
  (void)w->WriteString(text);
}

namespace detail {

SkipMode GetSkipMode(const Context& ctx) {
  auto ci = GetConfig(ctx);
  // Dry run is tested first, so with both options set no question is asked.
  if (ci->DryRun) return SkipMode::DryRun;
  if (ci->Interactive) return SkipMode::Interactive;
  return SkipMode::None;
}

std::mutex& interactiveLock() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, bool, std::less<>>& interactiveAnswers() {
  static std::map<std::string, bool, std::less<>> answers;
  return answers;
}

}  // namespace detail

bool skipDestructiveChoose(const Context&, std::string_view subject, std::string_view action) {
  Result<char> answer = '?';
  {
    // No other output may come between the question and its answer.
    std::lock_guard lock(OutputMutex());
    (void)config::PromptOutput().WriteString(strfmt::Sprintf("\nferrow: %s \"%s\"?\n", action, subject));
    // The first character of each entry is its key and the rest its text; the keys must match the
    // cases of the switch below.
    const std::vector<std::string> choices = {
        "yYes, this is OK",
        "nNo, skip this",
        strfmt::Sprintf("sSkip all %s operations with no more questions", action),
        strfmt::Sprintf("!Do all %s operations with no more questions", action),
        "qExit ferrow now.",
    };
    answer = config::CommandDefault(choices, 0);
  }
  // Without an answer nothing is done unasked.
  if (!answer) return true;
  // 'y' and 'n' settle this one step. 's' and '!' are stored under the action, so after 's' for
  // "delete" later deletes are skipped unasked, while other actions still ask.
  switch (*answer) {
    case 'y':
      return false;
    case 's':
      detail::interactiveAnswers().insert_or_assign(std::string(action), true);
      Logf(nullptr, "Skipping all %s operations from now on without asking", action);
      return true;
    case '!':
      detail::interactiveAnswers().insert_or_assign(std::string(action), false);
      Logf(nullptr, "Doing all %s operations from now on without asking", action);
      return false;
    case 'q':
      Logf(nullptr, "Quitting ferrow now");
      // std::_Exit runs no exit handlers and need not flush streams, so both are done by hand
      // first.
      lib::atexit::Run();
      std::fflush(nullptr);
      std::_Exit(0);
    default:  // 'n'
      return true;
  }
}

DirSubject dirName(const FsPtr& f, const DirectoryPtr& dir, std::string_view path) {
  // An entry with an empty path is the top directory and has no name to print, so the remote
  // stands in for it.
  if (dir) return dir->Remote().empty() ? DirSubject{nullptr, f, {}} : DirSubject{dir, nullptr, {}};
  if (!path.empty()) return {nullptr, nullptr, std::string(path)};
  return {nullptr, f, {}};
}

std::string DirSubject::String() const {
  if (dir) return dir->String();
  if (f) return f->String();
  return path;
}

std::string_view DirSubject::TypeName() const {
  if (dir) return dir->TypeName();
  if (f) return f->TypeName();
  return "string";
}

}  // namespace ferrow::fs::operations
