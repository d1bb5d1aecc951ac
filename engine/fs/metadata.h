// Metadata of objects and directories: merging it from the source, from
// open options and from the user's mapper program before an upload.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/open_options.h"
#include "fs/types.h"

namespace ferrow::fs {

// Merge copies every pair of other into m; other's values win.
void Merge(Metadata& m, const Metadata& other);

// MergeOptions merges every MetadataOption of the list into m, in order.
void MergeOptions(Metadata& m, const OpenOptions& options);

// GetMetadata gives the entry's metadata when it offers Metadataer, else
// none.
Result<Metadata> GetMetadata(const Context& ctx, const DirEntry& entry);

// GetMetadataOptions gives the metadata to store with an upload of src to
// dst, or with a new directory: none unless the metadata option is on;
// else the source's metadata, the MetadataOptions merged over it, and then,
// when metadata_mapper is set, what the mapper program makes of it all.
Result<Metadata> GetMetadataOptions(const Context& ctx, const Fs& dst, const DirEntry& src,
                                    const OpenOptions& options);

// MetadataAsOpenOptions gives one MetadataOption holding the metadata_set
// option when it is set, else nothing.
OpenOptions MetadataAsOpenOptions(const Context& ctx);

}  // namespace ferrow::fs
