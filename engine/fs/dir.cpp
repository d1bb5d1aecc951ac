/*
 * Implements directory entries and the wrappers that give an object or directory another remote
 * name. Wrappers find optional abilities of the wrapped value by dynamic_cast at each call: a
 * missing one reads as an empty result, while a missing setter is reported as an error. Entries
 * made without a backend share one placeholder Info.
 */
#include "fs/dir.h"

#include "fs/config_info.h"
#include "fs/fs.h"

namespace ferrow::fs {

namespace {

class UnknownFsInfo final : public Info {
 public:
  const fs::Features* Features() const override {
    // Static because callers get a bare pointer, which has to stay valid after the call.
    static const fs::Features none;
    return &none;
  }
  hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return "unknown"; }
  time::Duration Precision() const override { return ModTimeUnsupported; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "unknown"; }
  std::string_view TypeName() const override { return "fs.unknownFs"; }
};

}  // namespace

const InfoPtr& UnknownFs() {
  // Created on first use and then shared; the language makes this initialisation thread-safe.
  static const InfoPtr f = std::make_shared<UnknownFsInfo>();
  return f;
}

// A zero time means not set, and the answer then comes from the context's configuration, so it can
// differ between contexts. DirModTimeKnown tells the two cases apart.
time::Time Dir::ModTime(const Context& ctx) const {
  if (!mod_time_.IsZero()) return mod_time_;
  return GetConfig(ctx)->DefaultTime.AsTime();
}

// Looks through any depth of DirWrapper to the innermost entry. Only a plain Dir can lack a time;
// any other type counts as knowing its own.
bool DirModTimeKnown(const Directory& dir) {
  const Directory* d = &dir;
  while (const auto* w = dynamic_cast<const DirWrapper*>(d)) d = w->Wrapped().get();
  const auto* plain = dynamic_cast<const Dir*>(d);
  return plain == nullptr || plain->HasModTime();
}

std::shared_ptr<Dir> NewDir(std::string remote, time::Time mod_time) {
  return std::make_shared<Dir>(UnknownFs(), std::move(remote), mod_time);
}

Result<fs::Metadata> DirWrapper::Metadata(const Context& ctx) const {
  if (const auto* m = dynamic_cast<const Metadataer*>(dir_.get())) return m->Metadata(ctx);
  return fs::Metadata{};
}

// Unlike the read above, an unsupported write is an error, so the caller learns that nothing was
// stored.
Error DirWrapper::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  if (auto* m = dynamic_cast<SetMetadataer*>(dir_.get())) return m->SetMetadata(ctx, metadata);
  return ErrorFeatureNotImplemented;
}

Error DirWrapper::SetModTime(const Context& ctx, time::Time t) {
  if (auto* m = dynamic_cast<SetModTimer*>(dir_.get())) return m->SetModTime(ctx, t);
  return ErrorFeatureNotImplemented;
}

std::shared_ptr<DirWrapper> NewDirWrapper(std::string remote, DirectoryPtr dir) {
  return std::make_shared<DirWrapper>(std::move(remote), std::move(dir));
}

std::string OverrideRemote::MimeType(const Context& ctx) const {
  const auto* m = dynamic_cast<const MimeTyper*>(src_.get());
  return m ? m->MimeType(ctx) : "";
}

std::string OverrideRemote::ID() const {
  const auto* m = dynamic_cast<const IDer*>(src_.get());
  return m ? m->ID() : "";
}

std::string OverrideRemote::GetTier() const {
  const auto* m = dynamic_cast<const GetTierer*>(src_.get());
  return m ? m->GetTier() : "";
}

Result<fs::Metadata> OverrideRemote::Metadata(const Context& ctx) const {
  if (const auto* m = dynamic_cast<const Metadataer*>(src_.get())) return m->Metadata(ctx);
  return fs::Metadata{};
}

// Null when the source is only an ObjectInfo and not a full Object, so callers must check.
ObjectPtr OverrideRemote::UnWrap() const { return std::dynamic_pointer_cast<Object>(src_); }

std::shared_ptr<OverrideRemote> NewOverrideRemote(ObjectInfoPtr src, std::string remote) {
  // Wraps the source of an existing override instead of the override itself, so renaming a to b
  // and then to c gives one layer named c.
  if (auto* o = dynamic_cast<OverrideRemote*>(src.get())) src = o->Source();
  return std::make_shared<OverrideRemote>(std::move(src), std::move(remote));
}

std::shared_ptr<OverrideDirectory> NewOverrideDirectory(DirectoryPtr dir, std::string remote) {
  // Only another OverrideDirectory is peeled off; other kinds of directory are wrapped as they
  // are.
  if (auto* o = dynamic_cast<OverrideDirectory*>(dir.get())) dir = o->Wrapped();
  return std::make_shared<OverrideDirectory>(std::move(dir), std::move(remote));
}

// Copies the name, so the subject may outlive the text that dir views.
LogDirSubject LogDirName(InfoPtr f, std::string_view dir) { return LogDirSubject{std::string(dir), std::move(f)}; }

}  // namespace ferrow::fs
