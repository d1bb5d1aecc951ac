// The copy of one object: server-side where the destination can, else in
// chunks by several streams, streamed for a source of unknown size, or an
// ordinary upload; through a partial name renamed at the end, with
// low-level retries, verification by size and hash, and the removal of
// whatever a failed copy left.
//
//   auto obj = operations::Copy(ctx, fdst, existing, "photos/a.jpg", src);
//   if (!obj) return obj.error();   // counted and logged already
//   if (!*obj) ...                  // nothing was copied (a dry run)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// Copy copies src to remote of f, replacing dst when given. It gives the
// object now stored under the final name, or none when nothing was copied
// (a dry run, a declined upload); a failure is counted and logged once.
Result<ObjectPtr> Copy(const Context& ctx, const FsPtr& f, const ObjectPtr& dst, std::string_view remote,
                       const ObjectPtr& src);

// TruncateString gives the first n bytes of s (n at most its length),
// cutting further back so that valid UTF-8 stays whole characters.
std::string TruncateString(std::string_view s, std::size_t n);

// removeFailedCopy removes what a failed copy stored, logging a failure.
void removeFailedCopy(const Context& ctx, const ObjectPtr& o);
// PartialFileName gives the name under which a file of remote is written
// before it is renamed into place: remote, a dot, check in eight
// hexadecimal digits and suffix, remote cut shorter when its file's name
// is long.
std::string PartialFileName(std::string_view remote, uint32_t check, std::string_view suffix);
// PartialFileBase gives the remote of the file whose partial name a copy
// would give remote (its name, a dot, eight hexadecimal digits, then
// suffix), or nothing when remote is no such name or its file's name was
// too long to be read back from it.
std::optional<std::string> PartialFileBase(std::string_view remote, std::string_view suffix);

// removeFailedPartialCopy removes name of f when it is there.
void removeFailedPartialCopy(const Context& ctx, const FsPtr& f, std::string_view name);

}  // namespace ferrow::fs::operations
