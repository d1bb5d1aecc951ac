// The copyto command.
#pragma once

namespace ferrow::cmd::copyto {

// Register adds the copyto command under the root command.
void Register();

}  // namespace ferrow::cmd::copyto
