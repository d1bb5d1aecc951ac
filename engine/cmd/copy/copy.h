// The copy command.
#pragma once

namespace ferrow::cmd::copy {

// Register adds the copy command under the root command.
void Register();

}  // namespace ferrow::cmd::copy
