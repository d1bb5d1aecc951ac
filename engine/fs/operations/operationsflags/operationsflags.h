// The command-line options of the per-file reports of the transfer
// commands, and the opening and closing of the report files they name.
//
//   operationsflags::AddLoggerFlags(cmd.Flags(), opt, names);
//   auto closeFn = operationsflags::ConfigureLoggers(ctx, fdst, &cmd.Flags(),
//   opt, names); if (!closeFn) return closeFn.error();
//   ... run with WithSyncLogger(ctx, opt) when names.AnySet() ...
//   (*closeFn)();
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/flagset/flagset.h"
#include "base/time/time.h"
#include "fs/operations/logger.h"
#include "fs/types.h"

namespace ferrow::fs::operations::operationsflags {

// The seven report file names; empty means no such report, "-" standard
// output.
struct AddLoggerFlagsOptions {
  std::string Combined;
  std::string MissingOnSrc;
  std::string MissingOnDst;
  std::string Match;
  std::string Differ;
  std::string ErrFile;
  std::string DestAfter;

  bool AnySet() const;
};

// AddLoggerFlags defines the report options on set, writing to opt and
// names, which must outlive the set.
void AddLoggerFlags(flagset::FlagSet& set, LoggerOpt& opt, AddLoggerFlagsOptions& names);

// The help text shared by the commands that take the report options; each
// ends its long help with it, trimmed.
extern const std::string_view Help;

// MaxTimeFormat gives the time layout of "max" for a remote of that
// modification-time precision: whole seconds plus as many fraction digits
// as the precision carries.
std::string MaxTimeFormat(time::Duration precision);

// ConfigureLoggers prepares opt for a run into fdst and opens the named
// report files. flags tells which options the command line gave (may be
// null). The close function closes the files it opened.
Result<std::function<void()>> ConfigureLoggers(const Context& ctx, const FsPtr& fdst, const flagset::FlagSet* flags,
                                               LoggerOpt& opt, const AddLoggerFlagsOptions& names);

}  // namespace ferrow::fs::operations::operationsflags
