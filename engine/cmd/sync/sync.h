// The sync command.
#pragma once

namespace ferrow::cmd::sync {

// Register adds the sync command under the root command.
void Register();

}  // namespace ferrow::cmd::sync
