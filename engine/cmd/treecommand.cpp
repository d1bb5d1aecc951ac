/*
 * Turns a TreeCommand into a runnable command under the root. The value of --create-empty-src-dirs
 * is written into a TreeState that the handler reads when it runs; the handler then chooses
 * between copying one file and the command's tree step.
 */
#include "cmd/treecommand.h"

#include <memory>
#include <string>

#include "cmd/cmd.h"
#include "cmd/reports.h"
#include "fs/operations/movecopyfile.h"

namespace ferrow::cmd {

namespace {

// What a tree command keeps for the whole process: its per-file reports
// and the flag's value.
struct TreeState {
  Reports reports;
  bool createEmptySrcDirs = false;
};

}  // namespace

void AddTreeCommand(TreeCommand spec) {
  // The flag binding below keeps a plain pointer into this object; the handler's shared copy keeps
  // it alive once this function has returned.
  auto state = std::make_shared<TreeState>();
  auto& c = Root().AddCommand({
      .Use = std::string(spec.use),
      .Short = std::string(spec.shortHelp),
      .Long = withReportsHelp(spec.longHelp),
      .Annotations = {{"groups", std::string(spec.groups)}},
      .RunE = [state, tree = std::move(spec.tree)](command::Command& cmd, std::span<const std::string> args) -> Error {
        CheckArgs(2, 2, cmd, args);
        // An empty srcFileName stands for a folder source and selects tree below.
        auto [fsrc, srcFileName, fdst] = NewFsSrcFileDst(args);
        Run(true, true, cmd, [&, fsrc = fsrc, srcFileName = srcFileName, fdst = fdst]() -> Error {
          return state->reports.Transfer(cmd, fdst, [&](const Context& ctx) {
            return !srcFileName.empty() ? fs::operations::CopyFile(ctx, fdst, fsrc, srcFileName, srcFileName)
                                        : tree(ctx, fdst, fsrc, state->createEmptySrcDirs);
          });
        });
      },
  });
  state->reports.Install(c);
  (void)c.Flags().BoolVarP(&state->createEmptySrcDirs, "create-empty-src-dirs", "", false, spec.emptyDirsHelp);
}

}  // namespace ferrow::cmd
