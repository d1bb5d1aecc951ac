// The remote-control calls "sync/sync", "sync/copy" and "sync/move".
#pragma once

namespace ferrow::fs::sync {

// RegisterSyncCalls adds the calls to the process's registry.
void RegisterSyncCalls();

}  // namespace ferrow::fs::sync
