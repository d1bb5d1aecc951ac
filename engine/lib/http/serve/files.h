// Files of a local folder served as they are: the web GUI, its plugins and
// the folder given to the remote-control server.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace ferrow::lib::http::serve {

// SafeRelativePath tells whether a decoded request path may name something
// inside a folder: no segment is "..", and no backslash or NUL anywhere.
bool SafeRelativePath(std::string_view path);

// File sends the file at path (decoded, "/" separated) inside root: GET
// and HEAD only, a folder as its "index.html". Paths SafeRelativePath
// refuses, missing files and folders without an index are 404.
void File(ResponseWriter& w, Request& r, const std::string& root, std::string_view path);

}  // namespace ferrow::lib::http::serve
