// The registry of remote-control calls. Packages add their calls while the
// program starts; the server looks them up by path and runs them.
//
//   rc::Add({.Path = "core/pid", .Fn = Pid, .Title = "Return PID of current process"});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/rc/params.h"

namespace ferrow::fs::rc {

// Func is the shape of every call: the input parameters to the output ones.
using Func = std::function<Result<Params>(const Context& ctx, const Params& in)>;

struct Call {
  std::string Path;  // "core/version": words separated by "/", none at the ends
  Func Fn;           // never shown
  std::string Title;  // one line
  // The server runs the call only with authentication set up or rc_no_auth.
  bool AuthRequired = false;
  std::string Help;
  bool NeedsRequest = false;   // the server adds the HTTP request as "_request"
  bool NeedsResponse = false;  // the server adds the response writer as "_response"

  // The JSON form: Path, Title, AuthRequired, Help, NeedsRequest, NeedsResponse.
  Params ToParams() const;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Add stores the call under its path without leading or trailing "/" and
  // with its help trimmed; a later call of the same path replaces it.
  void Add(Call call);
  // Get gives the call stored under exactly that path, or nullptr.
  std::shared_ptr<const Call> Get(std::string_view path) const;
  // List gives every call, sorted by path.
  std::vector<std::shared_ptr<const Call>> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Call>, std::less<>> calls_;
};

// The process's registry.
Registry& Calls();
// Add adds a call to the process's registry.
void Add(Call call);

}  // namespace ferrow::fs::rc
