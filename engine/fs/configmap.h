// The chain of settings of one remote or global block: which source a
// setting is taken from, in order of precedence.
//
//   connection-string parameter
//   > backend flag changed from its default
//   > FERROW_CONFIG_<REMOTE>_<KEY>
//   > FERROW_<PREFIX>_<OPTION> (then FERROW_<OPTION> for a no-prefix option)
//   > the remote's section of the configuration file
//   > the option's default
//
// Values a backend saves go to the configuration file only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/config/configmap/configmap.h"
#include "fs/option.h"

namespace ferrow::fs {

// ConfigMap builds the chain. prefix is the backend's option prefix ("" for
// a global block), options its table (may be null), name the remote's name
// (may be empty), params the connection-string parameters (may be null).
config::configmap::Map ConfigMap(std::string_view prefix, std::shared_ptr<const Options> options,
                                 std::string_view name, const config::configmap::Simple* params);

}  // namespace ferrow::fs
