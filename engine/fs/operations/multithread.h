// Copying a large file in chunks by several streams at once, into a
// destination that can write at offsets (OpenWriterAt) or take a multipart
// upload (OpenChunkWriter).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/accounting/stats.h"
#include "fs/features.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// doMultiThreadCopy: the copy of src to f should use several streams.
// Files of no or unknown size never do.
bool doMultiThreadCopy(const Context& ctx, const FsPtr& f, const ObjectPtr& src);

// multiThreadCopy copies src to remote of f in chunks, with up to streams
// chunks at once; a failure before the upload completed removes what was
// written.
Result<ObjectPtr> multiThreadCopy(const Context& ctx, const FsPtr& f, std::string_view remote, const ObjectPtr& src,
                                  int streams, const accounting::TransferPtr& tr, const OpenOptions& options);

// calculateNumChunks: size over chunkSize (above 0), rounded up.
int64_t calculateNumChunks(int64_t size, int64_t chunkSize);

// The chunk writer over OpenWriterAt: each chunk written at its offset
// through a write buffer.
class writerAtChunkWriter final : public ChunkWriter {
 public:
  Error Abort(const Context& ctx) override;
  Error Close(const Context& ctx) override;
  Result<int64_t> WriteChunk(const Context& ctx, int chunk, io::ReadSeeker& reader) override;

  std::string remote;
  int64_t size = 0;
  std::unique_ptr<WriterAtCloser> writerAt;
  int64_t chunkSize = 0;
  int64_t chunks = 0;
  int64_t writeBufferSize = 0;
  FsPtr f;
  bool closed = false;
};

}  // namespace ferrow::fs::operations
