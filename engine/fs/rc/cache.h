// Remotes from call parameters: every call that works on a remote turns its
// "fs" parameter into one here, through the remote cache.
//
// The parameter is a remote text ("drive:photos", ":local:/tmp", "/tmp") or
// an object of texts: "type" (a backend) or "_name" (a configured remote),
// "_root" (the path) and any backend option, as in
//   {"type": "local", "_root": "/tmp", "copy_links": "true"}
// which stands for :local,copy_links='true':/tmp.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/rc/params.h"
#include "fs/types.h"

namespace ferrow::fs::rc {

// GetFsNamed gives the remote the key's value names.
Result<FsPtr> GetFsNamed(const Context& ctx, const Params& in, std::string_view key);
// GetFs is GetFsNamed of "fs".
Result<FsPtr> GetFs(const Context& ctx, const Params& in);

// GetFsNamedFileOK is GetFsNamed where the value may name a file: then the
// remote of its parent comes back with a context whose filter passes only
// that file. With filter rules in force that fails.
Result<std::pair<Context, FsPtr>> GetFsNamedFileOK(const Context& ctx, const Params& in, std::string_view key);

// GetFsAndRemoteNamed reads the path within the remote, the text under
// remote_key, first (its error comes before any remote is made), then the
// remote under fs_key.
Result<std::pair<FsPtr, std::string>> GetFsAndRemoteNamed(const Context& ctx, const Params& in,
                                                          std::string_view fs_key, std::string_view remote_key);
// GetFsAndRemote is GetFsAndRemoteNamed of "fs" and "remote".
Result<std::pair<FsPtr, std::string>> GetFsAndRemote(const Context& ctx, const Params& in);

}  // namespace ferrow::fs::rc
