// The "main" block of global options: the table of every option of the
// global record, and its registration bound to the process-wide record.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "fs/option.h"
#include "fs/registry.h"

namespace ferrow::fs {

// ConfigOptionsInfo is the "main" block: its table (defaults taken from a
// default-constructed ConfigInfo) bound to the process-wide record, with
// Reload of that record as its reload operation.
const OptionsInfo& ConfigOptionsInfo();

// RegisterMainOptions registers and loads the "main" block, then sets the
// log level to InitialLogLevel of args (the raw program arguments), so that
// until the command line is parsed only DEBUG (when asked for) or NOTICE
// applies.
void RegisterMainOptions(std::span<const std::string> args = {});

}  // namespace ferrow::fs
