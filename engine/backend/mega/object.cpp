// Files of the mega remote: metadata from the node tree, chunked
// downloads with ranges, chunked uploads that replace a file by a new
// node, and removal.
#include <algorithm>
#include <cstring>

#include "backend/mega/mega.h"
#include "fs/fs.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/readers/readers.h"

namespace ferrow::backend::mega {

std::string String(const Object* o) { return o == nullptr ? "<nil>" : o->String(); }

// The reader Open gives: one chunk fetched at a time, whole chunks before
// the start offset skipped without fetching them.
class openObject final : public io::ReadCloser {
 public:
  // skip is the byte offset where reading starts. Nothing is fetched here; the first Read does the
  // skipping.
  openObject(Context ctx, std::shared_ptr<Object> o, std::unique_ptr<Download> d, int64_t skip)
      : ctx_(std::move(ctx)), o_(std::move(o)), d_(std::move(d)), skip_(skip) {}

  io::IOResult Read(io::Bytes p) override {
    // Held for the whole call, fetch included, so Read and Close never change the position or
    // closed_ at the same time.
    std::lock_guard lock(mu_);
    if (closed_) return {0, errors::New("read on closed file")};
    // With chunks of 1000, 3000 and 9000, an offset of 4500 drops to 3500, then 500, and stops at
    // chunk 2 with 500 left for getChunk. An offset beyond the last chunk runs into the error of
    // ChunkLocation instead.
    while (skip_ > 0) {
      Result<std::pair<int64_t, int64_t>> loc = d_->ChunkLocation(id_);
      if (!loc) return {0, loc.error()};
      // Strictly less: when the offset equals the chunk's length the whole chunk is passed over,
      // so starting on a boundary does not fetch the chunk before it.
      if (skip_ < loc->second) break;
      ++id_;
      skip_ -= loc->second;
    }
    // A loop, not a single test, so that an empty chunk leads on to the next one instead of a read
    // of no bytes without an error.
    while (at_ >= chunk_.size()) {
      if (Error err = getChunk()) return {0, err};
    }
    // A read ends at the chunk's end even if p has room left; callers must expect short reads.
    const std::size_t n = std::min(p.size(), chunk_.size() - at_);
    std::memcpy(p.data(), chunk_.data() + at_, n);
    at_ += n;
    return {n, nullptr};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    // closed_ is set only once Finish has succeeded, so a failed Close can be repeated, while a
    // Close after a successful one returns at once without a second Finish.
    Error err = o_->fs_->paced(ctx_, [&] { return d_->Finish(ctx_); });
    if (err) return errors::New("failed to finish download: %w", err);
    closed_ = true;
    return nullptr;
  }

 private:
  // getChunk fetches chunk id_ and drops what is still to be skipped of
  // it; io::ErrEOF past the last chunk.
  Error getChunk() {
    if (id_ >= d_->Chunks()) return io::ErrEOF;
    Result<std::string> got = o_->fs_->pacedResult<std::string>(ctx_, [&] { return d_->DownloadChunk(ctx_, id_); });
    if (!got) return got.error();
    // The chunk number moves on only after a successful fetch, so a Read after a failure asks for
    // the same chunk again.
    ++id_;
    chunk_ = std::move(*got);
    at_ = 0;
    if (skip_ > 0) {
      // For the offset 4500 above, reading begins at byte 500 of chunk 2. The cap keeps at_ inside
      // the chunk, because Read subtracts it from the size.
      at_ = static_cast<std::size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(chunk_.size())));
      skip_ = 0;
    }
    return nullptr;
  }

  const Context ctx_;
  std::mutex mu_;
  // Keeps the object alive as long as the reader, which needs its fs_ for the paced calls.
  std::shared_ptr<Object> o_;
  std::unique_ptr<Download> d_;
  int id_ = 0;
  int64_t skip_ = 0;
  // The chunk fetched last and how much of it has been read.
  std::string chunk_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

// Hands out a copy of the pointer taken under the lock. Callers fetch it once and work with that
// copy, so a concurrent Update cannot change the node halfway through.
NodePtr Object::Info() const {
  std::lock_guard lock(infoMu_);
  return info_;
}

// info must not be null. A node that is not a file is refused before the lock is taken, and the
// old metadata stays.
Error Object::setMetaData(const NodePtr& info) {
  if (info->Kind() != kFile) return fs::ErrorPathIsDirectory;
  std::lock_guard lock(infoMu_);
  info_ = info;
  return nullptr;
}

// Looks the path up only when no node is known yet. A missing parent folder is reported as a
// missing object, so callers have one error to test for.
Error Object::readMetaData(const Context& ctx) {
  if (Info()) return nullptr;
  Result<NodePtr> info = fs_->readMetaDataForPath(ctx, remote_);
  if (!info) {
    if (Is(info.error(), fs::ErrorDirectoryMissing)) return fs::ErrorObjectMissing;
    return info.error();
  }
  return setMetaData(*info);
}

Result<std::shared_ptr<Object>> Object::newObjectWithInfo(const Context& ctx, const std::shared_ptr<mega::Fs>& f,
                                                          std::string remote, const NodePtr& info) {
  auto o = std::make_shared<Object>(f, std::move(remote));
  // Without a node from the caller the path is looked up, and a failed lookup means no object is
  // returned.
  Error err = info ? o->setMetaData(info) : o->readMetaData(ctx);
  if (err) return Unexpected(err);
  return o;
}

Result<std::string> Object::Hash(const Context& /*ctx*/, fs::hash::Type /*type*/) const {
  return Unexpected(fs::hash::ErrUnsupported);
}

int64_t Object::Size() const {
  NodePtr info = Info();
  return info ? info->Size() : -1;
}

time::Time Object::ModTime(const Context& /*ctx*/) const {
  NodePtr info = Info();
  return info ? info->TimeStamp() : time::Time();
}

Error Object::SetModTime(const Context& /*ctx*/, time::Time /*t*/) { return fs::ErrorModTimeUnsettable; }

std::string Object::ID() const {
  NodePtr info = Info();
  return info ? info->ID() : std::string();
}

// Works out a start offset and an optional limit, opens the download, and leaves the skipping to
// openObject. Options are taken in order, so a later range replaces an earlier one.
Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  NodePtr info = Info();
  if (!info) return Unexpected(fs::ErrorObjectMissing);
  int64_t offset = 0;
  int64_t limit = -1;
  for (const fs::OpenOptionPtr& option : options) {
    if (auto* r = dynamic_cast<const fs::RangeOption*>(option.get())) {
      if (r->Start >= 0) {
        offset = r->Start;
        // End is inclusive: 10 to 19 gives offset 10 and limit 10. A negative End means no limit.
        limit = r->End >= 0 ? r->End - r->Start + 1 : -1;
      } else {
        // The last End bytes; more than the file is the whole file.
        offset = r->End >= 0 ? std::max<int64_t>(info->Size() - r->End, 0) : 0;
        limit = -1;
      }
    } else if (auto* s = dynamic_cast<const fs::SeekOption*>(option.get())) {
      offset = s->Offset;
    } else if (option->Mandatory()) {
      // Only logged; the file is still opened.
      fs::Logf(this, "Unsupported mandatory option: %v", option->String());
    }
  }
  auto d = fs_->pacedResult<std::unique_ptr<Download>>(ctx, [&] { return fs_->srv->NewDownload(ctx, info); });
  if (!d) return Unexpected(errors::New("open download file failed: %w", d.error()));
  std::unique_ptr<io::ReadCloser> reader =
      std::make_unique<openObject>(ctx, shared_from_this(), std::move(*d), offset);
  // openObject knows only where to start, so the end of a range is enforced by this wrapper.
  if (limit >= 0) return std::unique_ptr<io::ReadCloser>(std::make_unique<lib::readers::LimitedReadCloser>(std::move(reader), limit));
  return reader;
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& /*options*/) {
  const int64_t size = src->Size();
  // The session is created with the size, so it must be known. Checking first means no parent
  // folder is made for an upload that cannot begin.
  if (size < 0) return ErrUnknownLength;
  auto parent = fs_->mkdirParent(ctx, remote_);
  if (!parent) return errors::New("update make parent dir failed: %w", parent.error());
  const auto& [dirNode, leaf] = *parent;
  const std::string encoded = fs_->opt.Enc.FromStandardName(leaf);

  auto session = fs_->pacedResult<std::unique_ptr<Upload>>(
      ctx, [&] { return fs_->srv->NewUpload(ctx, dirNode, encoded, size); });
  if (!session) return errors::New("upload file failed to create session: %w", session.error());
  Upload& u = **session;

  for (int id = 0; id < u.Chunks(); ++id) {
    Result<std::pair<int64_t, int64_t>> loc = u.ChunkLocation(id);
    if (!loc) return loc.error();
    // One chunk in memory at a time, read whole.
    std::string chunk(static_cast<std::size_t>(loc->second), '\0');
    // The chunk is read outside the paced call, so running the lambda again would send the same
    // bytes and not consume more of in. A source shorter than its declared size ends in an error
    // here.
    io::IOResult r = io::ReadFull(in, io::Bytes(chunk.data(), chunk.size()));
    if (r.err) return errors::New("upload failed to read data: %w", r.err);
    if (Error err = fs_->paced(ctx, [&] { return u.UploadChunk(ctx, id, chunk); })) {
      return errors::New("upload file failed to upload chunk: %w", err);
    }
  }

  Result<NodePtr> made = fs_->pacedResult<NodePtr>(ctx, [&] { return u.Finish(ctx); });
  if (!made) return errors::New("failed to finish upload: %w", made.error());

  // The new file stands beside the old one; only now does the old go.
  if (NodePtr old = Info()) {
    // If this fails, both files remain in the folder and the object still points at the old node,
    // so a later Remove acts on the old one.
    if (Error removed = fs_->deleteNode(ctx, old)) return errors::New("upload failed to remove old version: %w", removed);
    std::lock_guard lock(infoMu_);
    // Cleared before the new node is set, so that a refusal by setMetaData does not leave the
    // object holding a deleted node.
    info_ = nullptr;
  }
  return setMetaData(*made);
}

Error Object::Remove(const Context& ctx) {
  // An object without a known node is reported as missing; no lookup by path is made.
  NodePtr info = Info();
  if (!info) return errors::New("Remove object failed: %w", fs::ErrorObjectMissing);
  if (Error err = fs_->deleteNode(ctx, info)) return errors::New("Remove object failed: %w", err);
  return nullptr;
}

}  // namespace ferrow::backend::mega
