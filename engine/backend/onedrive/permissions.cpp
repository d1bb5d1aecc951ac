// Sharing permissions as metadata: reading an item's permissions, and
// turning the list a caller wants into invitations, role updates, links
// and removals.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backend/onedrive/onedrive.h"
#include "base/strfmt/format.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/parseduration.h"
#include "lib/errcount/errcount.h"

namespace ferrow::backend::onedrive {

namespace {

// Compares the exact text, so "Owner" does not count as "owner".
bool hasRole(const std::vector<api::Role>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// True when at least one User identity is filled in, either in the single grant or in the list of
// grants. An identity equal to a default-built one counts as absent, so a permission for a group
// or a bare link gives false. orderPermissions sorts by this.
bool userGranted(const api::PermissionsType& p, std::string_view driveType) {
  const auto& one = p.GetGrantedTo(driveType);
  if (one && !(one->User == api::Identity{})) return true;
  for (const auto& set : p.GetGrantedToIdentities(driveType)) {
    if (set && !(set->User == api::Identity{})) return true;
  }
  return false;
}

// The printed form of a permission in log lines.
std::string permText(const api::PermissionsType& p) { return api::ToJSON(p).dump(); }

// A call answered with a list of permissions.
Fs::PermissionsResult permissionsCall(Fs& f, const Context& ctx, const rest::Opts& opts,
                                      const nlohmann::json* request) {
  // The body is parsed only after a successful call. A failure of the call or of the parsing ends
  // up in err, so check that before using perms; the response is handed over in either case.
  nlohmann::json body;
  auto res = f.callJSON(ctx, opts, request, &body);
  Fs::PermissionsResult out;
  out.resp = std::move(res.resp);
  out.err = res.err;
  if (!out.err) {
    api::PermissionsResponse parsed;
    out.err = api::FromJSON(body, parsed);
    out.perms = std::move(parsed.Value);
  }
  return out;
}

}  // namespace

// Reads the list with a GET that has no request body, hence the null request.
Fs::PermissionsResult Fs::getPermissions(const Context& ctx, std::string_view normalizedID) {
  return permissionsCall(*this, ctx, newOptsCall(normalizedID, "GET", "/permissions"), nullptr);
}

// Replaces the held list only after a successful read, so after an error the earlier permissions
// are still there.
Error Metadata::RefreshPermissions(const Context& ctx) {
  if (normalizedID.empty()) return errors::New("internal error: normalizedID is missing");
  Fs::PermissionsResult got = fs->getPermissions(ctx, normalizedID);
  if (got.err) return errors::New("failed to refresh permissions: %w", got.err);
  permissions = std::move(got.perms);
  return nullptr;
}

// Compares the queued permissions with the held ones, sends the differences and then reads the
// list back, so that it shows what the server made of them. The comparison uses permissions as
// already loaded: if that list is empty, all queued entries are treated as additions.
Error Metadata::WritePermissions(const Context& ctx) {
  if (!fs->opt.MetadataPermissions.IsSet(rwWrite)) {
    return errors::New("can't write permissions without --onedrive-metadata-permissions write");
  }
  if (normalizedID.empty()) return errors::New("internal error: normalizedID is missing");
  // With failok set, the error is logged and success returned. This covers the sending and the
  // read back; the two checks above return their errors regardless.
  auto failed = [&](Error err) -> Error {
    if (fs->opt.MetadataPermissions.IsSet(rwFailOK)) {
      fs::Errorf(fs.get(), "Ignoring error as failok is set: %v", err);
      return nullptr;
    }
    return err;
  };
  Sorted sorted = sortPermissions();
  fs::Debugf(remote, "metadata permissions: to add: %d to update: %d to remove: %d", sorted.add.size(),
             sorted.update.size(), sorted.remove.size());
  auto [changed, err] = processPermissions(ctx, sorted.add, sorted.update, sorted.remove);
  (void)changed;
  if (err) return failed(errors::New("failed to process permissions: %w", err));
  Error rerr = RefreshPermissions(ctx);
  fs::Debugf(remote, "updated permissions (now has %d permissions)", permissions.size());
  if (rerr) return failed(errors::New("failed to get permissions: %w", rerr));
  // Reached only when both sending and reading back succeeded. After a failure, even one ignored
  // through failok, the queue keeps its entries.
  queuedPermissions.clear();
  return nullptr;
}

// Splits the work into three lists by comparing IDs. Null entries are skipped. Unless adding only,
// a held permission that no wanted entry names is removed, so an empty queue removes all held ones
// except owners and those without an ID.
Metadata::Sorted Metadata::sortPermissions() {
  Sorted out;
  const Permissions& current = permissions;
  const Permissions& wanted = queuedPermissions;
  if (current.empty() || permsAddOnly) {
    for (const auto& w : wanted)
      if (w) out.add.push_back(w);
  } else {
    for (const auto& w : wanted) {
      if (!w) continue;
      // An ID is given by the server, so an entry without one cannot refer to an existing
      // permission and must be new.
      if (w->ID.empty()) {
        fs::Debugf(remote, "sortPermissions: will add permission: %v %v", permText(*w), w->Roles);
        out.add.push_back(w);
        continue;
      }
      bool match = false;
      for (const auto& c : current) {
        if (!c || c->ID != w->ID) continue;
        // An update needs roles on both sides, and an owner's role is left alone.
        if (c->Roles.empty() || w->Roles.empty() || hasRole(c->Roles, "owner")) continue;
        // Only a difference makes an update: held "read" against wanted "write" matches, while
        // "read" against "read" leaves match false and nothing is sent.
        if (c->Roles != w->Roles) {
          match = true;
          break;
        }
      }
      if (!match) {
        fs::Debugf(remote, "skipping update for invalid roles: %v (perm ID: %v)", w->Roles, w->ID);
        continue;
      }
      if (fs->driveType == "personal" || !w->Link || w->Link->WebURL.empty()) {
        fs::Debugf(remote, "sortPermissions: will update role to %v", w->Roles);
        out.update.push_back(w);
      } else {
        fs::Debugf(remote, "sortPermissions: can't update due to API limitation, will remove + add instead: %v",
                   w->Roles);
        // The same entry goes into both lists. This relies on processPermissions doing removals
        // before additions; the other way round, the new permission could be the one deleted.
        out.remove.push_back(w);
        out.add.push_back(w);
      }
    }
    for (const auto& c : current) {
      if (!c) continue;
      if (hasRole(c->Roles, "owner")) {
        fs::Debugf(remote, "skipping remove permission -- can't remove 'owner' role");
        continue;
      }
      if (c->ID.empty()) continue;
      // Wanted entries without an ID are additions and do not keep any held permission.
      const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                    [&](const auto& w) { return w && !w->ID.empty() && w->ID == c->ID; });
      if (!kept) {
        fs::Debugf(remote, "sortPermissions: will remove permission: %v %v  (perm ID: %v)", permText(*c), c->Roles,
                   c->ID);
        out.remove.push_back(c);
      }
    }
  }
  orderPermissions(out.add);
  orderPermissions(out.update);
  orderPermissions(out.remove);
  return out;
}

// Moves permissions granted to users ahead of the rest: link, user A, group, user B becomes user
// A, user B, link, group. The stable sort keeps the given order within both halves. A null entry
// counts as not granted to a user.
void Metadata::orderPermissions(Permissions& perms) const {
  const std::string driveType = fs->driveType;
  std::stable_sort(perms.begin(), perms.end(), [&](const auto& a, const auto& b) {
    const bool ua = a && userGranted(*a, driveType), ub = b && userGranted(*b, driveType);
    return ua && !ub;
  });
}

// Runs removals, additions and updates in that order, which the remove and add pairs from
// sortPermissions need. A failed entry is logged and counted and the loop goes on, so some changes
// may have been made when an error comes back. The returned list holds added and updated
// permissions, not removed ones.
std::pair<Metadata::Permissions, Error> Metadata::processPermissions(const Context& ctx, const Permissions& add,
                                                                    const Permissions& update,
                                                                    const Permissions& remove) {
  lib::errcount::ErrCount errs;
  Permissions changed;
  for (const auto& p : remove) {
    if (!p) continue;
    auto [resp, err] = removePermission(ctx, *p);
    if (err) {
      fs::Errorf(remote, "Failed to remove permission: %v", err);
      errs.Add(err);
    }
  }
  for (const auto& p : add) {
    if (!p) continue;
    AddResult r = addPermission(ctx, *p);
    if (r.err) {
      fs::Errorf(remote, "Failed to add permission: %v", r.err);
      errs.Add(r.err);
    }
    changed.insert(changed.end(), r.perms.begin(), r.perms.end());
  }
  for (const auto& p : update) {
    if (!p) continue;
    UpdateResult r = updatePermission(ctx, *p);
    if (r.err) {
      fs::Errorf(remote, "Failed to update permission: %v", r.err);
      errs.Add(r.err);
    }
    if (r.perm) changed.push_back(r.perm);
  }
  Error err = errs.Err("failed to set permissions");
  // Marked against retrying, since another run over the same lists would send again the changes
  // that already went through.
  if (err) err = fs::fserrors::NoRetryError(err);
  return {changed, err};
}

// Collects whom to invite from all identities in a permission. The first field containing '@',
// tried as Email, ID, then DisplayName, is used as the address; otherwise the ID is sent as an
// object ID.
std::vector<api::DriveRecipient> fillRecipients(const api::PermissionsType* p, std::string_view driveType) {
  std::vector<api::DriveRecipient> out;
  if (!p) return out;
  std::set<std::string> seen;
  auto visit = [&](const api::IdentitySet& set) {
    for (const api::Identity* id :
         {&set.User, &set.SiteUser, &set.Group, &set.SiteGroup, &set.Application, &set.Device}) {
      if (*id == api::Identity{}) continue;
      api::DriveRecipient r;
      std::string key;
      if (id->Email.find('@') != std::string::npos) {
        r.Email = key = id->Email;
      } else if (id->ID.find('@') != std::string::npos) {
        r.Email = key = id->ID;
      } else if (id->DisplayName.find('@') != std::string::npos) {
        r.Email = key = id->DisplayName;
      } else {
        r.ObjectID = key = id->ID;
      }
      // One person often appears as both User and SiteUser with the same address, and the set of
      // keys keeps the first and drops the second. An identity without address or ID gives an
      // empty key and is skipped.
      if (key.empty() || !seen.insert(key).second) continue;
      out.push_back(std::move(r));
    }
  };
  for (const auto& set : p->GetGrantedToIdentities(driveType))
    if (set) visit(*set);
  if (const auto& one = p->GetGrantedTo(driveType)) visit(*one);
  return out;
}

// Takes the permission by value because the URL of a created link is written into it. A missing
// recipient or an owner role is skipped with an empty result and no error, while missing roles are
// an error.
Metadata::AddResult Metadata::addPermission(const Context& ctx, api::PermissionsType p) {
  AddResult out;
  api::AddPermissionsRequest invite;
  invite.Recipients = fillRecipients(&p, fs->driveType);
  invite.RequireSignIn = fs->driveType != "personal";
  invite.Roles = p.Roles;
  invite.RetainInheritedPermissions = false;
  if (p.Link && p.Link->Scope == "anonymous") {
    auto link = fs->PublicLink(ctx, remote, fs::DurationOff.AsDuration(), false);
    if (!link) {
      out.err = link.error();
      return out;
    }
    p.Link->WebURL = *link;
    out.perms = {p};
    // An anonymous link needs no invitation, so without recipients the work ends here; with
    // recipients the invitation is sent as well.
    if (invite.Recipients.empty()) return out;
  }
  if (invite.Recipients.empty()) {
    fs::Debugf(remote, "skipping add permission -- at least one valid recipient is required");
    return AddResult{};
  }
  if (p.Roles.empty()) {
    out.err = errors::New("at least one role is required to add a permission (choices: read, write, owner, member)");
    return out;
  }
  if (hasRole(p.Roles, "owner")) {
    fs::Debugf(remote, "skipping add permission -- can't invite a user with 'owner' role");
    return AddResult{};
  }
  const nlohmann::json request = api::ToJSON(invite);
  Fs::PermissionsResult sent = permissionsCall(*fs, ctx, fs->newOptsCall(normalizedID, "POST", "/invite"), &request);
  return AddResult{std::move(sent.perms), std::move(sent.resp), sent.err};
}

// Sends nothing but the roles, addressed by the permission's ID, which therefore has to be set;
// sortPermissions puts only entries with an ID into the update list.
Metadata::UpdateResult Metadata::updatePermission(const Context& ctx, const api::PermissionsType& p) {
  UpdateResult out;
  if (p.Roles.empty()) {
    out.err =
        errors::New("at least one role is required to update a permission (choices: read, write, owner, member)");
    return out;
  }
  rest::Opts opts = fs->newOptsCall(normalizedID, "PATCH", "/permissions/" + p.ID);
  const nlohmann::json request = api::ToJSON(api::UpdatePermissionsRequest{p.Roles});
  nlohmann::json body;
  auto res = fs->callJSON(ctx, opts, &request, &body);
  out.resp = std::move(res.resp);
  out.err = res.err;
  if (!out.err) {
    api::PermissionsType got;
    out.err = api::FromJSON(body, got);
    // Set only after a successful parse, so an empty perm tells processPermissions there is
    // nothing to record.
    if (!out.err) out.perm = std::move(got);
  }
  return out;
}

std::pair<fshttp::ResponsePtr, Error> Metadata::removePermission(const Context& ctx, const api::PermissionsType& p) {
  rest::Opts opts = fs->newOptsCall(normalizedID, "DELETE", "/permissions/" + p.ID);
  // A deletion has no body to read, so no place for a result is passed either.
  opts.NoResponse = true;
  auto res = fs->callJSON(ctx, opts, nullptr, nullptr);
  return {std::move(res.resp), res.err};
}

}  // namespace ferrow::backend::onedrive
