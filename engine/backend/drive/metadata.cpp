// Metadata of Drive items: the map read from a record (with permissions
// fetched by id and labels listed), the map of an upload, an update or a
// folder turned into fields of the record sent, and the steps that run
// once the item exists (owner, permissions, labels).
#include "backend/drive/drive.h"
#include "base/strconv/strconv.h"
#include "base/sync/errgroup.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/metadata.h"
#include "lib/errcount/errcount.h"

namespace ferrow::backend::drive {

namespace {

// The finishing step of a write that has nothing left to do.
Error finishNothing(const Context&, api::File&) { return nullptr; }

const char* boolText(bool b) { return b ? "true" : "false"; }

// A finishing step that, with the fail-ok bit, only logs its failure.
template <class Call>
Fs::updateMetadataFn failOK(Fs* f, rwChoice option, bool logAtError, Call call) {
  // The step keeps f as a raw pointer, so the Fs must outlive it. The option is captured by value
  // and tested when the step runs, after the call has failed.
  return [f, option, logAtError, call = std::move(call)](const Context& ctx, api::File& info) -> Error {
    Error err = call(ctx, info);
    if (!err || !option.IsSet(rwFailOK)) return err;
    if (logAtError) {
      fs::Errorf(f, "Ignoring error as failok is set: %v", err);
    } else {
      fs::Debugf(f, "Ignoring error as failok is set: %v", err);
    }
    return nullptr;
  };
}

// A boolean key, with the field also sent when false: a false value must
// reach an item that was true.
Error setMetadataBool(const std::string& key, const std::string& value, bool& field, std::string_view jsonKey,
                      api::File& info) {
  // The value is parsed before info is touched: "True" sets the field, while "yes" gives an error
  // and leaves both the field and ForceSendFields as they were.
  auto b = strconv::ParseBool(value);
  if (!b) return errors::New("can't parse metadata %q = %q: %w", key, value, b.error());
  field = *b;
  // The JSON name is added once, even if the same record goes through here twice with the same
  // key.
  if (std::find(info.ForceSendFields.begin(), info.ForceSendFields.end(), jsonKey) == info.ForceSendFields.end()) {
    info.ForceSendFields.emplace_back(jsonKey);
  }
  return nullptr;
}

}  // namespace

// Works in two phases. Keys that are fields of the record are written into updateInfo now, before
// it is sent; owner, labels and permissions need the id of an existing item, so they become steps
// in the returned function, which the caller runs with the record Drive gave back. If a value
// fails to parse, fields set by earlier keys stay in updateInfo.
Result<Fs::updateMetadataFn> Fs::updateMetadata(const Context&, api::File& updateInfo, const fs::Metadata& meta,
                                                bool update, bool isFolder) {
  std::vector<updateMetadataFn> steps;
  for (const auto& [k, v] : meta) {
    if (k == "btime") {
      if (update) {
        fs::Debugf(this, "Skipping btime metadata as can't update it on an existing file: %v", v);
      } else {
        updateInfo.CreatedTime = v;
      }
    } else if (k == "mtime") {
      updateInfo.ModifiedTime = v;
    } else if (k == "owner") {
      // Without the write bit the key is dropped, never a property.
      if (opt.MetadataOwner.IsSet(rwWrite)) {
        // The value is copied into the step, since meta may be gone by the time the step runs.
        steps.push_back(failOK(this, opt.MetadataOwner, true, [this, owner = v](const Context& c, api::File& info) {
          return setOwner(c, info, owner);
        }));
      }
    } else if (k == "labels") {
      if (opt.MetadataLabels.IsSet(rwWrite)) {
        // Decoding here and not in the step makes malformed JSON fail before the item is written.
        // It also means fail-ok does not cover a decoding error, as that option wraps the step
        // alone. Without the write bit the text is not decoded at all.
        auto labels = api::LabelsFromJSON(v);
        if (!labels) return Unexpected(errors::New("failed to unmarshal labels: %w", labels.error()));
        steps.push_back(failOK(this, opt.MetadataLabels, true,
                               [this, labels = std::move(*labels)](const Context& c, api::File& info) {
                                 return setLabels(c, info, labels);
                               }));
      }
    } else if (k == "permissions") {
      if (opt.MetadataPermissions.IsSet(rwWrite)) {
        auto perms = api::PermissionsFromJSON(v);
        if (!perms) return Unexpected(errors::New("failed to unmarshal permissions: %w", perms.error()));
        // A failure ignored here is logged at debug level, because setPermissions has already
        // logged an error for each permission that failed.
        steps.push_back(failOK(this, opt.MetadataPermissions, false,
                               [this, perms = std::move(*perms)](const Context& c, api::File& info) {
                                 return setPermissions(c, info, perms);
                               }));
      }
    } else if (k == "starred") {
      if (Error err = setMetadataBool(k, v, updateInfo.Starred, "starred", updateInfo)) return Unexpected(err);
    } else if (k == "description") {
      updateInfo.Description = v;
    } else if (k == "content-type") {
      updateInfo.MimeType = v;
    } else if (k == "folder-color-rgb") {
      updateInfo.FolderColorRgb = v;
    } else if (k == "viewed-by-me") {
      // Read-only.
    } else if (k == "writers-can-share") {
      if (isTeamDrive) {
        fs::Debugf(this, "Ignoring %s=%s as can't set on shared drives", k, v);
      } else if (Error err = setMetadataBool(k, v, updateInfo.WritersCanShare, "writersCanShare", updateInfo)) {
        return Unexpected(err);
      }
    } else if (k == "copy-requires-writer-permission") {
      if (isFolder) {
        fs::Debugf(this, "Ignoring %s=%s as can't set on folders", k, v);
      } else if (Error err = setMetadataBool(k, v, updateInfo.CopyRequiresWriterPermission,
                                             "copyRequiresWriterPermission", updateInfo)) {
        return Unexpected(err);
      }
    } else {
      updateInfo.Properties[k] = v;
    }
  }
  // With no steps the caller still gets a callable function, so it can run the result without
  // testing it first.
  if (steps.empty()) return updateMetadataFn(finishNothing);
  return updateMetadataFn([steps = std::move(steps)](const Context& ctx, api::File& info) -> Error {
    for (const auto& step : steps) {
      // The first error a step returns ends the run and later steps are skipped. Under fail-ok a
      // step returns null after logging, so the run goes on.
      if (Error err = step(ctx, info)) return err;
    }
    return nullptr;
  });
}

Result<Fs::updateMetadataFn> Fs::fetchAndUpdateMetadata(const Context& ctx, const fs::DirEntry& src,
                                                        const fs::OpenOptions& options, api::File& updateInfo,
                                                        bool update) {
  auto meta = fs::GetMetadataOptions(ctx, *this, src, options);
  if (!meta) return Unexpected(errors::New("failed to read metadata from source object: %w", meta.error()));
  // The last argument says the item is not a folder, so copy-requires-writer-permission is applied
  // here.
  auto fn = updateMetadata(ctx, updateInfo, *meta, update, false);
  if (!fn) return Unexpected(errors::New("failed to update metadata from source object: %w", fn.error()));
  return fn;
}

}  // namespace ferrow::backend::drive

namespace ferrow::backend::drive {

// ---- permissions ----

void cleanPermissionForRead(api::Permission& perm) {
  perm.DisplayName.clear();
  perm.Kind.clear();
  perm.PermissionDetails.clear();
  perm.PhotoLink.clear();
  perm.TeamDrivePermissionDetails.clear();
}

// Clears fields that Drive fills in itself, the id among them, so that a permission read from one
// item can be created on another. Role, type, address and domain stay.
void cleanPermissionForWrite(api::Permission& perm) {
  perm.Deleted = false;
  perm.DisplayName.clear();
  perm.Id.clear();
  perm.Kind.clear();
  perm.PermissionDetails.clear();
  perm.TeamDrivePermissionDetails.clear();
}

void Fs::cleanAndCachePermission(api::Permission& perm) {
  std::lock_guard lock(permissionsMu);
  // Cleans the caller's own object as well as the cached copy; parseMetadata relies on this when
  // it turns the same list into JSON.
  cleanPermissionForRead(perm);
  // An entry already cached under this id is kept, unlike in getPermission, where a fresh answer
  // replaces it.
  permissions.try_emplace(perm.Id, perm);
}

Result<Fs::FetchedPermission> Fs::getPermission(const Context& ctx, std::string_view fileID,
                                                std::string_view permissionID, bool useCache) {
  // The lock is held through the request too, so a second caller wanting the same id waits, and
  // with useCache set then finds the entry instead of asking again.
  std::lock_guard lock(permissionsMu);
  if (useCache) {
    if (auto it = permissions.find(std::string(permissionID)); it != permissions.end()) {
      return FetchedPermission{it->second, false};
    }
  }
  fs::Debugf(this, "Fetching permission %q", permissionID);
  auto perm = paced(ctx, [&] {
    return svc()->PermissionsGet(ctx, fileID, permissionID,
                                 {{"fields", {"*,permissionDetails/*"}}, {"supportsAllDrives", {"true"}}});
  });
  if (!perm) return Unexpected(perm.error());
  // This must be read before the cleaning below, which empties PermissionDetails. Just the first
  // detail is looked at, and a permission without details counts as not inherited.
  const bool inherited = !perm->PermissionDetails.empty() && perm->PermissionDetails.front().Inherited;
  cleanPermissionForRead(*perm);
  permissions[std::string(permissionID)] = *perm;
  return FetchedPermission{std::move(*perm), inherited};
}

Error Fs::setOwner(const Context& ctx, const api::File& info, std::string_view owner) {
  api::Permission perm;
  perm.Role = "owner";
  perm.Type = "user";
  perm.EmailAddress = std::string(owner);
  // Drive makes another user the owner through a new permission with the owner role, and demands
  // transferOwnership=true as an acknowledgement.
  auto made = paced(ctx, [&] {
    return svc()->PermissionsCreate(ctx, info.Id, perm,
                                    {{"supportsAllDrives", {"true"}}, {"transferOwnership", {"true"}}});
  });
  if (!made) return errors::New("failed to set owner: %w", made.error());
  return nullptr;
}

Error Fs::setPermissions(const Context& ctx, const api::File& info, const std::vector<api::Permission>& perms) {
  lib::errcount::ErrCount errs;
  // Iterates over copies, since cleaning changes the permission and the caller's list is const.
  for (api::Permission perm : perms) {
    // Ownership is handled by setOwner, under its own option.
    if (perm.Role == "owner") continue;
    cleanPermissionForWrite(perm);
    auto made = paced(ctx, [&] {
      return svc()->PermissionsCreate(ctx, info.Id, perm,
                                      {{"supportsAllDrives", {"true"}}, {"sendNotificationEmail", {"false"}}});
    });
    // A failure does not stop the loop. With three permissions to create and the second refused,
    // three requests are made, two permissions exist and one error is counted.
    if (!made) {
      fs::Errorf(this, "Failed to set permission %s for %q: %v", perm.Role, perm.EmailAddress, made.error());
      errs.Add(made.error());
    }
  }
  Error err = errs.Err("failed to set permission");
  // Some permissions may already exist at this point, so the error is marked to keep a retry from
  // repeating the whole write.
  if (err) return fs::fserrors::NoRetryError(err);
  return nullptr;
}

// ---- labels ----

Result<std::vector<api::Label>> Fs::getLabels(const Context& ctx, std::string_view id) {
  fs::Debugf(this, "Fetching labels for %q", id);
  std::vector<api::Label> labels;
  std::string pageToken;
  for (;;) {
    // The parameters are built anew for each page, so the first request carries no token. An empty
    // NextPageToken ends the loop; 105 labels, for example, arrive in two requests in the tests.
    api::Params p{{"fields", {"*"}}};
    if (!pageToken.empty()) p["pageToken"] = {pageToken};
    auto page = paced(ctx, [&] { return svc()->FilesListLabels(ctx, id, p); });
    if (!page) return Unexpected(page.error());
    for (auto& l : page->Labels) labels.push_back(std::move(l));
    pageToken = page->NextPageToken;
    if (pageToken.empty()) break;
  }
  for (auto& l : labels) {
    l.Kind.clear();
    for (auto& [_, field] : l.Fields) field.Kind.clear();
  }
  return labels;
}

Error Fs::setLabels(const Context& ctx, const api::File& info, const std::vector<api::Label>& labels) {
  // An empty list means nothing to change, not the removal of existing labels, and costs no
  // request.
  if (labels.empty()) return nullptr;
  api::ModifyLabelsRequest req;
  for (const auto& l : labels) {
    api::LabelModification mod;
    mod.LabelId = l.Id;
    for (const auto& [fieldID, field] : l.Fields) {
      api::LabelFieldModification fm;
      fm.FieldId = fieldID;
      // The value lists are copied whatever the field's ValueType says; lists that are empty in
      // the field stay empty in the modification.
      fm.SetDateValues = field.DateString;
      fm.SetIntegerValues = field.Integer;
      fm.SetSelectionValues = field.Selection;
      fm.SetTextValues = field.Text;
      // A user is written by email address alone; the display name and permission id that came
      // with the read are left behind.
      for (const auto& u : field.User) fm.SetUserValues.push_back(u.EmailAddress);
      mod.FieldModifications.push_back(std::move(fm));
    }
    req.LabelModifications.push_back(std::move(mod));
  }
  // The modifications of the whole list go in a single request, so one refused label fails the
  // call.
  auto done = paced(ctx, [&] { return svc()->FilesModifyLabels(ctx, info.Id, req, {}); });
  if (!done) return errors::New("failed to set labels: %w", done.error());
  return nullptr;
}

// ---- reading ----

Error baseObject::parseMetadata(const Context& ctx, const api::File& in) {
  const baseObject b = copy();
  Fs* const f = b.fs.get();
  const std::string& remote = b.remote;
  // A copy is needed because the permission lists below are cleared, cleaned or filled, while in
  // stays as the caller passed it.
  api::File info = in;
  fs::Metadata m;
  // Properties go in first so that the assignments below overwrite equal keys: a property
  // starred="custom" ends as "true" for a starred item. Keys set conditionally, such as
  // description, keep the property's value when the condition fails.
  for (const auto& [k, v] : info.Properties) m[k] = v;
  m["copy-requires-writer-permission"] = boolText(info.CopyRequiresWriterPermission);
  m["writers-can-share"] = boolText(info.WritersCanShare);
  m["viewed-by-me"] = boolText(info.ViewedByMe);
  m["content-type"] = info.MimeType;

  if (f->opt.MetadataOwner.IsSet(rwRead) && !info.Owners.empty()) {
    if (info.Owners.size() > 1) fs::Logf(remote, "Ignoring more than 1 owner");
    const api::User& owner = info.Owners.front();
    // Falls back to the display name when the record has no address for the owner.
    m["owner"] = owner.EmailAddress.empty() ? owner.DisplayName : owner.EmailAddress;
  }

  if (f->opt.MetadataPermissions.IsSet(rwRead)) {
    if (f->isTeamDrive && !info.HasAugmentedPermissions) {
      fs::Debugf(remote, "Ignoring %d permissions and %d permissionIds as is shared drive with hasAugmentedPermissions false",
                 static_cast<int64_t>(info.Permissions.size()), static_cast<int64_t>(info.PermissionIds.size()));
      info.Permissions.clear();
      info.PermissionIds.clear();
    }
    // A list that came with the record is used as it is, owner and inherited entries included.
    // Fetching by id happens just when the list is empty but ids are present.
    if (!info.Permissions.empty() || info.PermissionIds.empty()) {
      for (auto& perm : info.Permissions) f->cleanAndCachePermission(perm);
    } else {
      const std::string fileID = splitID(b.id).first;
      // On a shared drive each id is fetched anew, so the inherited flag tested below comes from
      // the answer for this very file.
      const bool useCache = !f->isTeamDrive;
      std::mutex mu;  // guards info.Permissions while the fetches run
      sync::ErrGroup g(ctx);
      g.SetLimit(fs::GetConfig(ctx)->Checkers);
      for (const std::string& permissionID : info.PermissionIds) {
        // The id is copied into the task and the rest is captured by reference, which holds
        // because Wait runs before those locals go out of scope.
        g.Go([&, permissionID]() -> Error {
          // The first failure ends the group's context, so tasks that start afterwards return here
          // without a request.
          if (Error err = g.Ctx().Err()) return err;
          auto got = f->getPermission(g.Ctx(), fileID, permissionID, useCache);
          if (!got) return errors::New("failed to read permission: %w", got.error());
          if (got->inherited || got->perm.Role == "owner") return nullptr;
          std::lock_guard lock(mu);
          // Entries are added as fetches finish, so their order need not follow PermissionIds.
          info.Permissions.push_back(std::move(got->perm));
          return nullptr;
        });
      }
      // Past this point no task is running, so info.Permissions can be read without the lock.
      if (Error err = g.Wait()) return err;
    }
    if (!info.Permissions.empty()) m["permissions"] = api::ToJSON(info.Permissions);
  }

  if (!info.FolderColorRgb.empty()) m["folder-color-rgb"] = info.FolderColorRgb;
  if (!info.Description.empty()) m["description"] = info.Description;
  m["starred"] = boolText(info.Starred);
  m["btime"] = info.CreatedTime;
  m["mtime"] = info.ModifiedTime;

  if (f->opt.MetadataLabels.IsSet(rwRead)) {
    auto labels = f->getLabels(ctx, splitID(b.id).first);
    if (!labels) return errors::New("failed to fetch labels: %w", labels.error());
    // The text "null" records that labels were read and there were none, whereas a missing key
    // means they were not read.
    m["labels"] = labels->empty() ? std::string("null") : api::ToJSON(*labels);
  }
  // This is the object's own mutex; the local one of the same name ended with its block. The map
  // is stored in one move after everything has succeeded, so an earlier error return leaves the
  // previous metadata in place.
  std::lock_guard lock(mu);
  metadata = std::move(m);
  return nullptr;
}

}  // namespace ferrow::backend::drive
