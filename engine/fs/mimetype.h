// MIME types: from the entry itself when it knows one, else from the
// extension of its name in the engine's own table.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "fs/types.h"

namespace ferrow::fs {

// MimeTypeFromName looks up the extension of the last path element (from
// its last "." on, in any letter case); "application/octet-stream" when the
// table has no entry. A type may carry parameters ("; charset=utf-8").
std::string MimeTypeFromName(std::string_view remote);

// MimeType gives the entry's own type when it offers MimeTyper and that is
// not empty, else MimeTypeFromName of its remote.
std::string MimeType(const Context& ctx, const DirEntry& entry);

// MimeTypeDirEntry gives MimeType for an Object, "inode/directory" for a
// Directory and "" for anything else.
std::string MimeTypeDirEntry(const Context& ctx, const DirEntry& entry);

}  // namespace ferrow::fs
