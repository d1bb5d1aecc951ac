// Connects the low-level libraries to the global options and the error
// counter: buffer pools read max_buffer_memory and use_mmap, name
// transforms read name_transform, count their failures and know file
// extensions by the MIME table. Called once at
// start-up.
#pragma once

namespace ferrow::fs {

void InstallLibraryHooks();

}  // namespace ferrow::fs
