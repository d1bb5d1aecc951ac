// The lsf command: the entries of a remote folder on standard output, one
// a line, with the fields a format string chooses.
#pragma once

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/hash/hash.h"
#include "fs/types.h"

namespace ferrow::cmd::lsf {

// Register adds the lsf command under the root command.
void Register();

// Lsf writes the listing of fsrc to out with the command's flags.
Error Lsf(const Context& ctx, const fs::FsPtr& fsrc, io::Writer& out);

// The flags Lsf reads, as set on the command line.
struct Flags {
  std::string format = "p";
  std::string timeFormat;
  std::string separator = ";";
  bool dirSlash = true;
  fs::hash::Type hashType = fs::hash::MD5;
  bool filesOnly = false;
  bool dirsOnly = false;
  bool csv = false;
  bool absolute = false;
  bool recurse = false;
};
Flags& flags();

// The time layout of "max" for a remote of that precision.
std::string maxTimeFormat(time::Duration precision);

}  // namespace ferrow::cmd::lsf
