/*
 * Adds the sync command by handing its texts and its transfer step to the helper that the tree
 * commands share. No transfer logic sits here: Register passes fs::sync::Sync as the step, and
 * AddTreeCommand builds the command, its flags and its handler around it. That handler calls Sync
 * when the source is a folder; a source that names a single file is copied on its own and never
 * reaches Sync.
 */
#include "cmd/sync/sync.h"

#include "cmd/treecommand.h"
#include "fs/sync/sync.h"

namespace ferrow::cmd::sync {

namespace {

// The report options' help is added below this text, so it holds only what is particular to sync.
// Users rely on it for what a run deletes, so it has to change together with the behaviour of
// Sync.
constexpr std::string_view kLong =
    "Sync the source to the destination, changing the destination only.\n"
    "Doesn't transfer files that are identical on source and destination,\n"
    "testing by size and modification time or MD5SUM. Destination is\n"
    "updated to match source, including deleting files if necessary\n"
    "(except duplicate objects, see below).\n"
    "\n"
    "**Important**: Since this can cause data loss, test first with the\n"
    "--dry-run or the --interactive/-i flag.\n"
    "\n"
    "    ferrow sync --dry-run SOURCE remote:DESTINATION\n"
    "\n"
    "Files are deleted from the destination after all transfers are done,\n"
    "unless --delete-before or --delete-during says otherwise. Note that\n"
    "files in the destination won't be deleted if there were any errors at\n"
    "any point. The --max-delete flag limits how many files a run may\n"
    "delete.\n"
    "\n"
    "Some providers can hold several objects of the same name in one\n"
    "directory. Such duplicate objects are not synced: the first one listed\n"
    "takes part in the sync, the others are logged as duplicates and left\n"
    "alone, on the source and on the destination, so a duplicate in the\n"
    "destination is not deleted. Two source files whose names differ only\n"
    "in Unicode normal form, or only in case towards a case-insensitive\n"
    "destination, would share one name there: that is an error naming\n"
    "both, so the run fails.\n"
    "\n"
    "A source folder that has become a file of the same name (or a file\n"
    "that has become a folder) replaces the destination's entry: the old\n"
    "one is deleted (within --max-delete, into --backup-dir when given, not\n"
    "under --dry-run) and the new one transferred.\n"
    "\n"
    "It is always the contents of the directory that is synced, not the\n"
    "directory itself.\n";

}  // namespace

void Register() {
  // The step is called with the destination before the source, the reverse of the order in .use.
  AddTreeCommand({
      .use = "sync source:path dest:path",
      .shortHelp = "Make source and dest identical, modifying destination only.",
      .longHelp = kLong,
      .groups = "Sync,Copy,Filter,Listing,Important",
      .emptyDirsHelp = "Create empty source dirs on destination after sync",
      .tree = fs::sync::Sync,
  });
}

}  // namespace ferrow::cmd::sync
