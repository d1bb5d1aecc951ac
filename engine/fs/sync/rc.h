// The remote-control calls "sync/sync", "sync/copy" and "sync/move".
#pragma once

namespace ferrow::fs::sync {

// RegisterSyncCalls adds the calls to the process's registry; "sync/move"
// answers that moving a tree is not available yet.
void RegisterSyncCalls();

}  // namespace ferrow::fs::sync
