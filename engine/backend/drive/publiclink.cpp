// Public links: an item made readable by anyone who has its link.
#include <algorithm>

#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/log.h"
#include "fs/parseduration.h"

namespace ferrow::backend::drive {

Result<std::string> Fs::PublicLink(const Context& ctx, std::string_view remote, time::Duration expire, bool unlink) {
  // Drive's permission for anyone with the link has no end: a link asked
  // to expire is refused rather than made for ever.
  if (expire != fs::DurationOff.AsDuration()) {
    return Unexpected(errors::New("drive: can't make a link that expires: Drive's links last until removed"));
  }
  std::string id;
  if (auto dirID = dirCache->FindDir(ctx, remote, false)) {
    fs::Debugf(this, "attempting to share directory '%s'", remote);
    id = *dirID;
  } else {
    fs::Debugf(this, "attempting to share single file '%s'", remote);
    auto o = NewObject(ctx, remote);
    if (!o) return Unexpected(o.error());
    auto* ider = dynamic_cast<fs::IDer*>(o->get());
    id = ider ? ider->ID() : std::string();
  }
  // A shortcut is shared as itself.
  auto [actual, shortcut] = splitID(id);
  const std::string shared = shortcut.empty() ? actual : shortcut;

  if (unlink) {
    // Every permission for anyone that the item has itself goes (one it
    // has from a folder above is the folder's); an item without one is
    // left alone.
    api::Params params{{"fields", {"nextPageToken,permissions(id,type,permissionDetails)"}},
                       {"supportsAllDrives", {"true"}}};
    std::vector<std::string> anyone;
    for (;;) {
      auto page = paced(ctx, [&] { return svc()->PermissionsList(ctx, shared, params); });
      if (!page) return Unexpected(page.error());
      for (const auto& p : page->Permissions) {
        const bool inherited = !p.PermissionDetails.empty() &&
                               std::all_of(p.PermissionDetails.begin(), p.PermissionDetails.end(),
                                           [](const api::PermissionDetails& d) { return d.Inherited; });
        if (p.Type == "anyone" && !inherited) anyone.push_back(p.Id);
      }
      if (page->NextPageToken.empty()) break;
      params["pageToken"] = {page->NextPageToken};
    }
    for (const auto& permID : anyone) {
      Error err = pacer->Call(ctx, [&] {
        Error e = svc()->PermissionsDelete(ctx, shared, permID, {{"supportsAllDrives", {"true"}}});
        auto [retry, out] = shouldRetry(ctx, e);
        return lib::pacer::Attempt{retry, out};
      });
      if (err) return Unexpected(err);
    }
    return std::string();
  }

  api::Permission perm;
  perm.Role = "reader";
  perm.Type = "anyone";
  auto made = paced(ctx, [&] {
    return svc()->PermissionsCreate(ctx, shared, perm, {{"fields", {""}}, {"supportsAllDrives", {"true"}}});
  });
  if (!made) return Unexpected(made.error());
  return strfmt::Sprintf("%s/open?id=%s", GetEndpoints().WebHost, shared);
}

}  // namespace ferrow::backend::drive
