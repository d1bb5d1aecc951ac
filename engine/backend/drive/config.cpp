// The configuration step of a Drive remote: the OAuth scopes and sign-in,
// then the choice of a shared drive.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "lib/oauthutil/config.h"

namespace ferrow::backend::drive {

// Runs one step of a question-and-answer dialogue as a state machine. The caller passes in a state
// and the answer to the last question, and gets back a jump to another state, a question, a
// sign-in or an empty result that ends the dialogue. Nothing is carried between steps except what
// is written to m and the process-wide scope list, so each call parses the settings afresh.
Result<fs::ConfigOut> Config(const Context& ctx, std::string_view name, fs::config::configmap::Mapper& m,
                             const fs::ConfigIn& in) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) {
    return Unexpected(errors::New("couldn't parse config into struct: %w", err));
  }
  const std::string& state = in.State;

  if (state.empty()) {
    std::vector<std::string> scopes = driveScopes(opt.Scope);
    bool appFolder = false;
    for (const auto& s : scopes) appFolder = appFolder || s == std::string(kScopePrefix) + "drive.appfolder";
    // The list is moved away here, so appFolder has to be worked out first. It must also be set
    // before oauthConfig() is read below, or the sign-in would ask for the scopes of an earlier
    // call.
    setOAuthScopes(std::move(scopes));
    if (appFolder) m.Set("root_folder_id", "appDataFolder");
    if (!opt.ServiceAccountFile.empty() || !opt.ServiceAccountCredentials.empty() || opt.EnvAuth) {
      return fs::ConfigGoto("teamdrive");
    }
    lib::oauthutil::Options o;
    o.OAuth2Config = lib::oauthutil::KeepConfig(name, oauthConfig());
    return lib::oauthutil::ConfigOut("teamdrive", std::move(o));
  }
  if (state == "teamdrive") {
    if (opt.TeamDriveID.empty()) {
      return fs::ConfigConfirm("teamdrive_ok", false, "config_change_team_drive",
                               "Configure this as a Shared Drive (Team Drive)?\n");
    }
    return fs::ConfigConfirm("teamdrive_change", false, "config_change_team_drive",
                             strfmt::Sprintf("Change current Shared Drive (Team Drive) ID %q?\n", opt.TeamDriveID));
  }
  if (state == "teamdrive_ok") {
    // Only the exact text "false" means no; other answers, an empty one included, go on to the
    // listing.
    if (in.Result == "false") {
      m.Set("team_drive", "");
      return fs::ConfigOut{};
    }
    return fs::ConfigGoto("teamdrive_config");
  }
  if (state == "teamdrive_change") {
    if (in.Result == "false") return fs::ConfigOut{};
    return fs::ConfigGoto("teamdrive_config");
  }
  if (state == "teamdrive_config") {
    // Built from the settings as they stand now, so the credentials must already be in m.
    auto f = newFs(ctx, name, "", m);
    if (!f) return Unexpected(errors::New("failed to make Fs to list Shared Drives: %w", f.error()));
    auto drives = (*f)->listTeamDrives(ctx);
    if (!drives) return Unexpected(drives.error());
    if (drives->empty()) {
      fs::ConfigOut none;
      // Sent as a message in a successful result, while a failed listing above is returned as an
      // error.
      none.Error = "No Shared Drives found in your account";
      return none;
    }
    const std::vector<api::Drive> list = std::move(*drives);
    return fs::ConfigChoose("teamdrive_final", "config_team_drive", "Shared Drive", static_cast<int>(list.size()),
                            [&](int i) {
                              const api::Drive& d = list[static_cast<std::size_t>(i)];
                              return std::pair<std::string, std::string>{d.Id, d.Name};
                            });
  }
  if (state == "teamdrive_final") {
    m.Set("team_drive", in.Result);
    // Drops a root folder set before, such as the appDataFolder written by the start state.
    m.Set("root_folder_id", "");
    return fs::ConfigOut{};
  }
  return Unexpected(errors::New("unknown state %q", state));
}

}  // namespace ferrow::backend::drive
