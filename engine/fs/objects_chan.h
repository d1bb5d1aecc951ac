// A bounded queue of objects handed from a producer to a pool of workers
// (the deleters); the producer fills it and then closes it. A send that
// fails (the queue was closed under it) tells the producer to stop.
#pragma once

#include <memory>

#include "base/sync/channel.h"
#include "fs/types.h"

namespace ferrow::fs {

using ObjectsChan = ferrow::sync::Channel<ObjectPtr>;
using ObjectsChanPtr = std::shared_ptr<ObjectsChan>;

}  // namespace ferrow::fs
