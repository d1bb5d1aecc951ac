// Entries from Drive file records: regular objects, exported documents,
// link files and folders, shortcut resolution, the lookup of one object by
// path, and the metadata read from a record.
#include "backend/drive/drive.h"
#include "base/mime/mediatype.h"
#include "base/strfmt/format.h"
#include "fs/log.h"
#include "lib/structs/structs.h"

namespace ferrow::backend::drive {

namespace {

// Gives checksums one spelling, so "AB12" becomes "ab12" and an empty sum stays empty. The cast to
// unsigned char is needed because tolower is undefined for a negative char.
std::string lowerHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Each option adds the field that later code reads: owners for itemToDirEntry, sharedWithMeTime
// and quotaBytesUsed for newBaseObject, spaces for newRegularObject. With AuthOwnerOnly and
// SizeAsQuota set, the list ends in ",owners,quotaBytesUsed". Code that starts to use a further
// field must have it requested too.
std::string Fs::getFileFields(const Context& ctx) const {
  std::string fields(kPartialFields);
  if (opt.AuthOwnerOnly) fields += ",owners";
  if (opt.UseSharedDate) fields += ",sharedWithMeTime";
  if (opt.SkipChecksumGphotos) fields += ",spaces";
  if (opt.SizeAsQuota) fields += ",quotaBytesUsed";
  if (fs::GetConfig(ctx)->Metadata) {
    fields += ",";
    fields += kMetadataFields;
  }
  return fields;
}

// ---- the base record ----

time::Time baseObject::modTime(const Context& ctx) const {
  // A date that does not parse is logged, not returned as an error. The caller then gets the
  // context's current time, so two calls on such an object can differ.
  auto t = time::Parse(time::kRFC3339, get(&baseObject::modifiedDate));
  if (!t) {
    fs::Debugf(get(&baseObject::remote), "Failed to read mtime from object: %v", t.error());
    return ctx.Clock().Now();
  }
  return *t;
}

// Answers from metadata already held, else fetches the record and parses it into this object. The
// method takes mu only for the final read, so it does not hold the lock across the network call.
Result<fs::Metadata> baseObject::fetchMetadata(const Context& ctx) {
  const baseObject b = copy();
  if (b.metadata) return *b.metadata;
  fs::Debugf(b.remote, "Fetching metadata");
  // The id of a resolved shortcut holds two ids (see resolveShortcut); the request needs the
  // first, the target's.
  auto info = b.fs->getFile(ctx, splitID(b.id).first, b.fs->getFileFields(ctx));
  if (!info) return Unexpected(info.error());
  if (Error err = parseMetadata(ctx, *info)) return Unexpected(err);
  std::lock_guard lock(mu);
  return metadata.value_or(fs::Metadata{});
}

// Fills the fields that files, documents, links and folders share; the callers then overwrite what
// differs for their kind. The Fs must already be owned by a shared_ptr, or shared_from_this
// throws.
Result<baseObject> newBaseObject(const Context& ctx, Fs& f, std::string_view remote, const api::File& info) {
  baseObject o;
  o.fs = f.shared_from_this();
  o.remote = std::string(remote);
  if (f.opt.UseCreatedDate) {
    o.modifiedDate = info.CreatedTime;
  } else {
    o.modifiedDate = info.ModifiedTime;
    // The shared date replaces the modified one only when the record has it, so files never shared
    // with the user keep their modified date. UseCreatedDate wins over both.
    if (f.opt.UseSharedDate && !info.SharedWithMeTime.empty()) o.modifiedDate = info.SharedWithMeTime;
  }
  o.bytes = f.opt.SizeAsQuota ? info.QuotaBytesUsed : info.Size;
  o.id = info.Id;
  o.mimeType = info.MimeType;
  o.parents = info.Parents;
  // Without the Metadata setting the field stays unset, and fetchMetadata fetches it on demand.
  if (fs::GetConfig(ctx)->Metadata) {
    if (Error err = o.parseMetadata(ctx, info)) return Unexpected(err);
  }
  return o;
}

Result<std::shared_ptr<Object>> newRegularObject(const Context& ctx, Fs& f, std::string_view remote,
                                                 const api::File& in) {
  // Works on a copy, because the checksums may be blanked below and the caller's record must keep
  // them.
  api::File info = in;
  if (f.opt.SkipChecksumGphotos) {
    for (const auto& space : info.Spaces) {
      if (space == "photos") {
        info.Md5Checksum.clear();
        info.Sha1Checksum.clear();
        info.Sha256Checksum.clear();
        break;
      }
    }
  }
  auto o = std::make_shared<Object>();
  // Uses the first half of a joined id, so reading a shortcut downloads its target.
  o->url = strfmt::Sprintf("%sfiles/%s?alt=media", f.svc()->Root() + "drive/v3/", splitID(info.Id).first);
  o->md5sum = lowerHex(info.Md5Checksum);
  o->sha1sum = lowerHex(info.Sha1Checksum);
  o->sha256sum = lowerHex(info.Sha256Checksum);
  const int64_t v2 = f.opt.V2DownloadMinSize.Int64();
  // A threshold of -1 turns the v2 download off. The limit itself is included: with 100 set, a
  // file of 100 bytes uses v2 and one of 99 does not. The real size is compared, even under
  // SizeAsQuota.
  o->v2Download = v2 != -1 && info.Size >= v2;
  auto base = newBaseObject(ctx, f, remote, info);
  if (!base) return Unexpected(base.error());
  o->base = std::move(*base);
  if (!info.ResourceKey.empty()) o->base.resourceKey = info.ResourceKey;
  return o;
}

Result<std::shared_ptr<documentObject>> newDocumentObject(const Context& ctx, Fs& f, std::string_view remote,
                                                          const api::File& info, std::string_view extension,
                                                          std::string_view exportMimeType) {
  // ExportLinks is looked up by the bare media type, so parameters such as a charset have to be
  // parsed off first. If there is no link for the type, url stays empty and the object is still
  // made.
  auto mt = mime::ParseMediaType(exportMimeType);
  if (!mt) return Unexpected(mt.error());
  auto o = std::make_shared<documentObject>();
  if (auto it = info.ExportLinks.find(mt->type); it != info.ExportLinks.end()) o->url = it->second;
  auto base = newBaseObject(ctx, f, std::string(remote) + std::string(extension), info);
  if (!base) return Unexpected(base.error());
  o->base = std::move(*base);
  // The length of an export is not known from the record, so -1 replaces whatever size
  // newBaseObject took from it.
  o->base.bytes = -1;
  o->base.mimeType = std::string(exportMimeType);
  o->documentMimeType = info.MimeType;
  // The extension is appended to remote as it stands, so it must bring its own dot. For "report"
  // and ".docx" extLen is 5, the bytes to cut to get the document's own path back.
  o->extLen = static_cast<int>(extension.size());
  return o;
}

// Renders the whole link file here from the record's web link, name and icon. The size is
// therefore exact, unlike that of an exported document.
Result<std::shared_ptr<linkObject>> newLinkObject(const Context& ctx, Fs& f, std::string_view remote,
                                                  const api::File& info, std::string_view extension,
                                                  std::string_view exportMimeType) {
  const LinkTemplate* t = linkTemplate(exportMimeType);
  if (!t) return Unexpected(errors::New("unsupported link type %s", exportMimeType));
  std::string icon(linkIcon(info.MimeType));
  if (icon.empty()) icon = "text-html";
  std::string content = t->Render(info.WebViewLink, info.Name, icon);
  auto base = newBaseObject(ctx, f, std::string(remote) + std::string(extension), info);
  if (!base) return Unexpected(base.error());
  auto o = std::make_shared<linkObject>();
  o->base = std::move(*base);
  o->base.bytes = static_cast<int64_t>(content.size());
  o->base.mimeType = std::string(exportMimeType);
  o->content = std::move(content);
  o->extLen = static_cast<int>(extension.size());
  return o;
}

// ---- from records ----

Result<api::File> Fs::resolveShortcut(const Context& ctx, api::File item) {
  // Other records, and shortcuts when SkipShortcuts is set, come back unchanged. In the second
  // case the type is still kShortcutMimeType, which newObjectWithExportInfo uses to drop them.
  if (opt.SkipShortcuts || item.MimeType != kShortcutMimeType) return item;
  if (!item.ShortcutDetails) {
    fs::Errorf(nullptr, "Expecting shortcutDetails in %v", api::ToJSON(item));
    return item;
  }
  auto target = getFile(ctx, item.ShortcutDetails->TargetId, getFileFields(ctx));
  if (!target) {
    const api::APIError* gerr = api::AsAPIError(target.error());
    // Only a 404 marks the shortcut as dangling. Other failures are returned as errors, so a
    // passing network fault is not taken for a deleted target.
    if (gerr && gerr->Code == 404) {
      fs::Logf(nullptr, "Dangling shortcut %q detected", item.Name);
      item.MimeType = std::string(kShortcutMimeTypeDangling);
      return item;
    }
    return Unexpected(errors::New("failed to resolve shortcut: %w", target.error()));
  }
  // The result has the target's content, type and size, but the shortcut's name, parents and trash
  // state, since those describe the place where the user sees it.
  api::File out = std::move(*target);
  out.Name = item.Name;
  out.Parents = item.Parents;
  out.Trashed = item.Trashed;
  out.ExplicitlyTrashed = item.ExplicitlyTrashed;
  // Joins both ids with a tab: target "T1" and shortcut "S1" give "T1\tS1". Code that calls the
  // API has to pick a half with splitID.
  out.Id = out.Id + "\t" + item.Id;
  return out;
}

Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, std::string_view remote, api::File& info) {
  // An MD5 marks stored content, so the export lookup can be skipped.
  if (!info.Md5Checksum.empty()) {
    auto o = newRegularObject(ctx, *this, remote, info);
    if (!o) return Unexpected(o.error());
    return fs::ObjectPtr(*o);
  }
  auto d = findExportFormat(ctx, info);
  return newObjectWithExportInfo(ctx, remote, info, d.extension, d.exportName, d.exportMimeType, d.isDocument);
}

// The order of the checks decides the outcome. ErrorObjectMissing here means "leave it out", which
// itemToDirEntry turns into a null entry.
Result<fs::ObjectPtr> Fs::newObjectWithExportInfo(const Context& ctx, std::string_view remote, api::File& in,
                                                  std::string_view extension, std::string_view,
                                                  std::string_view exportMimeType, bool isDocument) {
  auto resolved = resolveShortcut(ctx, in);
  if (!resolved) return Unexpected(errors::New("new object: %w", resolved.error()));
  api::File& info = *resolved;
  auto regular = [&]() -> Result<fs::ObjectPtr> {
    auto o = newRegularObject(ctx, *this, remote, info);
    if (!o) return Unexpected(o.error());
    return fs::ObjectPtr(*o);
  };
  // Tested after the shortcut is resolved, so a shortcut to a folder also counts as a directory.
  if (info.MimeType == kDriveFolderType) return Unexpected(fs::ErrorPathIsDirectory);
  if (info.MimeType == kShortcutMimeType) {
    fs::Debugf(std::string(remote), "Ignoring shortcut as skip shortcuts is set");
    return Unexpected(fs::ErrorObjectMissing);
  }
  // Comes before the document checks, so SkipGdocs does not hide a dangling shortcut.
  if (info.MimeType == kShortcutMimeTypeDangling) return regular();
  if (!info.Md5Checksum.empty()) return regular();
  if (opt.SkipGdocs) {
    fs::Debugf(std::string(remote), "Skipping google document type %q", info.MimeType);
    return Unexpected(fs::ErrorObjectMissing);
  }
  // Comes before the isDocument and extension tests, so types with no export format are shown too,
  // under their plain names.
  if (opt.ShowAllGdocs) {
    auto o = newDocumentObject(ctx, *this, remote, info, "", info.MimeType);
    if (!o) return Unexpected(o.error());
    return fs::ObjectPtr(*o);
  }
  if (!isDocument) {
    fs::Debugf(std::string(remote), "Ignoring unknown document type %q", info.MimeType);
    return Unexpected(fs::ErrorObjectMissing);
  }
  if (extension.empty()) {
    fs::Debugf(std::string(remote), "No export formats found for %q", info.MimeType);
    return Unexpected(fs::ErrorObjectMissing);
  }
  if (isLinkMimeType(exportMimeType)) {
    auto o = newLinkObject(ctx, *this, remote, info, extension, exportMimeType);
    if (!o) return Unexpected(o.error());
    return fs::ObjectPtr(*o);
  }
  auto o = newDocumentObject(ctx, *this, remote, info, extension, exportMimeType);
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(*o);
}

// A null entry without an error means that the item is to be skipped. Folders are handled before
// the owner check, so AuthOwnerOnly does not remove them.
Result<fs::DirEntryPtr> Fs::itemToDirEntry(const Context& ctx, std::string_view remote, api::File& item) {
  if (item.MimeType == kDriveFolderType) {
    // Remembers the folder's id, possibly a joined one, for later path lookups;
    // getRemoteInfoWithExport splits it before listing.
    dirCache->Put(remote, item.Id);
    if (!item.ResourceKey.empty()) dirResourceKeys.Store(item.Id, item.ResourceKey);
    auto base = newBaseObject(ctx, *this, remote, item);
    if (!base) return Unexpected(base.error());
    auto d = std::make_shared<Directory>();
    d->base = std::move(*base);
    return fs::DirEntryPtr(d);
  }
  if (opt.AuthOwnerOnly) {
    bool mine = false;
    for (const auto& owner : item.Owners) mine = mine || owner.Me;
    if (!mine) return fs::DirEntryPtr();
  }
  auto o = newObjectWithInfo(ctx, remote, item);
  if (!o) {
    if (Is(o.error(), fs::ErrorObjectMissing)) return fs::DirEntryPtr();
    return Unexpected(o.error());
  }
  return fs::DirEntryPtr(*o);
}

Result<Fs::RemoteInfo> Fs::getRemoteInfoWithExport(const Context& ctx, std::string_view remote) {
  return getRemoteInfoWithExport(ctx, *dirCache, remote);
}

Result<Fs::RemoteInfo> Fs::getRemoteInfoWithExport(const Context& ctx, lib::dircache::DirCache& dc,
                                                   std::string_view remote) {
  auto where = dc.FindPath(ctx, remote, false);
  if (!where) {
    // A missing parent folder means the object is missing too, and callers test for that error.
    if (Is(where.error(), fs::ErrorDirectoryMissing)) return Unexpected(fs::ErrorObjectMissing);
    return Unexpected(where.error());
  }
  const std::string leaf = where->leaf;
  std::optional<RemoteInfo> taken;
  auto found = list(ctx, {splitID(where->directoryID).first}, leaf, false, false, opt.TrashedOnly, false,
                    [&](api::File& item) {
                      if (!opt.SkipGdocs) {
                        auto d = findExportFormat(ctx, item);
                        // A document is known by its export name, so "report" exported as ".docx"
                        // matches "report.docx". Returning false for other documents keeps the
                        // bare "report" from matching. With SkipGdocs set, raw names alone are
                        // compared.
                        if (d.exportName == leaf) {
                          taken = RemoteInfo{item, d.extension, d.exportName, d.exportMimeType, d.isDocument};
                          return true;
                        }
                        if (d.isDocument) return false;
                      }
                      if (item.Name == leaf) {
                        taken = RemoteInfo{item, "", "", "", false};
                        return true;
                      }
                      return false;
                    });
  if (!found) return Unexpected(found.error());
  if (!taken) return Unexpected(fs::ErrorObjectMissing);
  return *taken;
}

Result<fs::ObjectPtr> Fs::newObject(const Context& ctx, lib::dircache::DirCache& dc, std::string_view remote) {
  if (remote.ends_with("/")) return Unexpected(fs::ErrorPathIsDirectory);
  auto info = getRemoteInfoWithExport(ctx, dc, remote);
  if (!info) return Unexpected(info.error());
  // Cuts off the export extension because the constructors append it again: "docs/report.docx" has
  // 16 bytes, less 5 leaves "docs/report". A match on the raw name has an empty extension and
  // loses nothing.
  std::string_view shortened = remote.substr(0, remote.size() - info->extension.size());
  auto o = newObjectWithExportInfo(ctx, shortened, info->info, info->extension, info->exportName,
                                   info->exportMimeType, info->isDocument);
  if (!o) return Unexpected(o.error());
  if (!*o) return Unexpected(fs::ErrorObjectMissing);
  return *o;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, std::string_view remote) {
  return newObject(ctx, *dirCache, remote);
}

// ---- the kinds' operations ----

Result<std::string> driveObject::Hash(const Context&, fs::hash::Type type) const {
  // An empty string without an error means that the type is supported but no sum is known.
  if (type == fs::hash::MD5 || type == fs::hash::SHA1 || type == fs::hash::SHA256) return std::string();
  return Unexpected(fs::hash::ErrUnsupported);
}

Result<std::string> Object::Hash(const Context&, fs::hash::Type type) const {
  // replaceRecord rewrites the sums under the same lock. A sum may be empty, for instance after
  // SkipChecksumGphotos blanked it.
  std::lock_guard lock(base.mu);
  if (type == fs::hash::MD5) return md5sum;
  if (type == fs::hash::SHA1) return sha1sum;
  if (type == fs::hash::SHA256) return sha256sum;
  return Unexpected(fs::hash::ErrUnsupported);
}

namespace {

// replaceRecordOf gives to the whole record of from under to's lock: the
// base fields, then the kind's own (its public fields).
template <class Kind>
void replaceRecordOf(Kind& to, const Kind& from) {
  // Only the lock of to is taken, so from must not be changed by another thread meanwhile.
  std::lock_guard lock(to.base.mu);
  to.base = from.base;
  lib::structs::SetDefaults(to, from);
}

}  // namespace

void Object::replaceRecord(const Object& from) { replaceRecordOf(*this, from); }

void documentObject::replaceRecord(const documentObject& from) { replaceRecordOf(*this, from); }

}  // namespace ferrow::backend::drive
