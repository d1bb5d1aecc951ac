#include "cmd/copyto/copyto.h"

#include "cmd/cmd.h"
#include "fs/operations/movecopyfile.h"
#include "fs/sync/sync.h"

namespace ferrow::cmd::copyto {

namespace {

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
  Root().AddCommand({
      .Use = "copyto source:path dest:path",
      .Short = "Copy files from source to dest, skipping identical files.",
      .Long = std::string(kLong),
      .Annotations = {{"groups", "Copy,Filter,Listing,Important"}},
      .RunE = [](command::Command& cmd, std::span<const std::string> args) -> Error {
        CheckArgs(2, 2, cmd, args);
        SrcDstFiles f = NewFsSrcDstFiles(args);
        Run(true, true, cmd, [&f]() -> Error {
          const Context ctx = context::Background();
          if (!f.srcFileName.empty()) return fs::operations::CopyFile(ctx, f.fdst, f.fsrc, f.dstFileName, f.srcFileName);
          return fs::sync::CopyDir(ctx, f.fdst, f.fsrc, false);
        });
      },
  });
}

}  // namespace ferrow::cmd::copyto
