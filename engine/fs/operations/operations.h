// Small operations many others share: whether two remotes are the same
// configuration, the same directory or overlapping trees; a low-level retry
// loop for one operation; the serialised printing of report and listing
// lines; the listing depth; and the question every destructive step asks
// first (SkipDestructive).
//
//   if (operations::OverlappingFilterCheck(ctx, fdst, fsrc)) return fs::ErrorRemotesOverlap;
//   Error err = operations::Retry(ctx, obj, ci->LowLevelRetries, [&] { return Upload(); });
//   operations::SyncFprintf(out, "%s\n", path);   // whole lines, never interleaved
//   if (operations::SkipDestructive(ctx, obj, "delete")) return nullptr;
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/strfmt/format.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// ---- identity and overlap -----------------------------------------------------

// SameRemoteType: both remotes are of the same backend implementation.
bool SameRemoteType(const Info& a, const Info& b);
// SameConfig: the configuration names are the same text.
bool SameConfig(const Info& a, const Info& b);
// SameConfigArr: some remote of the list has a's configuration name.
bool SameConfigArr(const Info& a, const std::vector<FsPtr>& list);
// Same: same configuration name and the same root once leading and
// trailing "/" are dropped (case counts).
bool Same(const Info& a, const Info& b);

// The root of a remote as the overlap tests compare it: "\" as "/", no
// leading or trailing "/", then one "/" appended unless empty; folded is the
// same in lower case on a case-insensitive remote.
struct FixedRoot {
  std::string root;
  std::string folded;
};
FixedRoot fixRoot(const Info& f);

// SameDir: same configuration name and equal folded roots.
bool SameDir(const Info& a, const Info& b);

// OverlappingFilterCheck: the trees of the two remotes overlap, and the
// filter of ctx does not exclude the directory where the inner one lies.
// Roots are compared a path element at a time, so a/bc never lies inside
// a/b.
bool OverlappingFilterCheck(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc);

// filterCheck: the filter of ctx includes directory path of f. A failure to
// find out is logged and answers true.
bool filterCheck(const Context& ctx, const FsPtr& f, std::string_view path);

// ---- retries ------------------------------------------------------------------

// Retry runs fn up to maxTries times (at least once): again at once after
// a retriable error, again after the wait a server asked for, otherwise it
// stops; a finished ctx stops it too. It gives fn's last error.
template <class S>
Error Retry(const Context& ctx, const S& subject, int maxTries, const std::function<Error()>& fn);

// ConfigMaxDepth: the max_depth option, but 1 for a listing that is not
// recursive when no depth is set.
int ConfigMaxDepth(const Context& ctx, bool recursive);

// ListFn calls fn for every file object of the remote, walked with the
// filters to the max_depth depth, one call at a time.
Error ListFn(const Context& ctx, const FsPtr& f, const std::function<void(const ObjectPtr&)>& fn);

// What Count found: objects, the bytes of those with a known size, and
// how many have no known size.
struct CountResult {
  int64_t objects = 0;
  int64_t size = 0;
  int64_t sizeless = 0;
};
// Count counts the objects under f as ListFn walks them; on a walk error
// the counts are of no use and only the error is given.
Result<CountResult> Count(const Context& ctx, const FsPtr& f);

// ---- serialised output ----------------------------------------------------------

// The process-wide output lock: report and listing lines, the standard
// output printer and the confirmation prompt take it.
std::mutex& OutputMutex();

// Prints text on standard output. The first form takes the output lock and
// writes to the process's standard output; a progress display puts in one
// of its own while it runs.
using PrinterFn = std::function<void(std::string_view text)>;
// SetStdoutPrinter installs fn (an empty fn the first form) and gives the
// one it replaces.
PrinterFn SetStdoutPrinter(PrinterFn fn);
// StdoutPrinter prints through the printer in place.
void StdoutPrinter(std::string_view text);

// SyncWrite writes text whole under the output lock; no writer, or the
// process's standard output, goes through StdoutPrinter. Write errors are
// ignored. It must not be called with the output lock held.
void SyncWrite(io::Writer* w, std::string_view text);

template <class... Args>
void SyncFprintf(io::Writer* w, std::string_view format, const Args&... args) {
  SyncWrite(w, strfmt::Sprintf(format, args...));
}

// ---- dry run and confirmation --------------------------------------------------

// SkipDestructive: whether the step of the action on the subject must be
// skipped. With --dry-run it is. With --interactive the user is asked on
// the console, one question at a time, unless an earlier answer covers
// every step of this action; an answer that cannot be had skips the step.
// A skip is logged at NOTICE with the action as "skipped" and, for a
// subject of known size, its "size". Otherwise it answers false and logs
// nothing. The subject is an object, a remote or a path text.
template <class S>
bool SkipDestructive(const Context& ctx, const S& subject, std::string_view action);

// skipDestructiveChoose asks whether to do the action on the subject (its
// printed form) and answers whether to skip it; "q" ends the process after
// the exit handlers. Called with interactiveLock held.
bool skipDestructiveChoose(const Context& ctx, std::string_view subject, std::string_view action);

// dirName gives the subject of a step on a directory: the entry when one
// is given with a path that is not empty, the remote when it is given with
// an empty one; without an entry, the path unless it is empty, else the
// remote.
struct DirSubject {
  DirectoryPtr dir;
  FsPtr f;
  std::string path;
  std::string String() const;
  std::string_view TypeName() const;
  int64_t Size() const { return -1; }
};
DirSubject dirName(const FsPtr& f, const DirectoryPtr& dir, std::string_view path);

namespace detail {

enum class SkipMode { None, DryRun, Interactive };
SkipMode GetSkipMode(const Context& ctx);

// The lock that serialises interactive decisions, and the answers given
// for all later steps of an action (true: skip them), kept for the life of
// the process.
std::mutex& interactiveLock();
std::map<std::string, bool, std::less<>>& interactiveAnswers();

template <class S>
int64_t SubjectSize(const S& subject) {
  using U = std::remove_cvref_t<S>;
  if constexpr (strfmt::detail::IsSmartPtr<U>::value || std::is_pointer_v<U>) {
    if (subject == nullptr) return -1;
    return SubjectSize(*subject);
  } else if constexpr (std::is_base_of_v<DirEntry, U>) {
    return subject.Size();
  } else {
    return -1;
  }
}

}  // namespace detail

template <class S>
bool SkipDestructive(const Context& ctx, const S& subject, std::string_view action) {
  const detail::SkipMode mode = detail::GetSkipMode(ctx);
  if (mode == detail::SkipMode::None) return false;
  std::string_view flag = "--dry-run";
  std::unique_lock<std::mutex> lock;
  if (mode == detail::SkipMode::Interactive) {
    flag = "--interactive";
    lock = std::unique_lock(detail::interactiveLock());
    auto& answers = detail::interactiveAnswers();
    auto it = answers.find(action);
    const bool skip = it != answers.end() ? it->second
                                          : skipDestructiveChoose(ctx, strfmt::Sprintf("%v", subject), action);
    if (!skip) return false;
  }
  const int64_t size = detail::SubjectSize(subject);
  if (size >= 0) {
    Logf(subject, "Skipped %s as %s is set (size %v)", LogValue("skipped", std::string(action)), flag,
         LogValue("size", SizeSuffix(size)));
  } else {
    Logf(subject, "Skipped %s as %s is set", LogValue("skipped", std::string(action)), flag);
  }
  return true;
}

Error RetryStep(const Context& ctx, int maxTries, const std::function<Error()>& fn,
                const std::function<void(LogLevel, std::string)>& log);

template <class S>
Error Retry(const Context& ctx, const S& subject, int maxTries, const std::function<Error()>& fn) {
  return RetryStep(ctx, maxTries, fn, [&](LogLevel level, std::string text) {
    if (fs::detail::LevelPasses(level)) LogPrint(level, subject, text);
  });
}

}  // namespace ferrow::fs::operations
