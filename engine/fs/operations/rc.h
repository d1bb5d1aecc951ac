// The remote-control calls of the transfer operations: listing, stat and
// usage of a remote, single-file moves and copies, the directory and file
// operations, uploads from the request body, sizes, public links, the
// description of a remote, backend commands, local disk usage, the check
// of two trees and hash sums.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/rc/params.h"

namespace ferrow::fs::operations {

// RegisterOperationsCalls adds the calls to the process's registry in
// their fixed order; the program's start and the tests call it.
void RegisterOperationsCalls();

// rcCheck is the handler of "operations/check".
Result<rc::Params> rcCheck(const Context& ctx, const rc::Params& in);

// stringWriter collects what is written to it as lines: each write, less
// one trailing line feed, is one line. Writers on several tasks may share
// it.
class stringWriter final : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ferrow::fs::operations
