// The tree transfer commands (sync, copy): two arguments, a source file
// copied on its own, a source folder handed to the command's tree step,
// with the report flags and --create-empty-src-dirs.
//
//   AddTreeCommand({.use = "copy source:path dest:path", ..., .tree = fs::sync::CopyDir});
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"

namespace ferrow::cmd {

struct TreeCommand {
  std::string_view use;
  std::string_view shortHelp;
  std::string_view longHelp;  // the report options' help is added below it
  std::string_view groups;
  std::string_view emptyDirsHelp;  // the help of --create-empty-src-dirs
  std::function<Error(const Context&, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool createEmptySrcDirs)> tree;
};

// AddTreeCommand adds the command under the root command.
void AddTreeCommand(TreeCommand spec);

}  // namespace ferrow::cmd
