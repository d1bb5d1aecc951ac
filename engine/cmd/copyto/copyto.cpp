/*
 * Copies a file or a whole directory to the destination named on the command line. Register adds
 * the command under the root and then installs the shared reports on it. A run checks its
 * arguments, resolves both sides, and copies inside Run and reports.Transfer.
 */
#include "cmd/copyto/copyto.h"

#include "cmd/cmd.h"
#include "cmd/reports.h"
#include "fs/operations/movecopyfile.h"
#include "fs/sync/sync.h"

namespace ferrow::cmd::copyto {

namespace {

// The per-file reports of this command, for the whole process.
Reports reports;

constexpr std::string_view kLong =
    "If source:path is a file or directory then it copies it to a file or\n"
    "directory named dest:path.\n"
    "\n"
    "This can be used to upload single files to other than their current\n"
    "name. If the source is a directory then it acts exactly like the copy\n"
    "command, without making empty directories.\n"
    "\n"
    "This doesn't transfer files that are identical on source and\n"
    "destination, testing by size and modification time or MD5SUM. It\n"
    "doesn't delete files from the destination. See the cat command with\n"
    "--offset and --count for parts of files, and --progress to see what\n"
    "is being copied.\n";

}  // namespace

void Register() {
  auto& c = Root().AddCommand({
      .Use = "copyto source:path dest:path",
      .Short = "Copy files from source to dest, skipping identical files.",
      .Long = withReportsHelp(kLong),
      .Annotations = {{"groups", "Copy,Filter,Listing,Important"}},
      .RunE = [](command::Command& cmd, std::span<const std::string> args) -> Error {
        CheckArgs(2, 2, cmd, args);
        SrcDstFiles f = NewFsSrcDstFiles(args);
        // The lambdas borrow cmd and f from this handler's frame, so they must not be called after
        // it returns.
        Run(true, true, cmd, [&cmd, &f]() -> Error {
          return reports.Transfer(cmd, f.fdst, [&](const Context& ctx) {
            // A non-empty srcFileName selects the single-file copy, where dstFileName may differ
            // from it, as in a.txt to b.txt. Otherwise the directory is copied, and the final
            // false keeps the promise in kLong that empty directories are not made.
            return !f.srcFileName.empty() ? fs::operations::CopyFile(ctx, f.fdst, f.fsrc, f.dstFileName, f.srcFileName)
                                          : fs::sync::CopyDir(ctx, f.fdst, f.fsrc, false);
          });
        });
      },
  });
  reports.Install(c);
}

}  // namespace ferrow::cmd::copyto
