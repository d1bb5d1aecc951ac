// Serving a remote over HTTP: one object with HEAD, GET and byte ranges,
// and directory listing pages, each counted in the request context's
// stats group.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"
#include "lib/http/request.h"

namespace ferrow::lib::http::serve {

// Object sends o: HEAD gives its headers, GET its bytes or the one range
// asked for. A range starting at or after the end is answered 416; an
// object of unknown size is sent whole, without a length.
void Object(ResponseWriter& w, Request& r, const fs::ObjectPtr& o);

// Error counts err in the context's stats group and logs it with text;
// with a response it replies 500 with text and ".".
void Error(const Context& ctx, std::string_view subject, ResponseWriter* w, std::string_view text,
           const ferrow::Error& err);

// HTTPDate writes t in UTC in the form of HTTP dates,
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(time::Time t);

}  // namespace ferrow::lib::http::serve
