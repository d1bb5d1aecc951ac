// The engine's backends, registered in their fixed order. The order is the
// registry's order, which listings of backends and help show.
#pragma once

namespace ferrow::backend {

// RegisterBackends registers every backend once per process; the entry and
// the tests that open remotes by name call it.
void RegisterBackends();

}  // namespace ferrow::backend
