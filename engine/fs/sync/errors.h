// The errors of a sync run that its callers test for.
#pragma once

#include "base/errors/errors.h"

namespace ferrow::fs::sync {

// A run that went past --max-duration: "max transfer duration reached as
// set by --max-duration". The plain form is what callers compare with; the
// run returns the fatal form, which wraps it.
extern const Error ErrorMaxDurationReached;
extern const Error ErrorMaxDurationReachedFatal;

}  // namespace ferrow::fs::sync
