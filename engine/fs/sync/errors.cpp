/*
 * Defines the errors a sync run gives when its time limit is reached.
 */
#include "fs/sync/errors.h"

#include "fs/fserrors/fserrors.h"

namespace ferrow::fs::sync {

const Error ErrorMaxDurationReached = errors::Sentinel("max transfer duration reached as set by --max-duration");
// Must stay below the sentinel it wraps, as initialisation follows the order of definition.
const Error ErrorMaxDurationReachedFatal = fserrors::FatalError(ErrorMaxDurationReached);

}  // namespace ferrow::fs::sync
