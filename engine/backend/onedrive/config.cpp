// The configuration wizard: sign in, then pick the drive (of the account,
// of a SharePoint site found by name, URL, path or search, or given by
// identifier) whose identifier and type the remote stores.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "backend/onedrive/onedrive.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/fshttp/url.h"
#include "fs/log.h"

namespace ferrow::backend::onedrive {

namespace {

// GETs path below the Graph URL into rec.
template <class T>
Error GetJSON(const Context& ctx, rest::Client& srv, const std::string& path, T& rec) {
  // The body goes through nlohmann::json first and is then converted, so a failed request returns
  // before rec is touched.
  rest::Opts opts;
  opts.Method = "GET";
  opts.Path = path;
  nlohmann::json body;
  auto r = srv.CallJSON(ctx, &opts, nullptr, &body);
  if (r.err) return r.err;
  return api::FromJSON(body, rec);
}

// A drive type is one word ("personal", "business", "documentLibrary"); any
// other text from the service is not stored in the configuration.
bool IsDriveTypeName(std::string_view type) {
  // The empty check is needed on its own, because all_of is true for an empty range.
  // "documentLibrary" passes, while "a b" fails at the blank. The explicit ASCII ranges keep the
  // result independent of the locale.
  return !type.empty() && std::ranges::all_of(type, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Puts the message in a wizard reply that names the choose_type state. Callers return it as a
// value, not through Unexpected, so a failed query leads back to the menu instead of failing
// Config.
fs::ConfigOut Show(std::string_view message) { return fs::ConfigError("choose_type", message); }

// The server-relative path of a SharePoint Online site URL, or "" when the
// text is not such a URL.
std::string SiteURLPath(std::string_view text, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme) || domain.empty()) return "";
  std::string_view rest = text.substr(kScheme.size());
  auto slash = rest.find('/');
  // A host alone, with or without a closing slash, names no site path and gives "".
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return "";
  std::string_view host = rest.substr(0, slash);
  // The leading dot makes the match end at a label boundary: "notsharepoint.com" does not match
  // "sharepoint.com". The size comparison below refuses a host that is the bare suffix, with no
  // label before it.
  const std::string suffix = "." + std::string(domain);
  if (!host.ends_with(suffix) || host.size() == suffix.size()) return "";
  return std::string(rest.substr(slash));
}

}  // namespace

// Turns whatever the query holds into a question with a fixed list of drives. The steps feed each
// other: relativePath sets siteID, siteID sets the path to list, and that path gives the drives. A
// driveID skips the listing. Failures and an empty list come back through Show.
Result<fs::ConfigOut> chooseDrive(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                                  rest::Client& srv, drivesQuery query) {
  (void)name;
  (void)m;
  // 2. A server-relative site path gives the site.
  if (!query.relativePath.empty()) {
    api::SiteResource site;
    // The path is appended as it stands, so its leading slash matters: "/sites/mysite" asks for
    // "/sites/root:/sites/mysite".
    if (Error err = GetJSON(ctx, srv, "/sites/root:" + query.relativePath, site)) {
      return Show(strfmt::Sprintf("Failed to query available site by relative path: %v", err));
    }
    query.siteID = site.SiteID;
  }
  // 3. A site lists its drives.
  if (!query.siteID.empty()) {
    // This replaces a path the caller may have put in the query, so a site takes precedence over
    // it.
    query.opts.Method = "GET";
    query.opts.Path = "/sites/" + query.siteID + "/drives";
  }
  // 4. The drives.
  std::vector<api::DriveResource> drives;
  if (query.driveID.empty()) {
    api::DrivesResponse list;
    if (Error err = GetJSON(ctx, srv, query.opts.Path, list)) {
      return Show(strfmt::Sprintf("Failed to query available drives: %v", err));
    }
    drives = std::move(list.Drives);
    // The account's own list may lack its default drive, so that drive is read separately and
    // added when its identifier is not listed. With an empty list the scan finds nothing and the
    // default drive becomes the one choice.
    if (query.opts.Path == "/me/drives") {
      api::DriveResource me;
      if (Error err = GetJSON(ctx, srv, "/me/drive", me)) {
        return Show(strfmt::Sprintf("Failed to query available drives: %v", err));
      }
      bool listed = false;
      for (const auto& d : drives) listed = listed || d.DriveID == me.DriveID;
      if (!listed) {
        fs::Debugf(nullptr, "Adding %v to drives list from /me/drive", me.DriveID);
        drives.push_back(std::move(me));
      }
    }
  } else {
    // A typed identifier is not looked up here; the entry carries a placeholder name and type. The
    // driveid_final state reads the drive's root and takes the real type from there.
    drives.push_back(api::DriveResource{query.driveID, "Chosen Drive ID", "drive"});
  }
  // 5. The choice.
  if (drives.empty()) return Show("No drives found");
  std::vector<fs::OptionExample> choices;
  // The identifier is the value of the choice and the text is just its label, as in "Docs
  // (business)". The value arrives as the answer of driveid_final.
  for (const auto& d : drives) {
    choices.push_back({d.DriveID, strfmt::Sprintf("%s (%s)", d.DriveName, d.DriveType), ""});
  }
  return fs::ConfigChooseFixed("driveid_final", "config_driveid", "Select drive you want to use", std::move(choices));
}

// Each call handles one state: it takes the answer to the previous question and returns the next
// question, a jump to another state or an error. Nothing is held in memory between calls, so
// whatever a later state needs must come from the answer or from m.
Result<fs::ConfigOut> Config(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                             const fs::ConfigIn& in) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  const std::string graph = graphURL(opt.Region);

  // The first call has no state and deals with the sign-in alone. It must return before the client
  // below is built, since that client relies on the sign-in's outcome; the wizard then goes on at
  // choose_type.
  if (in.State.empty()) {
    auto oauthConfig = makeOauthConfig(ctx, opt);
    if (!oauthConfig) return Unexpected(oauthConfig.error());
    lib::oauthutil::Options o;
    o.OAuth2Config = lib::oauthutil::KeepConfig(name, std::move(*oauthConfig));
    return lib::oauthutil::ConfigOut("choose_type", std::move(o));
  }

  auto oauth = lib::oauthutil::NewClient(ctx, name, m, builtInOauthConfig());
  if (!oauth) return Unexpected(errors::New("failed to configure OneDrive: %w", oauth.error()));
  rest::Client srv(oauth->client);
  // The request paths below, such as "/me/drives", are relative to this root, which depends on the
  // region option.
  srv.SetRoot(graph);

  const std::string& state = in.State;
  const std::string& answer = in.Result;
  auto drivesOf = [&](std::string path) {
    drivesQuery q;
    q.opts.Method = "GET";
    q.opts.Path = std::move(path);
    return chooseDrive(ctx, name, m, srv, std::move(q));
  };

  if (state == "choose_type") {
    return fs::ConfigChooseExclusiveFixed(
        "choose_type_done", "config_type", "Type of connection",
        {{"onedrive", "OneDrive Personal or Business", ""},
         {"sharepoint", "Root Sharepoint site", ""},
         {"url", "Sharepoint site name or URL\nE.g. mysite or https://contoso.sharepoint.com/sites/mysite", ""},
         {"search", "Search for a Sharepoint site", ""},
         {"driveid", "Type in driveID (advanced)", ""},
         {"siteid", "Type in SiteID (advanced)", ""},
         {"path", "Sharepoint server-relative path (advanced)\nE.g. /teams/hr", ""}});
  }
  // The values of the menu are themselves state names, so picking "search" goes to the state
  // "search". A new menu entry therefore needs a branch of the same name, or it ends at the
  // unknown state error.
  if (state == "choose_type_done") return fs::ConfigGoto(answer);
  if (state == "onedrive") return drivesOf("/me/drives");
  if (state == "sharepoint") return drivesOf("/sites/root/drives");
  if (state == "driveid") {
    fs::ConfigOut out = fs::ConfigInput("driveid_end", "config_driveid_fixed", "Drive ID");
    // Offering the configured identifier as the default lets a repeated run keep the drive it
    // already has.
    out.Option->Default = fs::AnyValue::Of(opt.DriveID);
    return out;
  }
  if (state == "driveid_end") {
    drivesQuery q;
    q.driveID = answer;
    return chooseDrive(ctx, name, m, srv, std::move(q));
  }
  if (state == "siteid") return fs::ConfigInput("siteid_end", "config_siteid", "Site ID");
  // A typed site identifier and a site picked from the search results both arrive as a plain
  // identifier, so one branch serves both.
  if (state == "siteid_end" || state == "search_sites") {
    drivesQuery q;
    q.siteID = answer;
    return chooseDrive(ctx, name, m, srv, std::move(q));
  }
  if (state == "url") {
    return fs::ConfigInput("url_end", "config_site_url",
                           "Site URL\n\n"
                           "Examples:\n"
                           "- \"mysite\"\n"
                           "- \"https://XXX.sharepoint.com/sites/mysite\"\n"
                           "- \"https://XXX.sharepoint.com/teams/ID\"");
  }
  if (state == "url_end") {
    std::string path = SiteURLPath(answer, GetEndpoints().SharePointDomain);
    // Text that is not a site URL is taken as a site name: "mysite" becomes "/sites/mysite".
    if (path.empty()) path = "/sites/" + answer;
    drivesQuery q;
    q.relativePath = std::move(path);
    return chooseDrive(ctx, name, m, srv, std::move(q));
  }
  if (state == "path") return fs::ConfigInput("path_end", "config_sharepoint_url", "Server-relative URL");
  if (state == "path_end") {
    drivesQuery q;
    q.relativePath = answer;
    return chooseDrive(ctx, name, m, srv, std::move(q));
  }
  if (state == "search") return fs::ConfigInput("search_end", "config_search_term", "Search term");
  if (state == "search_end") {
    // The term is one query value: a blank, "&" or "#" in it must not end
    // it or add parameters.
    api::SiteResponse sites;
    if (Error err = GetJSON(ctx, srv, "/sites?search=" + fshttp::QueryEscape(answer), sites)) {
      return Show(strfmt::Sprintf("Failed to query available sites: %v", err));
    }
    if (sites.Sites.empty()) return Show(strfmt::Sprintf("search for %q returned no results", answer));
    std::vector<fs::OptionExample> choices;
    for (const auto& s : sites.Sites) {
      choices.push_back({s.SiteID, strfmt::Sprintf("%s (%s)", s.SiteName, s.SiteURL), ""});
    }
    return fs::ConfigChooseFixed("search_sites", "config_site", "Select the Site you want to use",
                                 std::move(choices));
  }
  if (state == "driveid_final") {
    api::Item root;
    // Reading the root proves that the drive can be reached and yields its type. Nothing is stored
    // before this succeeds.
    if (Error err = GetJSON(ctx, srv, "/drives/" + answer + "/root", root)) {
      return Show(strfmt::Sprintf("Failed to query root for drive %q: %v", answer, err));
    }
    // ParentReference is optional. Without it the type is "", which IsDriveTypeName refuses, so an
    // empty type never reaches the configuration.
    const std::string driveType = root.ParentReference ? root.ParentReference->DriveType : "";
    if (!IsDriveTypeName(driveType)) {
      return Show(strfmt::Sprintf("Failed to query root for drive %q: the answer names drive type %q", answer,
                                  driveType));
    }
    // Both values are stored before the user confirms. After a "no" the wizard returns to
    // choose_type, and the next drive that gets this far overwrites them.
    m.Set("drive_id", answer);
    m.Set("drive_type", driveType);
    return fs::ConfigConfirm("driveid_final_end", true, "config_drive_ok",
                             strfmt::Sprintf("Drive OK?\n\nFound drive %q of type %q\nURL: %s\n", root.Name,
                                             driveType, root.WebURL));
  }
  if (state == "driveid_final_end") {
    // An empty ConfigOut asks nothing further, which ends the wizard.
    if (answer == "true") return fs::ConfigOut{};
    return fs::ConfigGoto("choose_type");
  }
  return Unexpected(errors::New("unknown state %q", state));
}

}  // namespace ferrow::backend::onedrive
