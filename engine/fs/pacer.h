// The pacer every cloud remote calls its service through: the retrying call
// gate of lib/pacer with the engine's retry count, connection limit and
// debug lines.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "lib/pacer/pacer.h"

namespace ferrow::fs {

// NewPacer makes a pacer over the calculator with low_level_retries tries
// (at least 1) and the max_connections limit of the context's options. It
// logs each change of the sleep time and each low-level retry at DEBUG
// with the subject "pacer", and marks the error of an attempt that asks for
// another try as a retry error.
std::unique_ptr<lib::pacer::Pacer> NewPacer(const Context& ctx, std::shared_ptr<lib::pacer::Calculator> calculator,
                                            time::Clock& clock = time::SystemClock());

}  // namespace ferrow::fs
