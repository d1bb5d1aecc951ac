/*
 * Builds listing records from file system entries and renders them as JSON. newListJSON settles up
 * front what does not depend on a single entry, such as the cipher, time layout and hash types,
 * and listJSON::entry then fills one record from one entry. ListJSON walks a tree and hands the
 * records to a callback, while StatJSON looks up one path. A null record without an error means
 * filtered out or not found, so callers must test for it separately from failure.
 */
#include "fs/operations/lsjson.h"

#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats_groups.h"
#include "fs/dir.h"
#include "fs/operations/operations.h"
#include "fs/walk/walk.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/log_value.h"
#include "fs/metadata.h"
#include "fs/mimetype.h"
#include "fs/newfs.h"

namespace ferrow::fs::operations {

namespace {

void AppendKey(std::string& out, std::string_view key) {
  // Expects out to start with the opening brace: a length of 1 means no key has been written yet
  // and no comma is due.
  if (out.size() > 1) out += ',';
  AppendJSONString(out, key);
  out += ':';
}

void AppendText(std::string& out, std::string_view key, std::string_view value, bool omitEmpty) {
  if (omitEmpty && value.empty()) return;
  AppendKey(out, key);
  AppendJSONString(out, value);
}

// The last element of an encrypted path: "." when empty, "/" when it is all
// slashes.
std::string LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // The loop above stops at one character, so "///" ends as "/" here, while "a/b//" becomes "a/b"
  // and gives "b".
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string Timestamp::MarshalJSON() const {
  // A zero time becomes an empty JSON string, so the ModTime key is present in the record either
  // way.
  if (When.IsZero()) return "\"\"";
  std::string out;
  AppendJSONString(out, When.Format(Format));
  return out;
}

std::string FormatForPrecision(time::Duration precision) {
  int digits = 9;
  // Drops one fractional digit for each power of ten the precision exceeds. One millisecond is
  // 1000000 ns, which passes the limits 1 to 100000, so 9 digits fall to 3 and the layout ends in
  // ".000Z07:00". A precision of one second or coarser leaves no fraction, and the digits check
  // ends the loop there.
  for (time::Duration limit = time::Nanosecond; digits > 0 && precision > limit; limit = limit * 10) digits--;
  std::string layout = "2006-01-02T15:04:05";
  if (digits > 0) layout += "." + std::string(static_cast<std::size_t>(digits), '0');
  return layout + "Z07:00";
}

// Path, Name, Size, ModTime and IsDir are written even when empty, zero or false; the other keys
// appear only when they have something to say.
std::string ListJSONItem::MarshalJSON() const {
  std::string out = "{";
  AppendText(out, "Path", Path, false);
  AppendText(out, "Name", Name, false);
  AppendText(out, "EncryptedPath", EncryptedPath, true);
  AppendText(out, "Encrypted", Encrypted, true);
  AppendKey(out, "Size");
  out += std::to_string(Size);
  AppendText(out, "MimeType", MimeType, true);
  AppendKey(out, "ModTime");
  out += ModTime.MarshalJSON();
  AppendKey(out, "IsDir");
  out += IsDir ? "true" : "false";
  if (!Hashes.empty()) {
    AppendKey(out, "Hashes");
    AppendJSON(out, Hashes);
  }
  AppendText(out, "ID", ID, true);
  AppendText(out, "OrigID", OrigID, true);
  AppendText(out, "Tier", Tier, true);
  if (IsBucket) {
    AppendKey(out, "IsBucket");
    out += "true";
  }
  if (!Metadata.empty()) {
    AppendKey(out, "Metadata");
    AppendJSON(out, Metadata);
  }
  out += '}';
  return out;
}

Result<std::shared_ptr<listJSON>> newListJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote,
                                              const ListJSONOpt& opt) {
  auto lj = std::make_shared<listJSON>();
  lj->fsrc = fsrc;
  lj->remote = std::string(remote);
  lj->opt = opt;
  // StatJSON reads these two switches to choose its lookups; entry filters by opt itself.
  if (opt.FilesOnly && !opt.DirsOnly) lj->dirs = false;
  if (opt.DirsOnly && !opt.FilesOnly) lj->files = false;
  if (opt.ShowEncrypted) {
    // Encrypted names need a cipher made from the remote's own configuration, so a remote of
    // another type is refused before any listing starts.
    auto configured = ConfigFs(ConfigStringFull(*fsrc));
    if (!configured) return Unexpected(errors::New("ListJSON failed to load config for crypt remote: %w", configured.error()));
    if (configured->info->Name != "crypt") return Unexpected(errors::Text("the remote needs to be of type \"crypt\""));
    auto cipher = backend::crypt::NewCipher(configured->config);
    if (!cipher) return Unexpected(errors::New("ListJSON failed to make new crypt remote: %w", cipher.error()));
    lj->cipher = *cipher;
  }
  const Features* features = fsrc->Features();
  lj->canGetTier = features->GetTier;
  lj->format = FormatForPrecision(fsrc->Precision());
  // Directories are marked as buckets only if the listing starts at the very top of a bucket-based
  // remote, with both remote and the root empty.
  lj->isBucket = features->BucketBased && remote.empty() && fsrc->Root().empty();
  lj->showHash = opt.ShowHash;
  lj->hashTypes = fsrc->Hashes().Array();
  // By default the types are those the remote supports, used only with ShowHash. Naming types
  // replaces that list and turns hashes on even without ShowHash; an unknown name fails the whole
  // call.
  if (!opt.HashTypes.empty()) {
    lj->showHash = true;
    lj->hashTypes.clear();
    for (const std::string& name : opt.HashTypes) {
      hash::Type t;
      if (t.Set(name)) return Unexpected(errors::New("unknown hash type %q", name));
      lj->hashTypes.push_back(t);
    }
  }
  (void)ctx;
  return lj;
}

Result<std::shared_ptr<ListJSONItem>> listJSON::entry(const Context& ctx, const DirEntryPtr& entry) const {
  auto* object = dynamic_cast<Object*>(entry.get());
  auto* dir = dynamic_cast<Directory*>(entry.get());
  // A null record tells the caller to pass over the entry; it is not an error.
  if ((dir && opt.FilesOnly) || (object && opt.DirsOnly)) return nullptr;
  if (!object && !dir) Errorf(nullptr, "Unknown type %T in listing", entry);

  auto item = std::make_shared<ListJSONItem>();
  item->Path = entry->Remote();
  // Name is taken without trailing slashes while Path keeps them: "photos/2024/" gives the name
  // "2024". An empty path, as for the root, leaves Name empty.
  std::string_view trimmed = item->Path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!item->Path.empty()) item->Name = path::Base(trimmed);
  item->Size = entry->Size();
  if (!opt.NoModTime) item->ModTime = Timestamp{entry->ModTime(ctx), format};
  if (!opt.NoMimeType) item->MimeType = MimeTypeDirEntry(ctx, *entry);
  if (cipher) {
    Result<std::string> encrypted;
    // The cipher has separate calls for file and directory names, so the kind of entry decides
    // which one is used.
    if (object) {
      encrypted = cipher->EncryptFileName(item->Path);
    } else if (dir) {
      encrypted = cipher->EncryptDirName(item->Path);
    } else {
      Errorf(nullptr, "Unknown type %T in listing", entry);
    }
    if (encrypted) item->EncryptedPath = *encrypted;
    // Only the last element goes here, while EncryptedPath holds the full path.
    item->Encrypted = LastElement(item->EncryptedPath);
  }
  if (opt.Metadata) {
    auto metadata = GetMetadata(ctx, *entry);
    if (!metadata) {
      // Unreadable metadata is logged and the record is still returned without it.
      Errorf(entry, "Failed to read metadata: %v", metadata.error());
    } else {
      item->Metadata = *metadata;
    }
  }
  if (dir) {
    item->ID = dir->ID();
  } else if (auto* ider = dynamic_cast<IDer*>(entry.get())) {
    item->ID = ider->ID();
  }
  if (opt.ShowOrigIDs && object) {
    // A wrapping object is opened first, so OrigID is the ID of the inner object while ID above
    // belongs to the entry itself. If the inner object has no ID, OrigID stays empty.
    ObjectPtr inner = UnWrapObject(std::static_pointer_cast<Object>(entry));
    if (auto* ider = dynamic_cast<IDer*>(inner.get())) item->OrigID = ider->ID();
  }
  // Directories return here and so never carry hashes or a tier.
  if (dir) {
    item->IsDir = true;
    item->IsBucket = isBucket;
    return item;
  }
  if (object) {
    item->IsDir = false;
    if (showHash) {
      for (hash::Type t : hashTypes) {
        auto sum = object->Hash(ctx, t);
        // A failed hash is logged and an empty one is dropped; neither stops the remaining types
        // or the record.
        if (!sum) {
          Errorf(entry, "Failed to read hash: %v", sum.error());
          continue;
        }
        if (sum->empty()) continue;
        item->Hashes[t.String()] = *sum;
      }
    }
    // Needs both the remote's feature and an object that implements GetTierer; otherwise Tier
    // stays empty.
    if (canGetTier) {
      if (auto* tierer = dynamic_cast<GetTierer*>(entry.get())) item->Tier = tierer->GetTier();
    }
    return item;
  }
  Errorf(nullptr, "Unknown type %T in listing in ListJSON", entry);
  return item;
}

Error ListJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote, const ListJSONOpt& opt,
               const std::function<Error(const ListJSONItem&)>& callback) {
  auto lj = newListJSON(ctx, fsrc, remote, opt);
  if (!lj) return lj.error();
  const int depth = ConfigMaxDepth(ctx, opt.Recurse);
  // The lambda receives entries in batches. An error from entry or from the callback leaves the
  // current batch at once and is returned to the walk.
  Error err = walk::ListR(ctx, fsrc, remote, false, depth, walk::All, [&](DirEntries entries) -> Error {
    for (const DirEntryPtr& e : entries) {
      auto item = (*lj)->entry(ctx, e);
      if (!item) return errors::New("creating entry failed in ListJSON: %w", item.error());
      if (!*item) continue;
      if (Error cbErr = callback(**item)) return errors::New("callback failed in ListJSON: %w", cbErr);
    }
    return nullptr;
  });
  if (err) return errors::New("error in ListJSON: %w", err);
  return nullptr;
}

Result<std::shared_ptr<ListJSONItem>> StatJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote,
                                               const ListJSONOpt& opt) {
  auto made = newListJSON(ctx, fsrc, remote, opt);
  if (!made) return Unexpected(made.error());
  const listJSON& lj = **made;
  // The root has no parent listing to be found in. Listing it first brings out any error, then a
  // stand-alone directory entry is made with the current time as its modification time and -1 as
  // size and item count.
  if (remote.empty()) {
    if (!lj.dirs) return nullptr;
    auto entries = fsrc->List(ctx, "");
    if (!entries) return Unexpected(entries.error());
    accounting::Stats(ctx)->Listed(static_cast<int64_t>(entries->size()));
    auto root = std::make_shared<Dir>(fsrc, "", ctx.Clock().Now());
    root->SetSize(-1).SetItems(-1);
    return lj.entry(ctx, root);
  }
  // A trailing slash asks for a directory, so the object lookup is skipped.
  if (lj.files && !remote.ends_with('/')) {
    auto o = fsrc->NewObject(ctx, remote);
    if (o) return lj.entry(ctx, *o);
    // When directories are wanted too, any failed lookup goes on to the parent listing. For files
    // only, a missing object or a directory gives null and other errors are returned.
    const bool absent = Is(o.error(), ErrorObjectMissing) || Is(o.error(), ErrorPathIsDirectory);
    if (!lj.dirs) {
      if (absent) return nullptr;
      return Unexpected(o.error());
    }
  }
  std::string_view trimmed = remote;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string parent = path::Dir(trimmed);
  // For "photos/2024/" the parent is "photos"; for a top-level name it is "." or "/", which
  // becomes "", the path that lists the root.
  if (parent == "." || parent == "/") parent.clear();
  auto entries = fsrc->List(ctx, parent);
  if (!entries) {
    // If the parent does not exist the path cannot either, so this is "not found" rather than a
    // failure.
    if (Is(entries.error(), ErrorDirectoryMissing)) return nullptr;
    return Unexpected(entries.error());
  }
  accounting::Stats(ctx)->Listed(static_cast<int64_t>(entries->size()));
  const bool caseInsensitive = fsrc->Features()->CaseInsensitive;
  for (const DirEntryPtr& e : *entries) {
    const std::string name = e->Remote();
    // On a case-insensitive remote "Photos" also finds "photos", and the record then shows the
    // entry's own spelling.
    if (caseInsensitive ? utf8::EqualFold(name, trimmed) : name == trimmed) return lj.entry(ctx, e);
  }
  return nullptr;
}

}  // namespace ferrow::fs::operations
