// The system metadata of OneDrive items: the record filled from an item,
// its metadata map in both directions, the update request and its PATCH,
// and the metadata paths of objects that are created, copied or updated.
#include <nlohmann/json.hpp>

#include "backend/onedrive/onedrive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"
#include "fs/metadata.h"

namespace ferrow::backend::onedrive {

namespace {

// UTC, a fraction of at most three digits without trailing zeros, "Z".
std::string metadataTime(const time::Time& t) { return t.UTC().Format("2006-01-02T15:04:05.999Z"); }

}  // namespace

// Builds the table of metadata keys shown to users. Each entry holds the help text, the type, an
// example and a read-only flag. The four keys flagged false (mtime, btime, description,
// permissions) are the ones Metadata::Set accepts, and the rest are the ones it skips, so a change
// to either place needs the same change in the other.
std::shared_ptr<const fs::MetadataInfo> systemMetadataInfo() {
  auto info = std::make_shared<fs::MetadataInfo>();
  const std::string when = "2006-01-02T15:04:05Z";
  const std::string user = "48d31887-5fad-4d73-a9f5-3c356e68a038";
  auto& s = info->System;
  s["content-type"] = {"The MIME type of the file.", "string", "text/plain", true};
  s["mtime"] = {"Time of last modification with S accuracy (mS for OneDrive Personal).", "RFC 3339", when, false};
  s["btime"] = {"Time of file birth (creation) with S accuracy (mS for OneDrive Personal).", "RFC 3339", when,
                false};
  s["utime"] = {"Time of upload with S accuracy (mS for OneDrive Personal).", "RFC 3339", when, true};
  s["created-by-display-name"] = {"Display name of the user that created the item.", "string", "Ada Lovelace", true};
  s["created-by-id"] = {"ID of the user that created the item.", "string", user, true};
  s["description"] = {"A short description of the file. Max 1024 characters. Only supported for OneDrive Personal.",
                      "string", "Contract for signing", false};
  s["id"] = {"The unique identifier of the item within OneDrive.", "string", "01BYE5RZ6QN3ZWBTUFOFD3GSPGOHDJD36K",
             true};
  s["last-modified-by-display-name"] = {"Display name of the user that last modified the item.", "string",
                                        "Charles Babbage", true};
  s["last-modified-by-id"] = {"ID of the user that last modified the item.", "string", user, true};
  s["malware-detected"] = {"Whether OneDrive has detected that the item contains malware.", "boolean", "true", true};
  s["package-type"] = {"If present, indicates that this item is a package instead of a folder or file. Packages are "
                       "treated like files in some contexts and folders in others.",
                       "string", "oneNote", true};
  s["shared-owner-id"] = {"ID of the owner of the shared item (if shared).", "string", user, true};
  s["shared-by-id"] = {"ID of the user that shared the item (if shared).", "string", user, true};
  s["shared-scope"] = {"If shared, indicates the scope of how the item is shared: anonymous, organization, or users.",
                       "string", "users", true};
  s["shared-time"] = {"Time when the item was shared, with S accuracy (mS for OneDrive Personal).", "RFC 3339", when,
                      true};
  s["permissions"] = {"Permissions in a JSON dump of OneDrive format. Enable with --onedrive-metadata-permissions. "
                      "Properties: id, grantedTo, grantedToIdentities, invitation, inheritedFrom, link, roles, shareId",
                      "JSON", "{}", false};
  info->Help = R"(OneDrive supports System Metadata (not User Metadata, as of this writing) for
both files and directories. Much of the metadata is read-only, and there are some
differences between OneDrive Personal and Business (see table below for
details).

Permissions are also supported, if `--onedrive-metadata-permissions` is set. The
accepted values for `--onedrive-metadata-permissions` are "`read`", "`write`",
"`read,write`", and "`off`" (the default). "`write`" supports adding new permissions,
updating the "role" of existing permissions, and removing permissions. Updating
and removing require the Permission ID to be known, so it is recommended to use
"`read,write`" instead of "`write`" if you wish to update/remove permissions.

Permissions are read/written in JSON format using the same schema as the
Graph permission resource, which differs slightly between OneDrive Personal
and Business.

Example for OneDrive Personal:
```json
[
	{
		"id": "1234567890ABC!123",
		"grantedTo": {
			"user": {
				"id": "ryan@contoso.example"
			},
			"application": {},
			"device": {}
		},
		"invitation": {
			"email": "ryan@contoso.example"
		},
		"link": {
			"webUrl": "https://1drv.example/t/s!1234567890ABC"
		},
		"roles": [
			"read"
		],
		"shareId": "s!1234567890ABC"
	}
]
```

Example for OneDrive Business:
```json
[
	{
		"id": "48d31887-5fad-4d73-a9f5-3c356e68a038",
		"grantedToIdentitiesV2": [
			{
				"user": {
					"displayName": "ryan@contoso.example"
				},
				"group": {},
				"siteUser": {
					"displayName": "ryan@contoso.example",
					"email": "ryan@contoso.example",
					"id": "1",
					"loginName": "i:0#.f|membership|ryan@contoso.example"
				}
			}
		],
		"link": {
			"type": "view",
			"scope": "users",
			"webUrl": "https://contoso.example/:w:/g/personal/ryan/AbCdEf"
		},
		"roles": [
			"read"
		],
		"shareId": "u!LKj1lkdlals90j1nlkascl"
	},
	{
		"id": "5D33DD65C6932946",
		"grantedToV2": {
			"user": {
				"displayName": "John Doe",
				"id": "efee1b77-fb3b-4f65-99d6-274c11914d12"
			},
			"application": {},
			"device": {}
		},
		"roles": [
			"owner"
		],
		"shareId": "FWxc1lasfdbEAGM5fI7B67aB5ZMPDMmQ11U"
	}
]
```

To write permissions, pass in a "permissions" metadata key using this same
format. The `--metadata-mapper` tool can be very helpful for this.

When adding permissions, an email address can be provided in the `User.ID` or
`DisplayName` properties of `grantedTo` or `grantedToIdentities`. Alternatively,
an ObjectID can be provided in `User.ID`. At least one valid recipient must be
provided in order to add a permission for a user. Creating a Public Link is also
supported, if `Link.Scope` is set to `"anonymous"`.

Example request to add a "read" permission with `--metadata-mapper`:

```json
{
    "Metadata": {
        "permissions": "[{\"grantedToIdentities\":[{\"user\":{\"id\":\"ryan@contoso.example\"}}],\"roles\":[\"read\"]}]"
    }
}
```

Note that adding a permission can fail if a conflicting permission already
exists for the file/folder.

To update an existing permission, include both the Permission ID and the new
`roles` to be assigned. `roles` is the only property that can be changed.

To remove permissions, pass in a blob containing only the permissions you wish
to keep (which can be empty, to remove all.) Note that the `owner` role will be
ignored, as it cannot be removed.

Note that both reading and writing permissions requires extra API calls, so if
you don't need to read or write permissions it is recommended to omit
`--onedrive-metadata-permissions`.

Metadata and permissions are supported for Folders (directories) as well as
Files. Note that setting the `mtime` or `btime` on a Folder requires one extra
API call on OneDrive Business only.

OneDrive does not currently support User Metadata. When writing metadata, only
writeable system properties will be written -- any read-only or unrecognized keys
passed in will be ignored.

TIP: to see the metadata and permissions for any file or folder, run:

```
ferrow lsjson remote:path --stat -M --onedrive-metadata-permissions read
```
)";
  return info;
}

// ---- The record ----

void Fs::setSystemMetadata(const api::Item* info, onedrive::Metadata& meta, std::string_view remote,
                           std::string_view mimeType) {
  // shared_from_this needs this Fs to be owned by a shared_ptr already. The record then shares
  // that ownership, and its later calls go through this pointer.
  meta.fs = shared_from_this();
  // A fresh string is built before the assignment because Metadata::Write passes the record's own
  // remote and mimeType, so the view may point into the very field being replaced.
  meta.remote = std::string(remote);
  meta.mimeType = std::string(mimeType);
  // A null item still leaves the fs, path and MIME type set above; the times, ID and other fields
  // keep whatever they held before.
  if (!info) {
    fs::Errorf("setSystemMetadata", "internal error: info is nil");
    return;
  }
  // The file system facet carries the times a client can set, which are the ones toAPIMetadata
  // sends. Without it, both times fall back to the item's own dates.
  if (const api::FileSystemInfoFacet* fsi = info->GetFileSystemInfo()) {
    meta.mtime = fsi->LastModifiedDateTime.T;
    meta.btime = fsi->CreatedDateTime.T;
  } else {
    meta.mtime = info->GetLastModifiedDateTime();
    meta.btime = info->GetCreatedDateTime();
  }
  // Taken from the item's own creation date even when the facet is present, so upload time and
  // btime can differ: a file born in 2020 and uploaded in 2024 can keep 2020 as btime.
  meta.utime = info->GetCreatedDateTime();
  meta.description = info->Description;
  meta.packageType = info->GetPackageType();
  meta.createdBy = info->GetCreatedBy();
  meta.lastModifiedBy = info->GetLastModifiedBy();
  meta.malwareDetected = info->MalwareDetected();
  meta.shared = info->Shared;
  meta.normalizedID = info->GetID();
}

// Text form for the log and error messages in Write. It leaves out the permissions and the user
// identities.
std::string Metadata::String() const {
  return strfmt::Sprintf("&{remote:%s mimeType:%s description:%s mtime:%v btime:%v utime:%v normalizedID:%s}", remote,
                         mimeType, description, mtime, btime, utime, normalizedID);
}

// Turns the record into a string map. It isn't const because, with permission reading enabled, it
// also replaces the stored permissions with the server's current list; updateMetadata calls it for
// that effect alone.
Result<fs::Metadata> Metadata::Get(const Context& ctx) {
  fs::Metadata m;
  m["content-type"] = mimeType;
  // Times leave here in UTC: 10:00:00.120 at +02:00 becomes 08:00:00.12Z, and a whole second has
  // no fraction.
  m["mtime"] = metadataTime(mtime);
  m["btime"] = metadataTime(btime);
  m["utime"] = metadataTime(utime);
  m["created-by-display-name"] = createdBy.User.DisplayName;
  m["created-by-id"] = createdBy.User.ID;
  m["id"] = normalizedID;
  m["last-modified-by-display-name"] = lastModifiedBy.User.DisplayName;
  m["last-modified-by-id"] = lastModifiedBy.User.ID;
  m["malware-detected"] = malwareDetected ? "true" : "false";
  // Optional values are left out of the map when empty, so a missing key means there is no value,
  // whereas the keys above are present even when blank.
  if (!description.empty()) m["description"] = description;
  if (!packageType.empty()) m["package-type"] = packageType;
  if (shared) {
    m["shared-owner-id"] = shared->Owner.User.ID;
    m["shared-by-id"] = shared->SharedBy.User.ID;
    m["shared-scope"] = shared->Scope;
    m["shared-time"] = metadataTime(shared->SharedDateTime.T);
  }
  // Reading permissions costs a further request, so it happens only when the option includes read.
  // Otherwise the stored list stays as it was and no permissions key is produced.
  if (fs->opt.MetadataPermissions.IsSet(rwRead)) {
    Fs::PermissionsResult got = fs->getPermissions(ctx, normalizedID);
    if (got.err) return Unexpected(errors::New("failed to get permissions: %w", got.err));
    permissions = std::move(got.perms);
    if (!permissions.empty()) {
      nlohmann::json list = nlohmann::json::array();
      // A null entry becomes JSON null instead of being dereferenced, which keeps the positions in
      // the list unchanged.
      for (const auto& p : permissions) list.push_back(p ? api::ToJSON(*p) : nlohmann::json());
      fs::PrettyPrint(list, "perms", fs::LogLevelDebug);
      std::string text;
      // dump() throws when a string holds invalid UTF-8. Catching it here turns that into an
      // ordinary error result, like the other failures of this method.
      try {
        text = list.dump();
      } catch (const nlohmann::json::exception& e) {
        return Unexpected(errors::New("failed to marshal permissions: %w", errors::New("%s", e.what())));
      }
      m["permissions"] = std::move(text);
    }
  }
  return m;
}

// Copies the writeable keys of a map into the record and counts them; nothing is sent until Write.
// On a business drive, a map with mtime, description and id yields 1, since only mtime is taken;
// on a personal drive it yields 2. An error ends the loop at once, and values taken before it stay
// in the record.
std::pair<int, Error> Metadata::Set(const Context&, const fs::Metadata& m) {
  int accepted = 0;
  for (const auto& [k, v] : m) {
    if (k == "btime" || k == "mtime") {
      auto t = time::Parse(time::kRFC3339Nano, v);
      if (!t) return {accepted, errors::New("failed to parse metadata %q = %q: %w", k, v, t.error())};
      (k == "btime" ? btime : mtime) = *t;
      ++accepted;
    } else if (k == "description") {
      if (fs->driveType != "personal") {
        fs::Debugf(remote, "metadata description is only supported for OneDrive Personal -- skipping: %s", v);
        continue;
      }
      description = v;
      ++accepted;
    } else if (k == "permissions") {
      // Skipped without being counted, so a map holding only permissions gives 0 when writing them
      // is off, and updateMetadata then sends nothing.
      if (!fs->opt.MetadataPermissions.IsSet(rwWrite)) continue;
      // With exceptions turned off, malformed text yields a discarded value, which is tested
      // below, instead of a throw.
      nlohmann::json list = nlohmann::json::parse(v, nullptr, false);
      // Must be read before the list is moved into the wrapper, because a moved-from JSON value is
      // null and would no longer count as an array.
      const bool isList = list.is_array();
      api::PermissionsResponse parsed;
      Error err;
      if (list.is_discarded()) {
        err = errors::New("invalid JSON");
      } else {
        // Moved, not copied: a copy would recurse once per level of nesting.
        nlohmann::json wrapped = nlohmann::json::object();
        // The decoder expects an object with the list under "value", so the bare list from the
        // user is wrapped to reuse it.
        wrapped["value"] = std::move(list);
        err = api::FromJSON(wrapped, parsed);
      }
      if (!err && !isList) err = errors::New("permissions must be a JSON list");
      if (err) return {accepted, errors::New("failed to unmarshal permissions: %w", err)};
      // Replaces any list queued earlier, and is kept apart from the permissions that Get loads.
      // The text "[]" is valid: it queues an empty list and still counts as accepted.
      queuedPermissions = std::move(parsed.Value);
      ++accepted;
    } else {
      fs::Debugf(remote, "skipping unsupported metadata item: %s: %s", k, v);
    }
  }
  if (accepted == 0) fs::Infof(remote, "no writeable metadata found: %v", m);
  return {accepted, nullptr};
}

// Builds the body of an update from the record. It covers the description and the two times only;
// queued permissions travel separately through WritePermissions.
api::Metadata Metadata::toAPIMetadata() {
  api::Metadata out;
  if (fs->driveType == "personal" && !description.empty()) out.Description = description;
  api::FileSystemInfoFacet fsi;
  if (!mtime.IsZero()) fsi.LastModifiedDateTime.T = mtime;
  if (!btime.IsZero()) fsi.CreatedDateTime.T = btime;
  // A known mtime stands in for a missing birth time, both in the request and in the record, which
  // is why this method isn't const. With mtime 2024-05-01 and no btime, both dates go out as
  // 2024-05-01.
  if (btime.IsZero() && !mtime.IsZero()) {
    btime = mtime;
    fsi.CreatedDateTime.T = mtime;
  }
  out.FileSystemInfo = fsi;
  return out;
}

// Sends the record as a PATCH, then the queued permissions if asked, then refills the record from
// the reply. The returned item is empty if the PATCH or the decoding of its reply fails.
std::pair<std::optional<api::Item>, Error> Metadata::Write(const Context& ctx, bool updatePermissions) {
  api::Metadata update = toAPIMetadata();
  if (update.IsEmpty()) return {std::nullopt, errors::New("%v: no writeable metadata found: %v", remote, *this)};
  rest::Opts opts = fs->newOptsCallWithPath(ctx, remote, "PATCH", "");
  const nlohmann::json request = api::ToJSON(update);
  nlohmann::json body;
  auto res = fs->callJSON(ctx, opts, &request, &body);
  api::Item info;
  Error err = res.err;
  // A reply that can't be decoded is reported like a failed request, though the server may already
  // have applied the change.
  if (!err) err = api::FromJSON(body, info);
  if (err) {
    fs::Debugf(remote, "errored metadata: %v", *this);
    return {std::nullopt, errors::New("%v: error updating metadata: %v", remote, err.Message())};
  }
  if (updatePermissions && fs->opt.MetadataPermissions.IsSet(rwWrite)) {
    // The ID is taken from the reply before WritePermissions runs, since a record made by
    // ensureMeta may not have been filled from an item yet.
    normalizedID = info.GetID();
    if (Error perr = WritePermissions(ctx)) {
      fs::Errorf(remote, "error writing permissions: %v", perr);
      // The PATCH has already taken effect here, so the item is returned together with the error.
      // The record isn't refreshed on this path.
      return {info, perr};
    }
  }
  fs->setSystemMetadata(&info, *this, remote, mimeType);
  return {info, nullptr};
}

// ---- Objects ----

std::shared_ptr<onedrive::Metadata> Object::ensureMeta() {
  if (!meta_) meta_ = std::make_shared<onedrive::Metadata>(fs_, remote_);
  return meta_;
}

Result<fs::Metadata> Object::Metadata(const Context& ctx) const {
  // The interface is const, but reading refreshes the cached item and creates or updates the
  // record, so the object itself must not be declared const.
  auto* self = const_cast<Object*>(this);
  if (Error err = self->readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return Unexpected(err);
  }
  return self->ensureMeta()->Get(ctx);
}

// Prepares the metadata for an upload and returns the request, the source's map if one was read,
// and an error. The plain request with just the two times is the fallback whenever the source
// offers nothing usable, and it also accompanies errors.
Object::CreateMetadata Object::fetchMetadataForCreate(const Context& ctx, const fs::ObjectInfoPtr& src,
                                                      const fs::OpenOptions& options, time::Time modTime) {
  api::FileSystemInfoFacet fsi;
  // A birth time already on record is kept when an object is overwritten; a new object gets the
  // modification time for both dates.
  fsi.CreatedDateTime.T = meta_ && !meta_->btime.IsZero() ? meta_->btime : modTime;
  fsi.LastModifiedDateTime.T = modTime;
  api::Metadata plain;
  plain.FileSystemInfo = fsi;
  auto m = fs::GetMetadataOptions(ctx, *fs_, *src, options);
  if (!m) return {plain, std::nullopt, errors::New("failed to read metadata from source object: %w", m.error())};
  if (m->empty()) return {plain, std::nullopt, nullptr};
  auto meta = ensureMeta();
  // Set before the map is applied so that an mtime key wins: with modTime 10:00 and a key of 09:00
  // the request carries 09:00, and without the key 10:00.
  meta->mtime = modTime;
  auto [accepted, err] = meta->Set(ctx, *m);
  if (err) return {plain, *m, err};
  if (accepted == 0) return {plain, *m, nullptr};
  // Permissions accepted by Set are not part of this request; they stay queued in the record, and
  // the map is returned so the caller can see whether it held any.
  return {meta->toAPIMetadata(), *m, nullptr};
}

// Brings an existing object in line with its source: a full metadata update if the source has any,
// otherwise just the modification time.
std::pair<std::optional<api::Item>, Error> Fs::fetchAndUpdateMetadata(const Context& ctx,
                                                                      const fs::ObjectInfoPtr& src,
                                                                      const fs::OpenOptions& options, Object& o) {
  auto m = fs::GetMetadataOptions(ctx, *this, *src, options);
  if (!m) return {std::nullopt, errors::New("failed to read metadata from source object: %w", m.error())};
  if (!m->empty()) {
    o.ensureMeta();
    return o.updateMetadata(ctx, *m);
  }
  return o.setModTime(ctx, src->ModTime(ctx));
}

// Loads the current state, applies the map, writes it and stores the reply in the object. The
// order matters, as Write sends whatever the record holds after Set.
std::pair<std::optional<api::Item>, Error> Object::updateMetadata(const Context& ctx, const fs::Metadata& metadata) {
  auto meta = ensureMeta();
  if (auto got = meta->Get(ctx); !got) return {std::nullopt, got.error()};
  auto [accepted, err] = meta->Set(ctx, metadata);
  if (err) return {std::nullopt, err};
  // Nothing writeable is not an error here: the caller gets neither an item nor an error, and must
  // handle an empty item.
  if (accepted == 0) return {std::nullopt, nullptr};
  // Set doesn't clear the queue when the key is absent, so testing for the key keeps a list queued
  // by an earlier call from being written again.
  const bool perms = metadata.contains("permissions") && fs_->opt.MetadataPermissions.IsSet(rwWrite);
  auto [info, werr] = meta->Write(ctx, perms);
  if (werr) return {info, werr};
  if (info) {
    if (Error serr = setMetaData(*info)) return {info, serr};
  }
  if (fs_->opt.NoVersions) {
    // Runs after the update has been stored, so a failure here still returns the new item along
    // with the error.
    if (Error verr = deleteVersions(ctx)) {
      return {info, errors::New("%v: Failed to remove versions: %v", *this, verr)};
    }
  }
  return {info, nullptr};
}

}  // namespace ferrow::backend::onedrive
