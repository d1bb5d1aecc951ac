/*
 * Copies one file as chunks that are read and written in parallel. doMultiThreadCopy decides
 * whether a file qualifies, and multiThreadCopy opens a chunk writer, cuts the size into parts and
 * runs copyChunk for them in a group with a limit. The writer is the destination's own or, failing
 * that, writerAtChunkWriter over a file that can be written at offsets. Close may follow only when
 * the tasks have ended without error or cancellation. An error before that goes to Abort, unless
 * the writer asks for its parts to be left.
 */
#include "fs/operations/multithread.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/sync/errgroup.h"
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "fs/open_options.h"
#include "fs/operations/reopen.h"
#include "fs/sizesuffix.h"
#include "lib/atexit/atexit.h"
#include "lib/pool/pool.h"

namespace ferrow::fs::operations {

namespace {

// Writes at a moving offset of a file written at offsets.
class offsetWriter final : public io::Writer {
 public:
  offsetWriter(WriterAtCloser& w, int64_t off) : w_(w), off_(off) {}
  io::IOResult Write(io::ConstBytes p) override {
    io::IOResult r = w_.WriteAt(p, off_);
    // The offset moves by what was written, so after a short write the next one continues right
    // behind it.
    off_ += static_cast<int64_t>(r.n);
    return r;
  }

 private:
  WriterAtCloser& w_;
  int64_t off_;
};

// Collects small writes into writes of the buffer's size.
class bufferedWriter final : public io::Writer {
 public:
  // The size must be at least 1, as a buffer of 0 would make no progress in Write. WriteChunk
  // creates one only for a positive setting. With size 4, a write of 10 bytes passes on two blocks
  // of 4 and keeps 2 until Flush.
  bufferedWriter(io::Writer& w, std::size_t size) : w_(w), size_(size) { buf_.reserve(size); }
  io::IOResult Write(io::ConstBytes p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      const std::size_t n = std::min(size_ - buf_.size(), p.size() - done);
      buf_.append(p.data() + done, n);
      done += n;
      if (buf_.size() == size_) {
        // The count leaves out the piece just added, since the block holding it did not get
        // through.
        if (Error err = Flush()) return {done - n, err};
      }
    }
    return {done, {}};
  }
  Error Flush() {
    if (buf_.empty()) return nullptr;
    Error err = io::WriteAll(w_, buf_);
    // Emptied after a failed write too, so a later flush does not send the same bytes again.
    buf_.clear();
    return err;
  }

 private:
  io::Writer& w_;
  std::size_t size_;
  std::string buf_;
};

// What the chunk tasks of one copy share, read only.
struct multiThreadCopyState {
  // The context of the task group, which a task checks before it starts its chunk.
  Context ctx;
  int64_t partSize = 0;
  int64_t size = 0;
  ObjectPtr src;
  accounting::AccountPtr acc;
  // Serves the log lines alone; the bounds of a chunk come from partSize and size.
  int64_t numChunks = 0;
  bool noBuffering = false;

  Error copyChunk(const Context& gctx, int64_t chunk, ChunkWriter& writer) const;
};

// Chunks count from 0 and the last may be short. With size 10 and partSize 4, chunk 2 starts at 8,
// ends at min(10, 12) = 10 and has length 2.
Error multiThreadCopyState::copyChunk(const Context& gctx, int64_t chunk, ChunkWriter& writer) const {
  const int64_t start = chunk * partSize;
  if (start >= size) return nullptr;
  const int64_t end = std::min(size, start + partSize);
  const int64_t length = end - start;
  Error err;
  // The lambda holds its own reference to the account, so the reader can keep it as long as it
  // likes.
  auto account = [acc = acc](int n) { return acc->AccountRead(n); };

  Debugf(src, "multi-thread copy: chunk %d/%d (%d-%d) size %v starting", chunk + 1, numChunks, start, end,
         SizeSuffix(length));
  // The range includes its last byte, hence end - 1: chunk 0 of the example above asks for bytes 0
  // to 3.
  auto rc = Open(gctx, src, {std::make_shared<RangeOption>(start, end - 1)});
  if (!rc) {
    err = errors::New("multi-thread copy: failed to open source: %w", rc.error());
  } else {
    std::unique_ptr<lib::pool::RW> rw;
    io::ReadSeeker* reader = rc->get();
    // Unbuffered, the writer reads straight from the source. Otherwise the whole chunk is first
    // read into pool memory, which the writer can seek in without going back to the source.
    if (noBuffering) {
      (*rc)->SetAccounting(account);
    } else {
      rw = std::make_unique<lib::pool::RW>(lib::pool::Global());
      rw->Reserve(length);
      io::CopyNResult copied = io::CopyN(*rw, **rc, length);
      if (copied.err) err = errors::New("multi-thread copy: failed to read chunk: %w", copied.err);
      // Set after the chunk has been filled, so what counts is the writer's reading from memory
      // and not the reading from the source.
      rw->SetAccounting(account);
      reader = rw.get();
    }
    if (!err) {
      auto n = writer.WriteChunk(gctx, static_cast<int>(chunk), *reader);
      if (!n) {
        err = errors::New("multi-thread copy: failed to write chunk: %w", n.error());
      } else {
        Debugf(src, "multi-thread copy: chunk %d/%d (%d-%d) size %v finished", chunk + 1, numChunks, start, end,
               SizeSuffix(*n));
      }
    }
    // Closed after failures as well. Both calls get err, so that a failing close can fail the
    // chunk.
    CheckClose(**rc, &err);
    if (rw) CheckClose(*rw, &err);
  }
  if (err) Debugf(src, "multi-thread copy: chunk %d/%d failed: %v", chunk + 1, numChunks, err);
  return err;
}

using OpenChunkWriterFn =
    std::function<Result<ChunkWriterStart>(const Context&, std::string_view, const ObjectInfoPtr&, const OpenOptions&)>;

// The chunk writer over a destination that writes at offsets.
OpenChunkWriterFn openChunkWriterFromOpenWriterAt(const FsPtr& f, int64_t chunkSize, int64_t writeBufferSize) {
  // The captured values are copies, so the returned function may outlive this call.
  return [f, chunkSize, writeBufferSize](const Context& ctx, std::string_view remote, const ObjectInfoPtr& src,
                                         const OpenOptions&) -> Result<ChunkWriterStart> {
    const int64_t size = src->Size();
    auto writerAt = f->Features()->OpenWriterAt(ctx, remote, size);
    if (!writerAt) return Unexpected(writerAt.error());
    if (writeBufferSize > 0) Debugf(src->Remote(), "multi-thread copy: write buffer set to %d", writeBufferSize);
    auto w = std::make_shared<writerAtChunkWriter>();
    w->remote = std::string(remote);
    w->size = size;
    w->writerAt = std::move(*writerAt);
    w->chunkSize = chunkSize;
    // The test keeps a chunk size of 0 from dividing by zero. multiThreadCopy turns such a writer
    // down afterwards.
    w->chunks = chunkSize > 0 ? calculateNumChunks(size, chunkSize) : 0;
    w->writeBufferSize = writeBufferSize;
    w->f = f;
    ChunkWriterInfo info{chunkSize, GetConfig(ctx)->MultiThreadStreams, false};
    return ChunkWriterStart{info, w};
  };
}

// One lock shared by the writers of all copies. It covers the closed flag and the closing itself,
// so a second caller returns after the first close has ended.
std::mutex& writerAtMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Division rounding up: size 10 with chunks of 4 gives 13 / 4 = 3, size 8 gives 11 / 4 = 2. The
// chunk size must be at least 1.
int64_t calculateNumChunks(int64_t size, int64_t chunkSize) { return (size + chunkSize - 1) / chunkSize; }

// A file qualifies when more than one stream is configured, the source allows it, the size reaches
// the cut-off and the destination can take chunks. A size equal to the cut-off is enough.
bool doMultiThreadCopy(const Context& ctx, const FsPtr& f, const ObjectPtr& src) {
  auto ci = GetConfig(ctx);
  if (ci->MultiThreadStreams <= 1) return false;
  const InfoPtr srcFs = src->Fs();
  if (srcFs->Features()->NoMultiThreading) return false;
  const int64_t size = src->Size();
  // Empty files and those of unknown size go as one stream whatever the
  // cut-off says: the chunked copy has nothing to cut them into.
  if (size <= 0 || size < ci->MultiThreadCutoff.Int64()) return false;
  const Features* features = f->Features();
  if (!features->OpenChunkWriter && !features->OpenWriterAt) return false;
  // Between two local disks the chunked copy is used only when the number of streams was set
  // explicitly.
  if (!ci->MultiThreadSet && features->IsLocal && srcFs->Features()->IsLocal) return false;
  return true;
}

Result<ObjectPtr> multiThreadCopy(const Context& ctx, const FsPtr& f, std::string_view remote, const ObjectPtr& src,
                                  int streams, const accounting::TransferPtr& tr, const OpenOptions& options) {
  auto ci = GetConfig(ctx);
  const Features* features = f->Features();
  OpenChunkWriterFn openChunkWriter;
  bool noBuffering = false;
  bool viaWriterAt = false;
  // The destination's own chunk writer is preferred when it offers both ways.
  if (features->OpenChunkWriter) {
    openChunkWriter = features->OpenChunkWriter;
    // A local source can be read again cheaply, so holding chunks in memory would gain little.
    if (src->Fs()->Features()->IsLocal) {
      noBuffering = true;
      Debugf(src, "multi-thread copy: disabling buffering because source is local disk");
    } else if (features->ChunkWriterDoesntSeek) {
      noBuffering = true;
      Debugf(src, "multi-thread copy: disabling buffering because destination has set ChunkWriterDoesntSeek");
    }
  } else if (features->OpenWriterAt) {
    openChunkWriter =
        openChunkWriterFromOpenWriterAt(f, ci->MultiThreadChunkSize.Int64(), ci->MultiThreadWriteBufferSize.Int64());
    viaWriterAt = true;
    noBuffering = true;
    Debugf(src, "multi-thread copy: disabling buffering because destination uses OpenWriterAt");
  } else {
    return Unexpected(errors::Text("multi-thread copy: neither OpenChunkWriter nor OpenWriterAt supported"));
  }
  const int64_t size = src->Size();
  // Both sizes are refused before the writer is opened, so there is nothing to abort yet.
  if (size < 0) return Unexpected(errors::Text("multi-thread copy: can't copy unknown sized file"));
  if (size == 0) return Unexpected(errors::Text("multi-thread copy: can't copy zero sized file"));

  auto started = openChunkWriter(ctx, remote, src, options);
  if (!started) return Unexpected(errors::New("multi-thread copy: failed to open chunk writer: %w", started.error()));
  const ChunkWriterInfo info = started->first;
  const std::shared_ptr<ChunkWriter> writer = started->second;

  // Cancelling cctx stops the chunk tasks, while closing and looking up the object go on with the
  // caller's ctx.
  auto [cctx, cancel] = context::WithCancel(ctx);
  // The abort must reach the destination even when the copy was cancelled.
  const Context abortCtx = context::WithoutCancel(ctx);
  // Atomic, because the clean-up may also run on program exit while the copy is still busy.
  std::atomic<bool> uploaded{false};
  Error err;
  // The clean-up refers to err and uploaded in this frame, so finish has to be called before the
  // function returns. The writer is held by a shared pointer and stays alive for the abort.
  auto finish = lib::atexit::OnError(&err, [&uploaded, info, writer, abortCtx, src, cancel = cancel] {
    cancel();
    if (info.LeavePartsOnError || uploaded.load()) return;
    Debugf(src, "multi-thread copy: cancelling transfer on exit");
    if (Error abortErr = writer->Abort(abortCtx)) Debugf(src, "multi-thread copy: abort failed: %v", abortErr);
  });

  // The work sits in a lambda so that its many early returns all lead to the same clean-up below.
  auto body = [&]() -> Result<ObjectPtr> {
    // Tested after the writer was opened, so that this refusal goes through the clean-up as well.
    if (info.ChunkSize < 1) {
      return Unexpected(errors::New("multi-thread copy: the chunk writer asks for chunks of %d bytes, at least 1 is "
                                    "needed",
                                    info.ChunkSize));
    }
    int64_t chunkSize = info.ChunkSize;
    if (size < chunkSize) {
      Debugf(src, "multi-thread copy: chunk size %v was bigger than source file size %v", SizeSuffix(chunkSize),
             SizeSuffix(size));
      chunkSize = size;
    }
    int64_t wantStreams = streams;
    // With 4 streams and a writer that asks for 8, the result is 8 either way. If it asks for 2,
    // the result is 2 when the option was not set and 4 when it was.
    if (!ci->MultiThreadSet || info.Concurrency > streams) {
      Debugf(src, "multi-thread copy: using backend concurrency of %d instead of --multi-thread-streams %d",
             info.Concurrency, streams);
      wantStreams = info.Concurrency;
    }
    const int64_t numChunks = calculateNumChunks(size, chunkSize);
    if (wantStreams > numChunks) {
      Debugf(src, "multi-thread copy: number of streams %d was bigger than number of chunks %d", wantStreams,
             numChunks);
      wantStreams = numChunks;
    }
    // At least one task must be able to run, even if the writer reports a concurrency of 0.
    const int limit = static_cast<int>(std::max<int64_t>(wantStreams, 1));
    sync::ErrGroup g(cctx);
    g.SetLimit(limit);
    // The account has no reader of its own; the tasks feed it their byte counts. They refer to mc,
    // so Wait must come before it goes out of scope.
    multiThreadCopyState mc{g.Ctx(), chunkSize, size, src, tr->Account(ctx, nullptr), numChunks, noBuffering};
    Debugf(src, "Starting multi-thread copy with %d chunks of size %v with %v parallel streams", numChunks,
           SizeSuffix(chunkSize), limit);
    for (int64_t chunk = 0; chunk < numChunks; ++chunk) {
      // Go can block while the group is full, so the cancellation is looked at before each new
      // chunk.
      if (g.Ctx().Done()) break;
      g.Go([&mc, &writer, chunk]() -> Error {
        // A place may come free only once the group was cancelled.
        if (mc.ctx.Done()) return mc.ctx.Err();
        return mc.copyChunk(mc.ctx, chunk, *writer);
      });
    }
    if (Error chunkErr = g.Wait()) return Unexpected(chunkErr);
    // Cancelled between chunks, with none failing: chunks are missing and
    // the upload must not be completed.
    if (Error cancelled = cctx.Err()) return Unexpected(cancelled);
    if (Error closeErr = writer->Close(ctx)) {
      return Unexpected(errors::New("multi-thread copy: failed to close object after copy: %w", closeErr));
    }
    // Set directly after the close: if the look-up or the metadata below fails, the complete file
    // is kept and not aborted.
    uploaded = true;
    auto obj = f->NewObject(ctx, remote);
    if (!obj) return Unexpected(errors::New("multi-thread copy: failed to find object after copy: %w", obj.error()));
    // OpenWriterAt was given just the name and the size, so the metadata or the modification time
    // has to be set on the finished object.
    if (viaWriterAt) {
      auto* setter = dynamic_cast<SetMetadataer*>(obj->get());
      if (ci->Metadata && setter) {
        auto meta = GetMetadataOptions(ctx, *f, *src, options);
        if (!meta) {
          return Unexpected(errors::New("multi-thread copy: failed to read metadata from source object: %w",
                                        meta.error()));
        }
        // SetModTime is not called on this branch, so a source without an "mtime" entry gets its
        // modification time added here.
        if (!meta->contains("mtime")) (*meta)["mtime"] = src->ModTime(ctx).RFC3339Nano();
        if (Error setErr = setter->SetMetadata(ctx, *meta)) {
          return Unexpected(errors::New("multi-thread copy: failed to set metadata: %w", setErr));
        }
      } else {
        if (ci->Metadata) {
          Errorf(*obj, "multi-thread copy: can't set metadata as SetMetadata isn't implemented in: %v", f);
        }
        Error setErr = (*obj)->SetModTime(ctx, src->ModTime(ctx));
        // A destination that cannot set the time does not make the copy fail; the data is already
        // in place.
        if (setErr && !Is(setErr, ErrorModTimeUnsettable) && !Is(setErr, ErrorModTimeNeedsDelete)) {
          return Unexpected(errors::New("multi-thread copy: failed to set modification time: %w", setErr));
        }
      }
    }
    Debugf(src, "Finished multi-thread copy with %d parts of size %v", numChunks, SizeSuffix(chunkSize));
    return obj;
  };
  Result<ObjectPtr> result = body();
  // The clean-up looks at err, so it has to be filled before finish runs.
  if (!result) err = result.error();
  finish();
  cancel();
  return result;
}

// The chunk number alone gives the offset, so chunks can be written in any order and at the same
// time.
Result<int64_t> writerAtChunkWriter::WriteChunk(const Context&, int chunk, io::ReadSeeker& reader) {
  Debugf(remote, "writing chunk %v", chunk);
  int64_t expected = chunkSize;
  // With size 10 and chunks of 4, chunk 2 is the last and expects 10 % 4 = 2 bytes. With size 8
  // there is no remainder and the last chunk expects the full 4.
  if (chunk + 1 == chunks && size % chunkSize != 0) expected = size % chunkSize;
  offsetWriter out(*writerAt, static_cast<int64_t>(chunk) * chunkSize);
  std::unique_ptr<bufferedWriter> buffered;
  io::Writer* w = &out;
  if (writeBufferSize > 0) {
    buffered = std::make_unique<bufferedWriter>(out, static_cast<std::size_t>(writeBufferSize));
    w = buffered.get();
  }
  auto n = io::Copy(*w, reader);
  if (!n) return Unexpected(n.error());
  // Catches a source that gave fewer or more bytes than its range, which would leave a gap or run
  // into the next chunk.
  if (*n != expected) {
    return Unexpected(errors::New("expected to write %v bytes for chunk %v, but wrote %v bytes", expected, chunk, *n));
  }
  if (buffered) {
    // The count above includes bytes that are still in the buffer, so the chunk is complete only
    // after this flush.
    if (Error err = buffered->Flush()) return Unexpected(errors::New("multi-thread copy: flush failed: %w", err));
  }
  return *n;
}

Error writerAtChunkWriter::Close(const Context&) {
  std::lock_guard lock(writerAtMutex());
  // A second close, or one after Abort, succeeds without touching the file.
  if (closed) return nullptr;
  closed = true;
  return writerAt->Close();
}

Error writerAtChunkWriter::Abort(const Context& ctx) {
  {
    // The lock is given up before the look-up and the removal, so other copies can close their
    // files meanwhile.
    std::lock_guard lock(writerAtMutex());
    if (!closed) {
      closed = true;
      // A failed close is logged and the removal still tried, so that the partial file does not
      // stay behind because of it.
      if (Error err = writerAt->Close()) {
        Errorf(remote, "multi-thread copy: failed to close file before aborting: %v", err);
      }
    }
  }
  // The partial file is found under the name it was opened with, and removing it is what undoes
  // the copy.
  auto obj = f->NewObject(ctx, remote);
  if (!obj) return errors::New("multi-thread copy: failed to find temp file when aborting chunk writer: %w", obj.error());
  return (*obj)->Remove(ctx);
}

}  // namespace ferrow::fs::operations
