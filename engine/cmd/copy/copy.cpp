#include "cmd/copy/copy.h"

#include "cmd/cmd.h"
#include "cmd/reports.h"
#include "fs/operations/movecopyfile.h"
#include "fs/sync/sync.h"

namespace ferrow::cmd::copy {

namespace {

// The per-file reports of this command, for the whole process.
Reports reports;

bool createEmptySrcDirs = false;

constexpr std::string_view kLong =
    "Copy the source to the destination. Does not transfer files that are\n"
    "identical on source and destination, testing by size and modification\n"
    "time or MD5SUM. Doesn't delete files from the destination.\n"
    "\n"
    "Note that it is always the contents of the directory that is copied,\n"
    "not the directory itself. Empty source directories are not made at\n"
    "the destination unless --create-empty-src-dirs is given.\n";

}  // namespace

void Register() {
  auto& c = Root().AddCommand({
      .Use = "copy source:path dest:path",
      .Short = "Copy files from source to dest, skipping identical files.",
      .Long = withReportsHelp(kLong),
      .Annotations = {{"groups", "Copy,Filter,Listing,Important"}},
      .RunE = [](command::Command& cmd, std::span<const std::string> args) -> Error {
        CheckArgs(2, 2, cmd, args);
        auto [fsrc, srcFileName, fdst] = NewFsSrcFileDst(args);
        Run(true, true, cmd, [&, fsrc = fsrc, srcFileName = srcFileName, fdst = fdst]() -> Error {
          return reports.Transfer(cmd, fdst, [&](const Context& ctx) {
            return !srcFileName.empty() ? fs::operations::CopyFile(ctx, fdst, fsrc, srcFileName, srcFileName)
                                        : fs::sync::CopyDir(ctx, fdst, fsrc, createEmptySrcDirs);
          });
        });
      },
  });
  reports.Install(c);
  (void)c.Flags().BoolVarP(&createEmptySrcDirs, "create-empty-src-dirs", "", false,
                           "Create empty source dirs on destination after copy");
}

}  // namespace ferrow::cmd::copy
