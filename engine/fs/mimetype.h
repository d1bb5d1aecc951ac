// MIME types: from the entry itself when it knows one, else from the
// extension of its name in the engine's own table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "fs/types.h"

namespace ferrow::fs {

// MimeTypeFromName looks up the extension of the last path element (from
// its last "." on, in any letter case); "application/octet-stream" when the
// table has no entry. A type may carry parameters ("; charset=utf-8").
std::string MimeTypeFromName(std::string_view remote);

// TypeByExtension gives the type of an extension with its leading "." (in
// any letter case); "" when the table has none.
std::string TypeByExtension(std::string_view ext);
// ExtensionsByType lists, sorted, every extension registered for a type
// (its parameters do not matter).
std::vector<std::string> ExtensionsByType(std::string_view type);
// AddExtensionType registers an extension for a type: the extension maps
// to that type from now on, and the type lists the extension. A "text/"
// type without a charset is stored with "charset=utf-8". An extension
// without its leading "." or a type that does not parse is refused.
Error AddExtensionType(std::string_view ext, std::string_view type);
// AddExtensionTypesAtFirstUse registers a table of extensions as
// AddExtensionType does, when the table is first used (at once when it is
// in use already), so that rows registered at start cost nothing until a
// type is looked up. rows is called once with the function that registers
// one row; a row AddExtensionType would refuse is passed over.
using ExtensionAdder = std::function<void(std::string_view ext, std::string_view type)>;
void AddExtensionTypesAtFirstUse(std::function<void(const ExtensionAdder&)> rows);

// MimeType gives the entry's own type when it offers MimeTyper and that is
// not empty, else MimeTypeFromName of its remote.
std::string MimeType(const Context& ctx, const DirEntry& entry);

// MimeTypeDirEntry gives MimeType for an Object, "inode/directory" for a
// Directory and "" for anything else.
std::string MimeTypeDirEntry(const Context& ctx, const DirEntry& entry);

}  // namespace ferrow::fs
