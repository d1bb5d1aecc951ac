// The hash of every file of a remote, one line per file in the layout of
// the usual checksum files: the hash (right-aligned in the kind's width),
// two blanks, the path.
//
//   auto sum = operations::HashSum(ctx, hash::MD5, false, false, obj);
//   Error err = operations::HashLister(ctx, hash::MD5, false, true, f, &out);
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/hash/hash.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

struct HashSumResult {
  std::string sum;  // "ERROR" or "UNSUPPORTED" beside some errors
  ferrow::Error err;
};

// HashSum gives the hash of o: from the remote, or with download set by
// reading the whole file (counted as a transfer). Lower-case hex, or URL
// base64 with padding when base64 is set.
HashSumResult HashSum(const Context& ctx, hash::Type ht, bool base64, bool download, const ObjectPtr& o);

// HashLister writes the line of every file of f (filters applied, to
// --max-depth), several at a time. A file that fails is counted and
// logged, and has no line; the result is the listing's error.
Error HashLister(const Context& ctx, hash::Type ht, bool base64, bool download, const FsPtr& f, io::Writer* w);

}  // namespace ferrow::fs::operations
