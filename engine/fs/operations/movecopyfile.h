// Copying or moving one named file between two remotes, as the single-file
// forms of the copy commands do: nothing is done when an equal file is
// already there.
//
//   Error err = operations::CopyFile(ctx, fdst, fsrc, "pellumar-key.json", "keyfile.json");
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// moveOrCopyFile copies (cp) or moves srcFileName of fsrc to dstFileName of
// fdst when the transfer decision asks for it; with allowOverlap false a
// file that already is at the target is left alone.
Error moveOrCopyFile(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view dstFileName,
                     std::string_view srcFileName, bool cp, bool allowOverlap);

// CopyFile is moveOrCopyFile copying, with overlap not allowed.
Error CopyFile(const Context& ctx, const FsPtr& fdst, const FsPtr& fsrc, std::string_view dstFileName,
               std::string_view srcFileName);

}  // namespace ferrow::fs::operations
