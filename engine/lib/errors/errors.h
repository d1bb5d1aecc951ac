// Walking an error chain: the one way the engine looks inside an error.
#pragma once

#include <functional>

#include "base/errors/errors.h"

namespace ferrow::lib::errors {

// The callback of Walk; returning true stops the walk (of the branch).
using WalkFunc = std::function<bool(const Error&)>;

// Walk visits err and the errors it wraps, outermost first:
//   - an error that wraps several errors starts a walk of each of them in
//     turn, and the walk of err ends there (a callback's true ends only the
//     branch it was returned in);
//   - an error that wraps one error continues with it;
//   - the walk ends at an error that wraps nothing, or whose next error is
//     the same error (an error that names itself as its cause).
// Call it qualified (lib::errors::Walk): unqualified, argument-dependent
// lookup prefers the plain depth-first ferrow::Walk.
void Walk(const Error& err, const WalkFunc& fn);

}  // namespace ferrow::lib::errors
