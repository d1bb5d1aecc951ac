#pragma once

#include "base/errors/errors.h"

namespace ferrow::sync {

// A send on, or a receive from an emptied, closed channel.
extern const Error ErrClosed;

}  // namespace ferrow::sync
