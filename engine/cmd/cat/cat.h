// The cat command: the contents of files on standard output.
#pragma once

namespace ferrow::cmd::cat {

// Register adds the cat command under the root command.
void Register();

}  // namespace ferrow::cmd::cat
