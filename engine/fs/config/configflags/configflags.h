// The configuration flags: the global flags of the "main" option block, and
// the flags that belong to no option block (verbosity, quiet, the
// configuration, cache and temporary paths, the delete mode, the bind
// address, disabled features, HTTP headers, upload metadata, DSCP and two
// obsolete dump switches).
//
// The command line calls AddFlags when it sets up the root command and
// SetFlags in its configuration step before each command, after the log
// options were applied. SetFlags turns the flags of the second kind into
// fields of the global options; whatever it finds wrong ends the program
// with a CRITICAL line and exit code 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/flagset/flagset.h"
#include "base/platform/net.h"
#include "fs/config_info.h"
#include "fs/types.h"

namespace ferrow::fs::config::configflags {

// AddFlags defines, in set, a flag for every option of the registered
// "main" block (without prefix), then the configuration flags. Each reads
// its FERROW_<NAME> preset and, in the main flag set, joins its help groups.
// The values are kept until SetFlags; a later AddFlags replaces them.
void AddFlags(flagset::FlagSet& set);

// SetFlags applies the configuration flags to ci, then reloads ci.
void SetFlags(ConfigInfo& ci);
// SetFlags applies them to the process-wide record.
void SetFlags();

// ParseHeaders reads "Key: Value" texts, split at the first colon and
// trimmed, in order. A text without a colon is fatal.
std::vector<std::shared_ptr<HTTPOption>> ParseHeaders(const std::vector<std::string>& headers);

// parseDSCP reads a DSCP value: a decimal number from 0 to 63, else a class
// name in any letter case ("EF", "af21", "LE"); nullopt for anything else.
std::optional<uint8_t> parseDSCP(std::string_view text);

// The host name resolver of --bind: (host) -> its addresses.
using Resolver = std::function<Result<std::vector<platform::IP>>(std::string_view host)>;
// SetResolver replaces the resolver (nullptr restores platform::LookupIP)
// and gives the previous one. For tests.
Resolver SetResolver(Resolver resolver);

}  // namespace ferrow::fs::config::configflags
