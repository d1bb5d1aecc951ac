/*
 * The lookup error callers match with Is, and an exit status turned into an error.
 */
#include "base/process/process.h"

#include "base/errors/new.h"

namespace ferrow::process {

const Error ErrNotFound = errors::Sentinel("executable file not found in $PATH");

Error ExitStatus::Err() const {
  if (Success()) return nullptr;
  return errors::Text(String());
}

}  // namespace ferrow::process
