// Names, listing and folder operations of the local remote.
#include <algorithm>
#include <cerrno>

#include "backend/local/local.h"
#include "backend/local/windows.h"
#include "backend/local/object.h"
#include "base/path/path.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "base/sync/blockpool.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "lib/file/file.h"

namespace ferrow::backend::local {

namespace {
// Entries read and described at a time: a listing holds one batch of them
// beside the entries it makes, and several listings run at once.
constexpr std::size_t kListBatch = 128;

// Counts err once in the stats group of ctx.
Error CountError(const Context& ctx, Error err) { return fs::accounting::Stats(ctx)->Error(std::move(err)); }
}  // namespace

Result<std::string> Fs::LocalPath(std::string_view remote) const {
  // A quote the disk cannot hold alone would make the path that of
  // another remote.
  if (!lib::encoder::HoldsStandardPath(opt_.Enc, remote)) {
    return Unexpected(errors::New("can't use remote path %q: no name on the disk stands for it", remote));
  }
  std::string encoded = opt_.Enc.FromStandardPath(std::string(remote));
  // A backslash the encoding leaves in a name separates folders on a
  // Windows disk as well.
  std::string segments = encoded;
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) std::ranges::replace(segments, '\\', '/');
  for (std::string_view seg : strfmt::Split(segments, "/")) {
    if (seg == "." || seg == "..") {
      return Unexpected(errors::New("can't use remote path %q: its segment %q would leave its folder on the disk",
                                    remote, seg));
    }
  }
  if (encoded.empty()) return root_;
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) return windows::Join(root_, encoded);
  return path::Join({root_, encoded});
}

void Fs::findPlainBytes() {
  // A byte is plain where the encoding gives it back as it is both ways;
  // the ends of a name have rules of their own. Names of ASCII are in
  // normal form and valid UTF-8 already.
  auto same = [this](const std::string& s) {
    return opt_.Enc.FromStandardName(s) == s && opt_.Enc.ToStandardName(s) == s;
  };
  for (int c = 0x20; c < 0x7f; ++c) {
    if (c == '/') continue;
    const char b = static_cast<char>(c);
    const auto at = static_cast<unsigned char>(c);
    plainInside_[at] = same(std::string{'a', b, 'a'});
    plainAtEnds_[at] = plainInside_[at] && same(std::string{b, 'a'}) && same(std::string{'a', b});
  }
}

bool Fs::plainName(std::string_view name) const {
  if (name.empty() || name == "." || name == "..") return false;
  if (!plainAtEnds_[static_cast<unsigned char>(name.front())] || !plainAtEnds_[static_cast<unsigned char>(name.back())]) {
    return false;
  }
  for (char c : name) {
    if (!plainInside_[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string Fs::cleanRemote(std::string_view dir, std::string_view name, std::string* other) const {
  if (plainName(name)) {
    // Nothing to normalise, replace or warn about.
    std::string remote;
    remote.reserve(dir.size() + 1 + name.size());
    if (!dir.empty()) (remote += dir) += '/';
    remote += name;
    return remote;
  }
  std::string n(name);
  if (opt_.UTFNorm) n = utf8::NFC(n);
  std::string remote = opt_.Enc.ToStandardName(n);
  if (other != nullptr) {
    if (std::string back = opt_.Enc.FromStandardName(remote); back != n) *other = std::move(back);
  }
  if (!dir.empty()) remote = std::string(dir) + "/" + remote;
  if (!utf8::Valid(n)) {
    std::lock_guard lock(warnedMu_);
    if (warned_.insert(remote).second) fs::Logf(this, "Replacing invalid UTF-8 characters in %q", remote);
  }
  return remote;
}

Error Fs::nameOfAnother(std::string_view kind, std::string_view dir, std::string_view fsDirPath, std::string_view name,
                        std::string_view remote, std::string_view other) const {
  auto inDir = [&](std::string_view leaf) {
    return dir.empty() ? std::string(leaf) : std::string(dir) + "/" + std::string(leaf);
  };
  // The name the remote stands for is the one listed under it when it is
  // there too.
  const std::string_view leaf = remote.substr(dir.empty() ? 0 : std::min(dir.size() + 1, remote.size()));
  if (platform::Lstat(joinOnDisk(fsDirPath, other)) && opt_.Enc.ToStandardName(std::string(other)) == leaf) {
    return errors::New("Duplicate %s found: %+q and %+q have the same name %+q - %+q is not listed", kind, inDir(other),
                       inDir(name), remote, inDir(name));
  }
  return errors::New("%s %+q is not listed: its name has no standard form of its own (%+q stands for %+q)", kind,
                     inDir(name), remote, inDir(other));
}

Error Fs::linkRefused(std::string_view path) {
  return errors::New("refusing to write through symbolic link %q below the root (use -L/--copy-links to follow it)",
                     path);
}

Error Fs::checkNoLinks(std::string_view p, bool last, bool* foldersThere) const {
  if (foldersThere != nullptr) *foldersThere = false;
  if (opt_.FollowSymlinks) return nullptr;
  if (p.size() <= root_.size() || !p.starts_with(root_)) return nullptr;
  std::string relText(p.substr(root_.size()));
  // A path on a Windows disk is joined with backslashes.
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) std::ranges::replace(relText, '\\', '/');
  std::string_view rel = relText;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::vector<std::string_view> segs = strfmt::Split(rel, "/");
  // The folders of p are the segments before its last.
  const std::size_t folders = segs.empty() ? 0 : segs.size() - 1;
  if (!last && !segs.empty()) segs.pop_back();
  std::string cur = root_;
  std::size_t foldersFound = 0;
  bool plain = true;  // no empty segment: each segment is one folder
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.empty()) {
      plain = false;
      continue;
    }
    cur = joinOnDisk(cur, seg);
    auto info = platform::Lstat(cur);
    if (!info) break;  // the rest is missing: nothing to go through
    if (info->mode & platform::FileModeSymlink) return linkRefused(cur);
    if (i < folders && IsDirMode(info->mode)) ++foldersFound;
  }
  if (foldersThere != nullptr) *foldersThere = plain && folders > 0 && foldersFound == folders;
  return nullptr;
}

Error Fs::CheckNoLinks(std::string_view remote) const {
  auto lp = LocalPath(remote);
  if (!lp) return lp.error();
  return checkNoLinks(*lp, !(opt_.TranslateSymlinks && remote.ends_with(kLinkSuffix)));
}

Error Fs::mkdirAll(std::string_view p) const {
  if (Error err = checkNoLinks(p, true)) return err;
  return lib::file::MkdirAll(p, 0777);
}

Result<std::string> Fs::localPathIn(std::string_view dirPath, std::string_view name) const {
  // The encoding works on each segment alone: the name's own is the same as
  // its part of the whole remote path's. A plain name is its own.
  std::string converted;
  std::string_view encoded = name;
  if (!plainName(name)) {
    if (!lib::encoder::HoldsStandardPath(opt_.Enc, name)) {
      return Unexpected(errors::New("can't use name %q: no name on the disk stands for it", name));
    }
    converted = opt_.Enc.FromStandardName(std::string(name));
    encoded = converted;
    const bool windows = platform::kFileNameRules == platform::FileNameRules::kWindows;
    if (encoded == "." || encoded == ".." || encoded.find('/') != std::string_view::npos || encoded.empty() ||
        (windows && encoded.find('\\') != std::string_view::npos)) {
      return Unexpected(errors::New("can't use name %q as a segment on the disk", name));
    }
  }
  return joinOnDisk(dirPath, encoded);
}

std::string Fs::dirOnDisk(std::string_view p) {
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) return windows::Dir(p);
  return path::Dir(std::string(p));
}

std::string Fs::joinOnDisk(std::string_view dir, std::string_view name) {
  // Windows takes no "/" in a long path ("\\?\C:\..."): the separators
  // are its own.
  if (platform::kFileNameRules == platform::FileNameRules::kWindows) return windows::Join(dir, name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  if (!p.ends_with('/')) p += '/';
  p += name;
  return p;
}

Result<std::shared_ptr<Object>> Fs::newObject(std::string_view remote) {
  auto lp = LocalPath(remote);
  if (!lp) return Unexpected(lp.error());
  return newObjectAt(remote, std::move(*lp));
}

std::shared_ptr<Object> Fs::newObjectAt(std::string_view remote, std::string p) {
  bool link = false;
  if (opt_.TranslateSymlinks) {
    link = remote.size() >= kLinkSuffix.size() && remote.ends_with(kLinkSuffix);
    if (p.ends_with(kLinkSuffix)) p.resize(p.size() - kLinkSuffix.size());
  }
  // A listing makes many objects that the checkers drop: they come from a
  // pool that takes them back on the dropping thread.
  return std::allocate_shared<Object>(ferrow::sync::PoolAllocator<Object>(), shared_from_this(), remote,
                                      std::move(p), link);
}

Result<fs::ObjectPtr> Fs::NewObject(const Context&, std::string_view remote) {
  auto o = newObject(remote);
  if (!o) return Unexpected(o.error());
  if (Error err = (*o)->lstat()) {
    if (IsNotExist(err)) return Unexpected(fs::ErrorObjectMissing);
    if (IsPermission(err)) return Unexpected(fs::ErrorAccessDenied);
    return Unexpected(err);
  }
  if (opt_.TranslateSymlinks && ((*o)->Mode() & platform::FileModeSymlink) && !(*o)->translatedLink_) {
    return Unexpected(fs::ErrorObjectMissing);
  }
  if (IsDirMode((*o)->Mode())) return Unexpected(fs::ErrorPathIsDirectory);
  return fs::ObjectPtr(std::move(*o));
}

Result<fs::DirEntries> Fs::List(const Context& ctx, std::string_view dir) {
  auto filter = fs::filter::GetConfig(ctx);
  const bool useFilter = fs::filter::GetUseFilter(ctx);
  auto lp = LocalPath(dir);
  if (!lp) return Unexpected(lp.error());
  const std::string fsDirPath = *lp;
  if (!platform::Stat(fsDirPath)) return Unexpected(fs::ErrorDirectoryMissing);

  Error openErr = seams_.OpenDir ? seams_.OpenDir(fsDirPath) : nullptr;
  std::optional<platform::DirReader> reader;
  if (!openErr) {
    auto r = platform::DirReader::Open(fsDirPath);
    if (r) {
      reader.emplace(std::move(*r));
    } else {
      openErr = PathError("open", fsDirPath, r.error());
    }
  }
  if (openErr) {
    Error err = errors::New("failed to open directory %q: %w", dir, openErr);
    fs::Errorf(std::string(dir), "%v", err);
    // A folder that cannot be read must fail its listing: listed as empty
    // it would make its copies elsewhere look deleted.
    if (IsPermission(openErr)) return Unexpected(CountError(ctx, fs::fserrors::NoRetryError(err)));
    return Unexpected(err);
  }

  // The object of a listed entry. Its path on the disk is its folder's and
  // its own name, encoded as LocalPath would (the whole path is not worked
  // out again); when that is the root's followed by the remote (plain names
  // all the way down) the object keeps no path of its own and none is made.
  const std::size_t leafAt = dir.empty() ? 0 : dir.size() + 1;
  const bool folderAsRemote = dir.empty() || (!dir.ends_with('/') && fsDirPath == joinOnDisk(root_, dir));
  auto listedObject = [&](std::string_view remote, std::string_view name) -> Result<std::shared_ptr<Object>> {
    const bool asRemote = folderAsRemote && plainName(name) &&
                          !(opt_.TranslateSymlinks && remote.ends_with(kLinkSuffix));
    if (asRemote) return newObjectAt(remote, std::string());
    auto p = localPathIn(fsDirPath, remote.substr(std::min(leafAt, remote.size())));
    if (!p) return newObject(remote);  // LocalPath gives the reason
    return newObjectAt(remote, std::move(*p));
  };
  fs::DirEntries entries;
  Error err;
  std::vector<platform::FileInfo> batch;
  for (;;) {
    if (const int e = reader->ReadBatch(kListBatch, batch)) {
      err = errors::New("failed to read directory entry: %w", PathError("readdirent", fsDirPath, e));
      break;
    }
    if (batch.empty()) break;
    if (entries.capacity() < entries.size() + batch.size()) {
      entries.reserve(std::max(2 * entries.capacity(), entries.size() + batch.size()));
    }
    for (platform::FileInfo& fi : batch) {
      std::string other;
      std::string newRemote = cleanRemote(dir, fi.name, &other);
      if (!other.empty()) {
        // Listed under its remote it would be found as the other name, and
        // a copy of the other would pass for it.
        const bool folder = IsDirMode(fi.mode);
        if (!folder && !filter->IncludeRemote(newRemote)) continue;
        Error lerr = nameOfAnother(folder ? "directory" : "object", dir, fsDirPath, fi.name, newRemote, other);
        fs::Errorf(this, "%v", lerr);
        CountError(ctx, lerr);
        continue;
      }
      uint32_t mode = fi.mode;
      const platform::FileInfo* info = &fi;
      platform::FileInfo target;
      if (opt_.FollowSymlinks && IsLinkMode(mode)) {
        const std::string localPath = joinOnDisk(fsDirPath, fi.name);
        auto t = platform::Stat(localPath);
        if (!t) {
          if (useFilter && !filter->IncludeRemote(newRemote)) continue;
          if (t.error() == ENOENT || t.error() == ELOOP) {
            Error lerr = fs::fserrors::NoRetryError(errors::New("symlink: %w", PathError("stat", localPath, t.error())));
            fs::Errorf(newRemote, "Listing error: %v", lerr);
            CountError(ctx, lerr);
            continue;
          }
          err = PathError("stat", localPath, t.error());
          break;
        }
        target = std::move(*t);
        target.name = fi.name;
        info = &target;
        mode = target.mode;
      }
      if (IsDirMode(mode)) {
        if (IsLinkMode(mode)) continue;
        auto d = listedObject(newRemote, fi.name);
        if (!d) {
          err = d.error();
          break;
        }
        (*d)->setMetadata(*info);
        entries.push_back(std::make_shared<Directory>(std::move(*d)));
        continue;
      }
      if (opt_.TranslateSymlinks && IsLinkMode(mode)) newRemote += kLinkSuffix;
      if (useFilter && !filter->IncludeRemote(newRemote)) continue;
      auto o = listedObject(newRemote, fi.name);
      if (!o) {
        err = o.error();
        break;
      }
      (*o)->setMetadata(*info);
      if ((*o)->Storable()) entries.push_back(std::move(*o));
    }
    if (err) break;
  }
  int closeErr = reader->Close();
  if (err) return Unexpected(err);
  if (closeErr) {
    return Unexpected(errors::New("failed to close directory %q:: %w", dir, PathError("close", fsDirPath, closeErr)));
  }
  return entries;
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto o = newObject(src->Remote());
  if (!o) return Unexpected(o.error());
  if (Error err = (*o)->Update(ctx, in, src, options)) return Unexpected(err);
  return fs::ObjectPtr(std::move(*o));
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  return Put(ctx, in, src, options);
}

Error Fs::Mkdir(const Context&, std::string_view dir) {
  auto lp = LocalPath(dir);
  if (!lp) return lp.error();
  if (Error err = mkdirAll(*lp)) return err;
  if (dir.empty()) {
    auto info = lstat(root_);
    if (!info) return PathError("lstat", root_, info.error());
  }
  return nullptr;
}

Error Fs::Rmdir(const Context&, std::string_view dir) {
  auto lp = LocalPath(dir);
  if (!lp) return lp.error();
  if (Error err = checkNoLinks(*lp, false)) return err;
  auto info = platform::Stat(*lp);
  if (!info) return PathError("stat", *lp, info.error());
  if (!IsDirMode(info->mode)) return fs::ErrorPathIsFile;
  int e = platform::RemoveDir(*lp);
  if (e == EACCES || e == EPERM) {
    // Only an attribute of the folder itself can be lifted (Windows'
    // read-only); its permissions never keep it, so they stay as they are.
    if (platform::ClearReadOnly(*lp) == 0) {
      int e2 = platform::RemoveDir(*lp);
      return e2 ? PathError("remove", *lp, e2) : nullptr;
    }
  }
  return e ? PathError("remove", *lp, e) : nullptr;
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  auto srcObj = std::dynamic_pointer_cast<Object>(src);
  if (!srcObj) {
    fs::Debugf(src, "Can't move - not same remote type");
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  // A file renamed within its folder of this root (a partial file into
  // place) has its new path made from its old path's folder.
  Result<std::shared_ptr<Object>> dst = Unexpected(Error());
  if (srcObj->fs_.get() == this) {
    const std::size_t slash = remote.rfind('/');
    const std::string_view oldRemote = srcObj->remote_.view();
    const std::size_t oldSlash = oldRemote.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : remote.substr(0, slash);
    const std::string_view oldDir = oldSlash == std::string_view::npos ? std::string_view() : oldRemote.substr(0, oldSlash);
    if (dir == oldDir) {
      if (auto p = localPathIn(dirOnDisk(srcObj->path()), remote.substr(slash + 1))) {
        dst = newObjectAt(remote, std::move(*p));
      }
    }
  }
  if (!dst) dst = newObject(remote);
  if (!dst) return Unexpected(dst.error());
  // Only a file may be replaced; what stands under the new name is looked
  // at when something does (or the rename fails).
  auto checkTarget = [&]() -> Error {
    if (Error err = (*dst)->lstat()) {
      if (!IsNotExist(err)) return err;
    } else if (!IsRegularMode((*dst)->Mode(), opt_.TranslateSymlinks)) {
      return errors::New("can't move file onto non-file");
    }
    return nullptr;
  };
  const std::string srcPath = srcObj->path();
  const std::string dstPath = (*dst)->path();
  const std::string dstDir = dirOnDisk(dstPath);
  // A file renamed within its folder of the same root: the folders are
  // checked once, and they exist; a file this remote has just written
  // there had them checked by that write.
  const bool sameDir = srcObj->fs_.get() == this && dirOnDisk(srcPath) == dstDir;
  const bool justWritten = sameDir && srcObj->takeWritten();
  if (!sameDir) {
    if (Error err = srcObj->fs_->checkNoLinks(srcPath, false)) return Unexpected(err);
  }
  // The check of the destination's folders is the one making them needs.
  if (!justWritten) {
    if (Error err = checkNoLinks(dstPath, false)) return Unexpected(err);
  }
  if (!sameDir) {
    if (Error err = lib::file::MkdirAll(dstDir, 0777)) return Unexpected(err);
  }
  fs::Metadata meta;
  bool haveMeta = false;
  {
    auto m = fs::GetMetadataOptions(ctx, *this, *src, fs::MetadataAsOpenOptions(ctx));
    if (!m) return Unexpected(errors::New("move: failed to read metadata: %w", m.error()));
    haveMeta = fs::GetConfig(ctx)->Metadata;
    meta = std::move(*m);
  }
  int e = platform::RenameNoReplace(srcPath, dstPath);
  // A read-only file under the new name is replaced all the same.
  auto replace = [&] { return WithReadOnlyCleared(dstPath, [&] { return platform::Rename(srcPath, dstPath); }); };
  if (e == EEXIST || e == EINVAL || e == ENOSYS) {
    if (Error err = checkTarget()) return Unexpected(err);
    e = replace();
  } else if (e) {
    if (Error err = checkTarget()) return Unexpected(err);
  }
  if (e) {
    if (e == ENOENT || e == EACCES || e == EPERM) return Unexpected(PathError("rename", srcPath, e));
    fs::Debugf(src, "Can't move: %v: trying copy", PathError("rename", srcPath, e));
    return Unexpected(fs::ErrorMoveIncompatible);
  }
  if (haveMeta) {
    if (Error err = (*dst)->writeMetadata(ctx, meta)) {
      return Unexpected(errors::New("move: failed to set metadata: %w", err));
    }
  }
  // A rename keeps a file's size, times and mode, all but its change time:
  // the status its write read on the handle stands for the new name.
  if (justWritten && !haveMeta && opt_.TimeType.Index() != kTimeTypeCtime) {
    (*dst)->takeStatusOf(*srcObj);
  } else if (Error err = (*dst)->lstat()) {
    return Unexpected(err);
  }
  return fs::ObjectPtr(std::move(*dst));
}

Error Fs::DirMove(const Context&, const fs::FsPtr& src, std::string_view srcRemote, std::string_view dstRemote) {
  auto srcFs = std::dynamic_pointer_cast<Fs>(src);
  if (!srcFs) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorDirMoveIncompatible;
  }
  auto srcPath = srcFs->LocalPath(srcRemote);
  if (!srcPath) return srcPath.error();
  auto dstPath = LocalPath(dstRemote);
  if (!dstPath) return dstPath.error();
  if (auto info = platform::Lstat(*dstPath); info || info.error() != ENOENT) return fs::ErrorDestinationDirExists;
  if (Error err = srcFs->checkNoLinks(*srcPath, false)) return err;
  if (Error err = mkdirAll(dirOnDisk(*dstPath))) return err;
  if (int e = platform::Rename(*srcPath, *dstPath)) {
    if (e == ENOENT || e == EACCES || e == EPERM) return PathError("rename", *srcPath, e);
    fs::Debugf(src, "Can't move dir: %v: trying copy", PathError("rename", *srcPath, e));
    return fs::ErrorDirMoveIncompatible;
  }
  return nullptr;
}

Error Fs::DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) {
  auto lp = LocalPath(dir);
  if (!lp) return lp.error();
  Object o(shared_from_this(), std::string(dir), *lp, false);
  return o.SetModTime(ctx, t);
}

Result<fs::DirectoryPtr> Fs::MkdirMetadata(const Context& ctx, std::string_view dir, const fs::Metadata& metadata) {
  auto lp = LocalPath(dir);
  if (!lp) return Unexpected(lp.error());
  auto info = lstat(*lp);
  if (!info) {
    if (info.error() != ENOENT) return Unexpected(PathError("lstat", *lp, info.error()));
    if (Error err = Mkdir(ctx, dir)) return Unexpected(errors::New("mkdir metadata: failed make directory: %w", err));
    info = lstat(*lp);
    if (!info) {
      return Unexpected(errors::New("mkdir metadata: failed to read info: %w", PathError("lstat", *lp, info.error())));
    }
  }
  auto o = newObject(dir);
  if (!o) return Unexpected(o.error());
  (*o)->setMetadata(*info);
  if (Error err = (*o)->writeMetadata(ctx, metadata)) {
    return Unexpected(errors::New("failed to set metadata on directory: %w", err));
  }
  if (Error err = (*o)->lstat()) return Unexpected(errors::New("mkdir metadata: failed to re-read info: %w", err));
  return fs::DirectoryPtr(std::make_shared<Directory>(std::move(*o)));
}

Error Directory::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  if (Error err = o_->writeMetadata(ctx, metadata)) return errors::New("SetMetadata failed on Directory: %w", err);
  return o_->lstat();
}

}  // namespace ferrow::backend::local
