// Connects the low-level libraries to the global options and the error
// counter: buffer pools read max_buffer_memory and use_mmap, name
// transforms read name_transform and count their failures. Called once at
// start-up.
#pragma once

namespace ferrow::fs {

void InstallLibraryHooks();

}  // namespace ferrow::fs
