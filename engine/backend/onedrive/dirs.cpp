// Folders of a OneDrive remote: finding and making them for the directory
// cache, listing one folder page by page or the whole tree through the
// delta feed, removing and purging, deleting items, quota, sharing links
// and the removal of old versions.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "backend/onedrive/onedrive.h"
#include "base/encoding/base64.h"
#include "base/strfmt/format.h"
#include "base/sync/semaphore.h"
#include "base/sync/waitgroup.h"
#include "fs/fs.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/parseduration.h"
#include "fs/walk/walk.h"

namespace ferrow::backend::onedrive {

namespace {

// Either side may be empty without leaving a stray slash: "" and "a" give "a", "a" and "" give
// "a", "a" and "b" give "a/b".
std::string joinPath(std::string_view dir, std::string_view leaf) {
  if (dir.empty()) return std::string(leaf);
  if (leaf.empty()) return std::string(dir);
  return std::string(dir) + "/" + std::string(leaf);
}

// Empty parts are kept, so the "//" after a scheme yields an empty part 1 and the host is part 2.
// The part counts and indexes in PublicLink depend on this.
std::vector<std::string> splitLink(std::string_view link) {
  std::vector<std::string> parts;
  for (;;) {
    auto slash = link.find('/');
    parts.emplace_back(link.substr(0, slash));
    if (slash == std::string_view::npos) break;
    link.remove_prefix(slash + 1);
  }
  return parts;
}

bool isOneNote(const api::Item& info) { return info.GetPackageType() == "oneNote"; }

}  // namespace

// A directory without metadata, or with a zero time in it, reports the configured default time
// instead of the zero time.
time::Time Directory::ModTime(const Context& ctx) const {
  if (meta_ && !meta_->mtime.IsZero()) return meta_->mtime;
  return fs::GetConfig(ctx)->DefaultTime.AsTime();
}

// ---- The directory cache ----

Result<lib::dircache::DirCacher::Found> Fs::FindLeaf(const Context& ctx, std::string_view pathID,
                                                     std::string_view leaf) {
  // The parent must already be in the directory cache; an identifier the cache cannot map back to
  // a path is refused before any request is made.
  if (!dirCache->GetInv(pathID).second) return Unexpected(errors::New("couldn't find parent ID"));
  ItemResult r = readMetaDataForPathRelativeToID(ctx, pathID, leaf);
  if (r.err) {
    // A 404 is an answer, not a failure: the leaf is reported as not found, with no error. Any
    // other error is passed on, so that a failed request is not taken for a missing folder.
    if (r.resp && r.resp->StatusCode == 404) return Found{};
    return Unexpected(r.err);
  }
  if (isOneNote(r.info)) return Unexpected(errors::New("found OneNote file when looking for folder"));
  if (!r.info.GetFolder()) return Unexpected(errors::New("found file when looking for folder"));
  return Found{r.info.GetID(), true};
}

Result<std::string> Fs::CreateDir(const Context& ctx, std::string_view pathID, std::string_view leaf) {
  rest::Opts opts = newOptsCall(pathID, "POST", "/children");
  api::CreateItemRequest mkdir;
  mkdir.Name = lib::encoder::FromStandardName(opt.Enc, std::string(leaf));
  // With "fail" a taken name is refused as "nameAlreadyExists", which the recovery below tests
  // for.
  mkdir.ConflictBehavior = "fail";
  const nlohmann::json request = api::ToJSON(mkdir);
  nlohmann::json body;
  // An attempt whose answer never came may have made the folder: the
  // retry is then refused with "nameAlreadyExists", and the folder is
  // looked up instead.
  bool answerLost = false;
  Error err = pacer->Call(ctx, [&] {
    body = nlohmann::json();
    auto r = srv->CallJSON(ctx, &opts, &request, &body);
    auto [retry, e] = shouldRetry(ctx, r.resp.get(), r.err);
    // Only an attempt that is to be retried and brought no response at all counts as lost. One
    // that was answered, even with an error status, leaves the flag alone.
    if (retry && e && !r.resp) answerLost = true;
    return lib::pacer::Attempt{retry, e};
  });
  if (err) {
    const api::Error* e = api::AsError(err);
    // Without a lost attempt the name was taken by something else, and the refusal goes to the
    // caller unchanged.
    if (!answerLost || !e || e->ErrorInfo.Code != "nameAlreadyExists") return Unexpected(err);
    fs::Debugf(this, "Folder %q made by an attempt whose answer was lost: looking it up", leaf);
    auto found = FindLeaf(ctx, pathID, leaf);
    if (!found) return Unexpected(found.error());
    // The name was refused but the lookup finds nothing, so the refusal itself is the more useful
    // error.
    if (!found->found) return Unexpected(err);
    return found->id;
  }
  api::Item info;
  if (Error err = api::FromJSON(body, info)) return Unexpected(err);
  return info.GetID();
}

void Fs::DirCacheFlush() { dirCache->ResetRoot(); }

// ---- Listing ----

template <class Page>
Error Fs::listPages(const Context& ctx, rest::Opts opts, const ItemFn& fn, bool withDeleted) {
  // Fetches pages until one has no NextLink, handing each item to fn in feed order. The first
  // error from fn ends the listing and is returned unwrapped, which purgeCheck uses to stop at the
  // first entry. A failed request or an undecodable page is wrapped as a listing error.
  for (;;) {
    nlohmann::json body;
    auto res = callJSON(ctx, opts, nullptr, &body);
    Page page;
    Error err = res.err;
    if (!err) err = api::FromJSON(body, page);
    if (err) return errors::New("couldn't list files: %w", err);
    if (page.Value.empty()) return nullptr;
    for (api::Item& item : page.Value) {
      if (item.Deleted && !withDeleted) continue;
      // From here on callers see the name in standard form. The copy inside RemoteItem is replaced
      // too, so an item shared from another drive does not bring the encoded name back.
      const std::string name = lib::encoder::ToStandardName(opt.Enc, item.GetName());
      item.Name = name;
      if (item.RemoteItem && !item.RemoteItem->Name.empty()) item.RemoteItem->Name = name;
      if (Error ferr = fn(item)) return ferr;
    }
    if (page.NextLink.empty()) return nullptr;
    // NextLink is a whole URL with its own query. The path and parameters of the first request
    // must go, or they would be added to it again.
    opts.RootURL = page.NextLink;
    opts.Path.clear();
    opts.Parameters.clear();
  }
}

Error Fs::listAll(const Context& ctx, std::string_view dirID, const ItemFn& fn) {
  rest::Opts opts = newOptsCall(dirID, "GET", "/children?$top=" + std::to_string(opt.ListChunk));
  return listPages<api::ListChildrenResponse>(ctx, std::move(opts), fn);
}

// Turns an item into a directory or an object. A null entry without an error means a hidden
// OneNote item, so callers must test the pointer as well as the result. The item's name must
// already be in standard form, as listPages leaves it.
Result<fs::DirEntryPtr> Fs::itemToDirEntry(const Context& ctx, std::string_view dir, const api::Item& info) {
  if (!opt.ExposeOneNoteFiles && isOneNote(info)) {
    fs::Debugf(info.Name, "OneNote file not shown in directory listing");
    return fs::DirEntryPtr();
  }
  const std::string remote = joinPath(dir, info.GetName());
  if (const api::FolderFacet* folder = info.GetFolder()) {
    const std::string id = info.GetID();
    // Each folder listed enters the directory cache. Later lookups use this, and ListR relies on
    // it to find the path of a parent from its identifier.
    dirCache->Put(remote, id);
    auto d = std::make_shared<Directory>();
    d->fs_ = shared_from_this();
    d->remote_ = remote;
    d->items_ = folder->ChildCount;
    d->id_ = id;
    d->meta_ = std::make_shared<onedrive::Metadata>(d->fs_, remote);
    d->meta_->normalizedID = id;
    setSystemMetadata(&info, *d->meta_, remote, "inode/directory");
    return fs::DirEntryPtr(d);
  }
  auto o = newObjectWithInfo(ctx, remote, &info);
  if (!o) return Unexpected(o.error());
  return fs::DirEntryPtr(*o);
}

Result<fs::DirEntries> Fs::List(const Context& ctx, std::string_view dir) {
  // The false means a missing folder is an error here and is not created.
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return Unexpected(id.error());
  fs::DirEntries entries;
  Error err = listAll(ctx, *id, [&](api::Item& item) -> Error {
    auto entry = itemToDirEntry(ctx, dir, item);
    if (!entry) return entry.error();
    if (*entry) entries.push_back(*entry);
    return nullptr;
  });
  if (err) return Unexpected(err);
  return entries;
}

// Reads the delta feed from the drive's root, whatever dir is, and rebuilds paths from parent
// identifiers. An item whose parent is in the directory cache is placed at once; the others wait
// in a map until their parent is placed. Items outside dir are dropped by path.
Error Fs::ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  auto dirID = dirCache->FindDir(ctx, dir, false);
  if (!dirID) return dirID.error();
  fs::list::Helper list(callback);
  // A folder shared from another drive is outside the feed: its tree is
  // listed folder by folder, depth first.
  std::function<Error(const std::string&)> listShared = [&](const std::string& path) -> Error {
    auto entries = List(ctx, path);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (Error err = list.Add(e)) return err;
      if (std::dynamic_pointer_cast<fs::Directory>(e)) {
        if (Error err = listShared(e->Remote())) return err;
      }
    }
    return nullptr;
  };
  rest::Opts opts;
  opts.Method = "GET";
  opts.Path = "/root/delta";
  opts.Parameters["$top"] = {std::to_string(opt.ListChunk)};
  std::set<std::string> seen, deleted;
  // The slash at the end keeps neighbours out: when listing "a", "a/x" passes the prefix test and
  // "ab/x" does not.
  const std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
  // The feed may name an item before its parent folder (a folder moved
  // into one made after it): such items wait, by their parent's
  // identifier, until the parent is placed.
  std::map<std::string, std::vector<api::Item>> waiting;
  std::function<Error(api::Item&, const std::string&)> place = [&](api::Item& item,
                                                                   const std::string& parentPath) -> Error {
    const std::string path = joinPath(parentPath, item.GetName());
    // Dropped before itemToDirEntry, so a folder outside dir is not put in the cache by this call.
    // Items below it may keep waiting; its identifier in seen keeps the final check from reporting
    // them.
    if (!dir.empty() && !path.starts_with(prefix)) return nullptr;
    auto entry = itemToDirEntry(ctx, parentPath, item);
    if (!entry) return entry.error();
    if (!*entry) return nullptr;
    if (Error aerr = list.Add(*entry)) return aerr;
    if (item.RemoteItem && item.RemoteItem->Folder) {
      fs::Debugf(path, "Listing shared directory");
      return listShared(path);
    }
    if (!std::dynamic_pointer_cast<fs::Directory>(*entry)) return nullptr;
    // The waiting children are taken out of the map before they are placed. The extracted node
    // owns them, so the recursive calls can change the map while this loop still holds references
    // to them.
    auto children = waiting.extract(item.GetID());
    if (children.empty()) return nullptr;
    for (api::Item& child : children.mapped()) {
      if (Error perr = place(child, path)) return perr;
    }
    return nullptr;
  };
  // Deleted items are asked for (the last argument) though they are not listed: the final check
  // needs their identifiers to tell a deleted parent from one the feed never named.
  Error err = listPages<api::DeltaResponse>(
      ctx, std::move(opts),
      [&](api::Item& item) -> Error {
        const std::string id = item.GetID();
        if (item.Deleted) {
          deleted.insert(id);
          return nullptr;
        }
        // Only the first mention of an identifier is placed, so an item the feed repeats is not
        // sent to the callback twice.
        if (!seen.insert(id).second) return nullptr;
        // The listed folder is not an entry of its own listing. It is recorded in seen first, like
        // the items without a parent that are skipped next.
        if (id == *dirID) return nullptr;
        const api::ItemReference* parent = item.GetParentReference();
        if (!parent || parent->ID.empty()) return nullptr;
        const std::string parentID = parent->GetID();
        auto [parentPath, known] = dirCache->GetInv(parentID);
        if (!known) {
          // The item is moved out of the page, which is allowed because listPages does not touch
          // an item again after fn returns. The identifiers were copied out before.
          waiting[parentID].push_back(std::move(item));
          return nullptr;
        }
        return place(item, parentPath);
      },
      true);
  if (err) return err;
  // What still waits is below an item the feed named but that is not a
  // listed folder (outside the listed directory, deleted, a notebook); an
  // item below a folder the feed never named would be lost.
  for (const auto& [parentID, items] : waiting) {
    if (!seen.contains(parentID) && !deleted.contains(parentID)) {
      return errors::New("couldn't list files: the delta feed names %d item(s) below folder %q but not the folder",
                         items.size(), parentID);
    }
  }
  // Entries still held by the helper reach the callback only through this call.
  return list.Flush();
}

// ---- Making and removing ----

Error Fs::purgeCheck(const Context& ctx, std::string_view dir, bool check) {
  // The test is on the joined path, so only the drive's root is refused. With root "a", an empty
  // dir means "a" and may be removed; with an empty root it is an error.
  if (joinPath(root, dir).empty()) return errors::New("can't purge root directory");
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return id.error();
  if (check) {
    // The callback runs only if there is an entry, and its error ends the listing there. Since
    // listAll does not filter, a OneNote item hidden from listings also makes the folder count as
    // not empty.
    Error err = listAll(ctx, *id, [](api::Item&) -> Error { return fs::ErrorDirectoryHasEntries; });
    if (err) return err;
  }
  if (Error err = deleteObject(ctx, *id)) return err;
  // Done only after the deletion succeeded. Otherwise the cache would go on giving the identifier
  // of a folder that is gone.
  dirCache->FlushDir(dir);
  return nullptr;
}

// Asking the cache for the folder with creation allowed does the work: missing folders are made
// through CreateDir, and an existing one is no error.
Error Fs::Mkdir(const Context& ctx, std::string_view dir) {
  auto id = dirCache->FindDir(ctx, dir, true);
  return id ? nullptr : id.error();
}

Error Fs::Rmdir(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, true); }

Error Fs::Purge(const Context& ctx, std::string_view dir) { return purgeCheck(ctx, dir, false); }

// Serves both folders and objects. Permanent deletion is a POST to an action of the item, while
// the ordinary one is a DELETE on the item itself.
Error Fs::deleteObject(const Context& ctx, std::string_view normalizedID) {
  rest::Opts opts = opt.HardDelete ? newOptsCall(normalizedID, "POST", "/permanentDelete")
                                   : newOptsCall(normalizedID, "DELETE", "");
  opts.NoResponse = true;
  return callJSON(ctx, opts, nullptr, nullptr).err;
}

// ---- Quota and links ----

Result<std::shared_ptr<fs::Usage>> Fs::About(const Context& ctx) {
  rest::Opts opts;
  // No path is set: the client's root URL is already that of the drive, so the request reads the
  // drive itself.
  opts.Method = "GET";
  nlohmann::json body;
  auto res = callJSON(ctx, opts, nullptr, &body);
  if (res.err) return Unexpected(res.err);
  api::Drive drive;
  if (Error err = api::FromJSON(body, drive)) return Unexpected(err);
  auto usage = std::make_shared<fs::Usage>();
  const api::Quota& q = drive.Quota;
  // Four zeros are taken as no quota information, and the usage is returned with no figure set
  // instead of a total of zero.
  if (q.Total == 0 && q.Used == 0 && q.Deleted == 0 && q.Remaining == 0) return usage;
  // A negative figure (or one too large for 64 bits, which reads as
  // negative) is no figure: it stays unknown.
  auto figure = [](int64_t v) { return v >= 0 ? std::optional<int64_t>(v) : std::nullopt; };
  usage->Total = figure(q.Total);
  usage->Used = figure(q.Used);
  usage->Trashed = figure(q.Deleted);
  usage->Free = figure(q.Remaining);
  return usage;
}

Result<std::string> Fs::PublicLink(const Context& ctx, std::string_view remote, time::Duration expire, bool) {
  ItemResult r = readMetaDataForPath(ctx, root.empty() ? std::string(remote) : root + "/" + std::string(remote));
  if (r.err) return Unexpected(r.err);
  rest::Opts opts = newOptsCall(r.info.GetID(), "POST", "/createLink");
  api::CreateShareLinkRequest share;
  share.Type = opt.LinkType;
  share.Scope = opt.LinkScope;
  share.Password = opt.LinkPassword;
  // DurationOff means no expiry, and the field is then left unset. Any other duration counts from
  // the context's clock.
  if (expire != fs::DurationOff.AsDuration()) share.Expiry = ctx.Clock().Now().Add(expire);
  const nlohmann::json request = api::ToJSON(share);
  nlohmann::json body;
  auto res = callJSON(ctx, opts, &request, &body);
  api::CreateShareLinkResponse created;
  Error err = res.err;
  if (!err) err = api::FromJSON(body, created);
  if (err) {
    // The hint about the admin is added only to a 400 on a drive that is not personal, as a
    // personal drive has no organisation to forbid links.
    if (res.resp && res.resp->StatusCode == 400 && driveType != "personal") {
      err = errors::New("%v (is making public links permitted by the org admin?)", err);
    }
    return Unexpected(err);
  }
  const std::string link = created.Link.WebURL;
  if (opt.Region != "global") return link;
  if (r.info.GetFolder()) {
    fs::Debugf(nullptr, "Can't convert share link for folder to direct link - returning the link as is");
    return link;
  }
  const std::vector<std::string> parts = splitLink(link);
  // For parts "https:", "", "H", ":i:", "g", "personal", "U", "S" the count is 8, and the result
  // is the download page under /personal/U on host H with share=S.
  if (driveType == "business" && parts.size() == 8) {
    return strfmt::Sprintf("https://%s/%s/%s/_layouts/15/download.aspx?share=%s", parts[2], parts[5], parts[6],
                           parts[7]);
  }
  if (driveType == "personal" && parts.size() == 5) {
    // The whole link, not one part of it, is encoded as the share identifier, in the URL alphabet
    // and without padding so that it fits in a path.
    return GetEndpoints().ConsumerURL + "/v1.0/shares/u!" + base64::Encode(base64::RawURLEncoding, link) +
           "/root/content";
  }
  // Part 4 must be a single letter, which also makes reading its first character valid. With "s",
  // "team" and "S" as parts 4 to 6 the page is under /sites/team; with "g" there is no site path.
  if (driveType == "documentLibrary" && (parts.size() == 6 || parts.size() == 7) && parts[4].size() == 1) {
    std::string site;
    bool known = true;
    switch (parts[4][0]) {
      case 'g': break;
      case 's': site = "/sites/" + parts[5]; break;
      case 't': site = "/teams/" + parts[5]; break;
      default: known = false;
    }
    if (known) {
      return strfmt::Sprintf("https://%s%s/_layouts/15/download.aspx?share=%s", parts[2], site, parts.back());
    }
  }
  // Another shape, or a drive type whose links are not known.
  fs::Logf(this, "Don't know how to convert share link to direct link - returning the link as is");
  return link;
}

// ---- Old versions ----

Error Fs::CleanUp(const Context& ctx) {
  // At least one slot is needed: with a configured count of zero no task could ever start.
  const int checkers = std::max(1, fs::GetConfig(ctx)->Checkers);
  // One semaphore serves the whole walk, so the limit holds across folders and not per folder.
  sync::Semaphore slots(checkers);
  auto self = shared_from_this();
  return fs::walk::Walk(ctx, self, "", true, -1,
                        [&](const std::string& path, fs::DirEntries entries, Error err) -> Error {
                          if (err) {
                            // A folder that cannot be listed is logged and skipped; the walk goes
                            // on with the others.
                            fs::Errorf(this, "Failed to list %q: %v", path, err);
                            return nullptr;
                          }
                          Error out;
                          sync::ThreadGroup tasks;
                          for (const auto& e : entries) {
                            auto obj = std::dynamic_pointer_cast<fs::Object>(e);
                            if (!obj) continue;
                            auto o = std::dynamic_pointer_cast<Object>(obj);
                            if (!o) {
                              // Leaves the loop instead of returning, so that tasks already
                              // started are still joined below.
                              out = errors::New("internal error: not a onedrive object");
                              break;
                            }
                            if (Error aerr = slots.Acquire(ctx)) {
                              out = aerr;
                              break;
                            }
                            // The task owns a reference to the object but only borrows the
                            // semaphore, which is why the group is joined before the callback
                            // returns. A failed removal is logged, and the slot is given back
                            // either way.
                            tasks.Go([o, &slots, ctx] {
                              if (Error verr = o->deleteVersions(ctx)) {
                                fs::Errorf(o.get(), "Failed to remove versions: %v", verr);
                              }
                              slots.Release();
                            });
                          }
                          tasks.Join();
                          return out;
                        });
}

}  // namespace ferrow::backend::onedrive
