// The per-file report: every decision about a file of a run goes, with a
// one-character mark, to the report outputs the user asked for, and a
// listing of what the destination holds after the run can be written.
//
//   auto [logger, found] = operations::GetLogger(ctx);
//   logger(ctx, operations::Differ, src, dst, nullptr);
//
// The options and the report function travel in the call context
// (WithSyncLogger); without them every report call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/hash/hash.h"
#include "fs/operations/listformat.h"
#include "fs/operations/lsjson.h"
#include "fs/types.h"

namespace ferrow::flagset {
class FlagSet;
}

namespace ferrow::fs::operations {

struct LoggerOpt;

// The mark of a report line.
class Sigil {
 public:
  constexpr Sigil(char32_t r) : r_(r) {}  // NOLINT: a mark is its character
  constexpr char32_t Rune() const { return r_; }
  constexpr bool operator==(const Sigil&) const = default;
  // "MissingOnDst", "MissingOnSrc", "Match", "Differ", "Error", "Other",
  // else "unknown".
  std::string String() const;
  // The character as UTF-8.
  std::string Text() const;
  // The output of the options that receives the mark, or null.
  io::Writer* Writer(const LoggerOpt& opt) const;

 private:
  char32_t r_;
};

inline constexpr Sigil MissingOnSrc{U'-'};
inline constexpr Sigil MissingOnDst{U'+'};
inline constexpr Sigil Match{U'='};
inline constexpr Sigil Differ{U'*'};
inline constexpr Sigil TransferError{U'!'};
inline constexpr Sigil Other{U'?'};

// The report function; either entry and the error may be absent.
using LoggerFn = std::function<void(const Context& ctx, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst,
                                    const Error& err)>;

using WriterPtr = std::shared_ptr<io::Writer>;

struct LoggerOpt {
  operations::LoggerFn LoggerFn;
  WriterPtr Combined;
  WriterPtr MissingOnSrc;
  WriterPtr MissingOnDst;
  WriterPtr Match;
  WriterPtr Differ;
  WriterPtr Error;
  WriterPtr DestAfter;
  std::shared_ptr<io::Buffer> JSON;
  bool DeleteModeOff = false;
  operations::ListFormat ListFormat;
  ListJSONOpt JSONOpt;
  std::shared_ptr<listJSON> LJ;
  std::string Format;
  std::string TimeFormat;
  std::string Separator;
  bool DirSlash = false;
  hash::Type HashType;
  bool FilesOnly = false;
  bool DirsOnly = false;
  bool Csv = false;
  bool Absolute = false;
};

// GetLogger gives the report function of ctx and true, or one that does
// nothing and false.
std::pair<LoggerFn, bool> GetLogger(const Context& ctx);
// FindLogger gives the report function of ctx, or null when it has none.
const LoggerFn* FindLogger(const Context& ctx);

// GetLoggerOpt gives a copy of the options of ctx, or options whose outputs
// are fresh in-memory buffers, so a caller can always write.
LoggerOpt GetLoggerOpt(const Context& ctx);

// WithSyncLogger stores a copy of opt and a report function that calls
// opt's LoggerFn, or without one writes the combined line.
Context WithSyncLogger(const Context& ctx, const LoggerOpt& opt);

// NewDefaultLoggerFn gives the report function writing to the outputs of
// opt, which must outlive it; calls are serialised by a lock of its own.
LoggerFn NewDefaultLoggerFn(const LoggerOpt& opt);

// Which entry the destination holds after the run.
struct Winner {
  DirEntryPtr Obj;
  std::string Side = "none";  // "src", "dst" or "none"
  ferrow::Error Err;
};
Winner WinningSide(const Context& ctx, Sigil sigil, const DirEntryPtr& src, const DirEntryPtr& dst,
                   const ferrow::Error& err);

// SetListFormat builds opt's ListFormat and JSONOpt from its format
// letters and flags; flags tells which flags the command line gave (may be
// null).
void SetListFormat(LoggerOpt& opt, const Context& ctx, const flagset::FlagSet* flags);

// NewListJSON binds opt's lister to the remote path; a failure leaves none.
void NewListJSON(LoggerOpt& opt, const Context& ctx, const FsPtr& fsrc, std::string_view remote);

// JSONEntry gives the lister's record of the entry.
Result<std::shared_ptr<ListJSONItem>> JSONEntry(const LoggerOpt& opt, const Context& ctx, const DirEntryPtr& entry);

// PrintDestAfter writes the destination-after line of one decision.
void PrintDestAfter(const LoggerOpt& opt, const Context& ctx, Sigil sigil, const DirEntryPtr& src,
                    const DirEntryPtr& dst, const ferrow::Error& err);

}  // namespace ferrow::fs::operations
