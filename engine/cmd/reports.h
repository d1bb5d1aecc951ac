// The per-file reports of the transfer commands (sync, copy, copyto): each
// command owns one Reports for the whole process.
//
//   static cmd::Reports reports;
//   reports.Install(command);                       // the report flags
//   return reports.Transfer(command, fdst, [&](const Context& ctx) { ... });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/command/command.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/operations/logger.h"
#include "fs/operations/operationsflags/operationsflags.h"
#include "fs/types.h"

namespace ferrow::cmd {

// withReportsHelp gives a transfer command's long help: its own text, a
// blank line and the report options' help.
std::string withReportsHelp(std::string_view own);

class Reports {
 public:
  // Install gives the reports the default report function and adds the
  // report flags to cmd.
  void Install(command::Command& cmd);
  // Transfer opens the named report files, runs transfer with the reports
  // attached when any is named, and closes them also when it failed.
  Error Transfer(command::Command& cmd, const fs::FsPtr& fdst, const std::function<Error(const Context&)>& transfer);

 private:
  fs::operations::LoggerOpt opt_;
  fs::operations::operationsflags::AddLoggerFlagsOptions names_;
};

}  // namespace ferrow::cmd
