// The filter applied to the engine's own entries: objects, remotes and
// listings, and the registration of the "filter" option block.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "fs/filter/filter.h"
#include "fs/types.h"

namespace ferrow::fs::filter {

// IncludeObject decides an object, reading its modification time only when
// a time bound is set and its metadata only when metadata rules exist; a
// metadata read that fails is logged and the object decided without it.
bool IncludeObject(const Filter& f, const Context& ctx, const ObjectInfo& o);

// ExistsIn answers "is this a file of the remote" for the directory
// decisions, through fs::FileExists.
Filter::FileExistsFn ExistsIn(std::shared_ptr<Fs> remote);

// ListContainsExcludeFile: one of the listing's objects is a marker file.
bool ListContainsExcludeFile(const Filter& f, const DirEntries& entries);

// RegisterFilterOptions registers the "filter" block over the filter
// options record, with Reload as its reload.
void RegisterFilterOptions();

}  // namespace ferrow::fs::filter
