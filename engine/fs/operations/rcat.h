// Between a remote and a plain stream: Cat writes the files of a remote
// path to a writer; Rcat uploads a stream of unknown length, small ones as
// ordinary files, longer ones streamed or spooled to a temporary file, and
// verifies the result.
//
//   operations::Cat(ctx, f, &out, 0, -1, "\n");
//   auto obj = operations::Rcat(ctx, f, "key.json", std::move(in), time::Time::Unix(t));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/time.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// Cat writes every file under f (filters and --max-depth applied) to w:
// from offset (negative: from the end of each file), count bytes (negative:
// to the end), each followed by sep. Failures of single files are counted
// and logged; the walk's error is returned.
Error Cat(const Context& ctx, const FsPtr& f, io::Writer& w, int64_t offset, int64_t count, std::string_view sep);

// catObject is Cat's task for one object o. Objects of one call share mu,
// held from the first byte written to the end of the separator, so their
// outputs never interleave. An object of unknown size read from a negative
// offset is asked for its last -offset bytes.
void catObject(const Context& ctx, const ObjectPtr& o, io::Writer& w, int64_t offset, int64_t count,
               std::string_view sep, std::mutex& mu);

// rcatSrc uploads in to dstFileName of fdst and closes it. A dry run reads
// the input away and stores nothing: no object, and no error unless the
// read failed. An upload that does not verify is removed.
Result<ObjectPtr> rcatSrc(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName,
                          std::unique_ptr<io::ReadCloser> in, const std::optional<Metadata>& meta, time::Time modTime,
                          const InfoPtr& srcFs);

// Rcat is rcatSrc without a source remote.
Result<ObjectPtr> Rcat(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName,
                       std::unique_ptr<io::ReadCloser> in, time::Time modTime,
                       const std::optional<Metadata>& meta = std::nullopt);

// RcatSize uploads size bytes of in (-1: not known, through Rcat) to
// dstFileName of fdst. It reads in but never closes it. A dry run reads
// in to its end and stores nothing. Failures are logged on the name.
Result<ObjectPtr> RcatSize(const Context& ctx, const FsPtr& fdst, std::string_view dstFileName, io::Reader& in,
                           int64_t size, time::Time modTime, const std::optional<Metadata>& meta = std::nullopt);

}  // namespace ferrow::fs::operations
