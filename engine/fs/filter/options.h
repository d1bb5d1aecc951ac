// The option table of the "filter" block, bound to the fields of Options.
#pragma once

#include "fs/filter/filter.h"
#include "fs/option.h"

namespace ferrow::fs::filter {

// The 22 rows, in table order; each row's FieldName names its field of
// Options.
const fs::Options& OptionsInfo();

}  // namespace ferrow::fs::filter
