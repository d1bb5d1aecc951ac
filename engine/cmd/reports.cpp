/*
 * Install binds the report flags to the members that Transfer later reads, so it must run before
 * the flags are parsed.
 */
#include "cmd/reports.h"

#include "base/strfmt/strings.h"

namespace ferrow::cmd {

namespace opflags = fs::operations::operationsflags;

std::string withReportsHelp(std::string_view own) {
  // Only one newline is added, so the blank line needs own to end in one.
  return std::string(own) + "\n" + std::string(strfmt::TrimSpace(opflags::Help));
}

void Reports::Install(command::Command& cmd) {
  opt_.LoggerFn = fs::operations::NewDefaultLoggerFn(opt_);
  opflags::AddLoggerFlags(cmd.Flags(), opt_, names_);
}

Error Reports::Transfer(command::Command& cmd, const fs::FsPtr& fdst,
                        const std::function<Error(const Context&)>& transfer) {
  const Context bg = context::Background();
  auto closeFn = opflags::ConfigureLoggers(bg, fdst, &cmd.Flags(), opt_, names_);
  // Returns before transfer has run at all.
  if (!closeFn) return closeFn.error();
  const Context ctx = names_.AnySet() ? fs::operations::WithSyncLogger(bg, opt_) : bg;
  // Held so that closeFn runs on failure too.
  Error err = transfer(ctx);
  (*closeFn)();
  return err;
}

}  // namespace ferrow::cmd
