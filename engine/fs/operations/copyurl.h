// Copying a URL to a remote: the URL is downloaded with the engine's HTTP
// client and uploaded as one object, named by the caller, by the last
// element of the URL's path or by the Content-Disposition header.
//
//   auto obj = operations::CopyURL(ctx, f, "", "https://host/dir/file.zip", true, false, false);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/time.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// Uploads one downloaded body: the object name, the body, its length (-1
// when the server sent none) and its modification time.
using copyURLUpload =
    std::function<Error(const Context& ctx, std::string_view dstFileName, io::ReadCloser& in, int64_t size,
                        time::Time modTime)>;

// copyURLFn GETs url (http and https only, also along redirects) and hands
// the body to fn, which must not close it: the body is closed here on every
// way out. With autoFilename the name comes from the URL's last path
// element, or with dstFileNameFromHeader from the Content-Disposition
// header; else dstFileName is used. The modification time is the
// Last-Modified header's, else now.
Error copyURLFn(const Context& ctx, std::string_view dstFileName, std::string_view url, bool autoFilename,
                bool dstFileNameFromHeader, const copyURLUpload& fn);

// CopyURL copies url to fdst as copyURLFn names it, through RcatSize; with
// noClobber an existing object of that name fails the copy before any of
// the body is read.
Result<ObjectPtr> CopyURL(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName, std::string_view url,
                          bool autoFilename, bool dstFileNameFromHeader, bool noClobber);

}  // namespace ferrow::fs::operations
