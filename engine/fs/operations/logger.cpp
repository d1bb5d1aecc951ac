/*
 * Sends per-file decisions of a run to the report outputs and works out what the destination holds
 * afterwards. WithSyncLogger puts the options and the report function into the context, where
 * GetLogger and GetLoggerOpt find them. The function from NewDefaultLoggerFn writes names to the
 * outputs and calls PrintDestAfter, which takes the surviving entry from WinningSide, its record
 * from JSONEntry and its text from ListFormat. SetListFormat must run before NewListJSON, because
 * the lister is built from the JSONOpt it fills in.
 */
#include "fs/operations/logger.h"

#include <mutex>

#include "base/flagset/flagset.h"
#include "base/strfmt/utf8.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {

namespace {

const ContextKey<LoggerOpt> kLoggerOptKey;
const ContextKey<LoggerFn> kLoggerFnKey;

// An absent entry counts as no object, since dynamic_cast of a null pointer gives null.
bool IsObject(const DirEntryPtr& e) { return dynamic_cast<const Object*>(e.get()) != nullptr; }

}  // namespace

std::string Sigil::String() const {
  switch (r_) {
    case U'+': return "MissingOnDst";
    case U'-': return "MissingOnSrc";
    case U'=': return "Match";
    case U'*': return "Differ";
    case U'!': return "Error";
    case U'?': return "Other";
    default: return "unknown";
  }
}

std::string Sigil::Text() const {
  std::string out;
  utf8::AppendRune(out, r_);
  return out;
}

// The pointer is borrowed from opt and is null when that output is unset. The mark '?' has no
// output of its own.
io::Writer* Sigil::Writer(const LoggerOpt& opt) const {
  switch (r_) {
    case U'+': return opt.MissingOnDst.get();
    case U'-': return opt.MissingOnSrc.get();
    case U'=': return opt.Match.get();
    case U'*': return opt.Differ.get();
    case U'!': return opt.Error.get();
    default: return nullptr;
  }
}

std::pair<LoggerFn, bool> GetLogger(const Context& ctx) {
  if (const LoggerFn* fn = FindLogger(ctx)) return {*fn, true};
  return {[](const Context&, Sigil, const DirEntryPtr&, const DirEntryPtr&, const ferrow::Error&) {}, false};
}

const LoggerFn* FindLogger(const Context& ctx) { return ctx.Value(kLoggerFnKey); }

LoggerOpt GetLoggerOpt(const Context& ctx) {
  if (const LoggerOpt* opt = ctx.Value(kLoggerOptKey)) return *opt;
  // Each call without stored options makes new buffers, so two such callers do not share output.
  // LJ stays null, so PrintDestAfter writes nothing with these options.
  LoggerOpt opt;
  for (WriterPtr* w : {&opt.Combined, &opt.MissingOnSrc, &opt.MissingOnDst, &opt.Match, &opt.Differ, &opt.Error,
                       &opt.DestAfter}) {
    *w = std::make_shared<io::Buffer>();
  }
  opt.JSON = std::make_shared<io::Buffer>();
  return opt;
}

Context WithSyncLogger(const Context& ctx, const LoggerOpt& opt) {
  Context out = context::WithValue(ctx, kLoggerOptKey, opt);
  // The function holds its own copy of the options, which keeps the shared writers alive for as
  // long as the function exists.
  auto own = std::make_shared<const LoggerOpt>(opt);
  LoggerFn fn = [own](const Context& c, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst,
                      const ferrow::Error& err) {
    if (own->LoggerFn) {
      own->LoggerFn(c, sigil, src, dst, err);
      return;
    }
    if (!own->Combined) return;
    // The destination's name is preferred; with neither entry the line is the mark and an empty
    // name.
    const DirEntryPtr& named = dst ? dst : src;
    SyncFprintf(own->Combined.get(), "%s %s\n", sigil.Text(), named ? named->Remote() : std::string());
  };
  return context::WithValue(out, kLoggerFnKey, std::move(fn));
}

LoggerFn NewDefaultLoggerFn(const LoggerOpt& opt) {
  // The lock is shared because a std::function can be copied, and the copies must exclude one
  // another.
  auto mu = std::make_shared<std::mutex>();
  // Holding the address instead of a copy lets changes made to opt after this call, such as a
  // lister set by NewListJSON, take effect.
  const LoggerOpt* o = &opt;
  return [o, mu](const Context& ctx, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst,
                 const ferrow::Error& err) {
    std::lock_guard lock(*mu);
    // A directory decision goes to the destination listing alone, without a mark line or a
    // combined line.
    if (Is(err, ErrorPathIsDirectory) && !o->FilesOnly && o->DestAfter) {
      PrintDestAfter(*o, ctx, sigil, src, dst, err);
      return;
    }
    const bool srcIsObject = IsObject(src);
    const bool dstIsObject = IsObject(dst);
    // From here on at least one side must be an object, so the name below never comes from a null
    // entry.
    if (!srcIsObject && !dstIsObject) return;
    const std::string name = dstIsObject ? dst->String() : src->String();
    if (io::Writer* w = sigil.Writer(*o)) SyncFprintf(w, "%s\n", name);
    if (o->Combined) {
      SyncFprintf(o->Combined.get(), "%s %s\n", sigil.Text(), name);
      Debugf(nullptr, "Sync Logger: %s: %s %s\n", sigil.String(), sigil.Text(), name);
    }
    if (o->DestAfter) PrintDestAfter(*o, ctx, sigil, src, dst, err);
  };
}

Winner WinningSide(const Context& ctx, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst,
                   const ferrow::Error& err) {
  // DeleteModeOff is read from the options stored in ctx, not from those a caller such as
  // PrintDestAfter holds.
  const LoggerOpt opt = GetLoggerOpt(ctx);
  auto ci = GetConfig(ctx);
  Winner w;
  // These replace the whole winner but carry over an Err set earlier.
  auto srcWins = [&] { w = Winner{src, "src", w.Err}; };
  auto dstWins = [&] { w = Winner{dst, "dst", w.Err}; };
  auto noneWins = [&] { w = Winner{nullptr, "none", w.Err}; };

  // For directories, cases that match no branch keep the default winner "none". One missing on the
  // source, for example, survives only with deletion off or on a dry run.
  if (Is(err, ErrorPathIsDirectory)) {
    w.Err = err;
    if (sigil == MissingOnSrc) {
      if ((opt.DeleteModeOff || ci->DryRun) && dst) dstWins();
    } else if (sigil == MissingOnDst && ci->DryRun) {
      noneWins();
    } else if (ci->DryRun && dst) {
      dstWins();
    } else if (src) {
      srcWins();
    }
    return w;
  }
  if (!IsObject(src) && !IsObject(dst)) return w;
  switch (sigil.Rune()) {
    case U'!':
      // After an error an existing destination entry is taken as what remains, otherwise the
      // source. Err is filled only for an exceeded deadline.
      if (dst) {
        dstWins();
      } else {
        srcWins();
      }
      if (Is(err, context::DeadlineExceeded)) w.Err = err;
      return w;
    case U'+':
    case U'*':
    case U'=':
      // The order of the rules below matters, as later ones override earlier ones. A Match with
      // CheckSum, IgnoreTimes and DryRun goes from src to dst, back to src, and ends at dst. A
      // file missing on the destination stays missing on a dry run, so it has no winner.
      if (sigil == MissingOnDst && ci->DryRun) return w;
      srcWins();
      if (sigil == Match && (ci->SizeOnly || ci->CheckSum || ci->IgnoreSize || ci->UpdateOlder || ci->NoUpdateModTime)) {
        dstWins();
      }
      if (ci->IgnoreTimes) srcWins();
      if ((sigil == Match || sigil == Differ) && (ci->IgnoreExisting || ci->Immutable)) dstWins();
      if (ci->DryRun) dstWins();
      return w;
    case U'-':
      // When deletion is active the file is gone after the run, so the winner stays "none".
      if (opt.DeleteModeOff || ci->DryRun) dstWins();
      return w;
    default:
      w.Err = errors::New("unknown case -- can't determine winner. %v", err);
      Debugf(nullptr, "%v", w.Err);
      return w;
  }
}

void SetListFormat(LoggerOpt& opt, const Context& ctx, const flagset::FlagSet* flags) {
  (void)ctx;
  // The comma replaces the separator only if the user did not give one; null flags count as not
  // given.
  if (opt.Csv && !(flags && flags->Changed("separator"))) opt.Separator = ",";
  ListFormat lf;
  // The separator has to be set before SetCSV, which derives the delimiter from it.
  lf.SetSeparator(opt.Separator);
  lf.SetCSV(opt.Csv);
  lf.SetDirSlash(opt.DirSlash);
  lf.SetAbsolute(opt.Absolute);
  ListJSONOpt jo;
  // Times and MIME types start switched off, and letters switch on what their columns need. With
  // "tsp" the lister reads times but no MIME types.
  jo.NoModTime = true;
  jo.NoMimeType = true;
  jo.DirsOnly = opt.DirsOnly;
  jo.FilesOnly = opt.FilesOnly;
  for (char c : opt.Format) {
    switch (c) {
      case 'p': lf.AddPath(); break;
      case 's': lf.AddSize(); break;
      case 't':
        lf.AddModTime(opt.TimeFormat);
        jo.NoModTime = false;
        break;
      case 'h':
        lf.AddHash(opt.HashType);
        jo.ShowHash = true;
        // The same type name keys the record's Hashes, which is where the column added by AddHash
        // looks it up.
        jo.HashTypes = {opt.HashType.String()};
        break;
      case 'i': lf.AddID(); break;
      case 'o':
        lf.AddOrigID();
        jo.ShowOrigIDs = true;
        break;
      case 'm':
        lf.AddMimeType();
        jo.NoMimeType = false;
        break;
      case 'e':
        lf.AddEncrypted();
        jo.ShowEncrypted = true;
        break;
      case 'T': lf.AddTier(); break;
      case 'M':
        lf.AddMetadata();
        jo.Metadata = true;
        break;
      default:
        // An unknown letter is logged and skipped; the other columns are still built.
        Errorf(nullptr, "unknown format character %q", std::string(1, c));
    }
  }
  opt.ListFormat = std::move(lf);
  opt.JSONOpt = std::move(jo);
}

void NewListJSON(LoggerOpt& opt, const Context& ctx, const FsPtr& fsrc, std::string_view remote) {
  auto lj = newListJSON(ctx, fsrc, remote, opt.JSONOpt);
  // With a null lister JSONEntry gives a null record, and PrintDestAfter then writes no line.
  opt.LJ = lj ? *lj : nullptr;
}

Result<std::shared_ptr<ListJSONItem>> JSONEntry(const LoggerOpt& opt, const Context& ctx, const DirEntryPtr& entry) {
  if (!opt.LJ) return nullptr;
  return opt.LJ->entry(ctx, entry);
}

void PrintDestAfter(const LoggerOpt& opt, const Context& ctx, Sigil sigil, const DirEntryPtr& src,
                    const DirEntryPtr& dst, const ferrow::Error& err) {
  const Winner w = WinningSide(ctx, sigil, src, dst, err);
  if (!w.Obj || !opt.DestAfter) return;
  auto item = JSONEntry(opt, ctx, w.Obj);
  // Skips both a failed record and a null one, which comes from a missing lister or from an entry
  // filtered out by FilesOnly or DirsOnly.
  if (!item || !*item) return;
  const std::string line = opt.ListFormat.Format(**item) + "\n";
  (void)opt.DestAfter->WriteString(line);
}

}  // namespace ferrow::fs::operations
