// The obscure command: a password in the obscured form the configuration
// expects for password options.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::cmd::obscure {

// Register adds the obscure command under the root command.
void Register();

// readFirstLine reads in up to its first line end and gives that line
// without the line end (a CR before the LF is dropped too); the line and
// its end must fit in 64 KiB.
Result<std::string> readFirstLine(io::Reader& in);

}  // namespace ferrow::cmd::obscure
