// What a handler sees of one HTTP exchange, whichever server library runs
// it: the request, and the writer of the response. The server wraps its own
// types in these, so the packages that serve calls need no server library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::lib::http {

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string Method() const = 0;
  // The request target as sent: path and query.
  virtual std::string URL() const = 0;
  // The first value of a header, by case-insensitive name.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // The body as the client sends it, read once, by the call that asked
  // for the request.
  virtual io::Reader& Body() = 0;
  // The request's context: a child of the server's base context, with the
  // values the server and its middlewares attach.
  virtual Context Ctx() const { return context::Background(); }
  // The client's address, host and port.
  virtual std::string RemoteAddr() const { return ""; }
};

// Write sends body bytes, after the status and headers on first use.
class ResponseWriter : public io::Writer {
 public:
  // SetHeader sets a header before the body starts.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // WriteHeader sends the status line and headers; at most once, before any
  // Write (which sends 200 otherwise).
  virtual void WriteHeader(int status) = 0;
  // Flush sends what was written so far.
  virtual Error Flush() = 0;
};

}  // namespace ferrow::lib::http
