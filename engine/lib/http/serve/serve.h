// Serving a remote over HTTP: one object with HEAD, GET and byte ranges,
// and directory listing pages, each counted in the request context's
// stats group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/types.h"
#include "lib/http/request.h"

namespace ferrow::lib::http::serve {

// Object sends o: HEAD gives its headers, GET its bytes or the one range
// asked for. A range starting at or after the end is answered 416; an
// object of unknown size is sent whole, without a length.
void Object(ResponseWriter& w, Request& r, const fs::ObjectPtr& o);

// The part of a body of size bytes that a request's "Range" asks for.
struct Range {
  int status = 200;    // 200 all of it, 206 a part, 416 none
  int64_t offset = 0;  // of the part
  int64_t length = 0;  // bytes to send: the size when all of it (-1 unknown)
  ferrow::Error err;   // the header could not be read (answer 400)
};
// RangeOf reads the request's range of a body of size bytes (-1 unknown:
// sent whole).
Range RangeOf(Request& r, int64_t size);
// SetRangeHeaders sets "Content-Range" for a part and "Content-Length".
void SetRangeHeaders(ResponseWriter& w, const Range& range, int64_t size);
// Unsatisfiable answers 416 for a body of size bytes.
void Unsatisfiable(ResponseWriter& w, int64_t size);
// Copy streams in to the response; length < 0 sends what comes at once.
// It gives the bytes written and the error that stopped it.
std::pair<int64_t, ferrow::Error> Copy(ResponseWriter& w, io::Reader& in, int64_t length);

// Error counts err in the context's stats group and logs it with text;
// with a response it replies 500 with text and ".".
void Error(const Context& ctx, std::string_view subject, ResponseWriter* w, std::string_view text,
           const ferrow::Error& err);

// HTTPDate writes t in UTC in the form of HTTP dates,
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(time::Time t);

}  // namespace ferrow::lib::http::serve
