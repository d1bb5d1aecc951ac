/*
 * Describes the copy command to AddTreeCommand and hands it fs::sync::CopyDir as the function to
 * run, so no argument or flag is handled here.
 */
#include "cmd/copy/copy.h"

#include "cmd/treecommand.h"
#include "fs/sync/sync.h"

namespace ferrow::cmd::copy {

namespace {

constexpr std::string_view kLong =
    "Copy the source to the destination. Does not transfer files that are\n"
    "identical on source and destination, testing by size and modification\n"
    "time or MD5SUM. Doesn't delete files from the destination.\n"
    "\n"
    "Note that it is always the contents of the directory that is copied,\n"
    "not the directory itself. Empty source directories are not made at\n"
    "the destination unless --create-empty-src-dirs is given.\n";

}  // namespace

// Has no guard of its own against a second call; RegisterCommands makes the call inside a
// call_once.
void Register() {
  AddTreeCommand({
      .use = "copy source:path dest:path",
      .shortHelp = "Copy files from source to dest, skipping identical files.",
      .longHelp = kLong,
      .groups = "Copy,Filter,Listing,Important",
      .emptyDirsHelp = "Create empty source dirs on destination after copy",
      .tree = fs::sync::CopyDir,
  });
}

}  // namespace ferrow::cmd::copy
