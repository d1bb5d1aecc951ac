/*
 * Serves the remote-control calls on the configuration: small handlers read named parameters, call
 * the config layer and wrap its result as a reply. Create, update and password calls share
 * RcConfig, which checks the parameters and picks CreateRemote, UpdateRemote or PasswordRemote.
 * The other two both end in UpdateRemote, which turns values into settings, runs the backend's
 * dialogue, saves the file and drops cached remotes, in that order. A caller that is not
 * interactive gets the dialogue's next step back as a reply and carries the state to its next
 * call.
 */
#include "fs/config/rc.h"

#include <set>
#include <utility>
#include <vector>

#include "base/platform/dirs.h"
#include "base/strfmt/format.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/config/crypt.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui.h"
#include "fs/config_info.h"
#include "fs/configmap.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/rc/registry.h"
#include "fs/registry.h"

namespace ferrow::fs::config {

namespace {

// A parameter as text: texts as they are, numbers in decimal, flags as
// "true" or "false".
std::string ParamText(const rc::Value& v) { return strfmt::Sprintf("%v", v); }

// The JSON form of a value the engine wrote itself, as a parameter value.
rc::Value JSONValue(const std::string& json) {
  auto v = rc::detail::DecodeJSON(json);
  // Text that does not decode becomes a null value rather than an error.
  return v ? std::move(*v) : rc::Value();
}

rc::Value StringList(const std::vector<std::string>& items) { return rc::Value(items); }

rc::Value RegInfoValue(const RegInfo& ri) {
  rc::List options;
  // Options go through their own JSON form, so a caller sees the same shape here as in the
  // question of a dialogue step.
  for (const Option& o : *ri.Options) options.push_back(JSONValue(o.MarshalJSON()));
  rc::List commands;
  for (const CommandHelp& c : ri.CommandHelp) {
    rc::Params opts;
    for (const auto& [key, help] : c.Opts) opts[key] = help;
    commands.push_back(rc::Params{{"Name", c.Name}, {"Short", c.Short}, {"Long", c.Long}, {"Opts", opts}});
  }
  // Stays null for a backend without metadata, so the key is present in every provider's entry.
  rc::Value metadata;
  if (ri.MetadataInfo) {
    rc::Params system;
    for (const auto& [key, h] : ri.MetadataInfo->System) {
      system[key] = rc::Params{{"Help", h.Help}, {"Type", h.Type}, {"Example", h.Example}, {"ReadOnly", h.ReadOnly}};
    }
    metadata = rc::Params{{"System", system}, {"Help", ri.MetadataInfo->Help}};
  }
  return rc::Params{{"Name", ri.Name},
                    {"Description", ri.Description},
                    {"Prefix", ri.Prefix},
                    {"Options", options},
                    {"CommandHelp", commands},
                    {"Aliases", StringList(ri.Aliases)},
                    {"Hide", ri.Hide},
                    {"MetadataInfo", metadata}};
}

// Which operation a create, update or password call serves.
enum class ConfigCall { kCreate, kUpdate, kPassword };

// Reads what the three calls have in common, refuses unsafe keys before anything is changed, then
// runs the operation. A missing "name" or "parameters" is an error, while "opt" may be left out.
Result<rc::Params> RcConfig(const Context& ctx, const rc::Params& in, ConfigCall kind) {
  auto name = in.GetString("name");
  if (!name) return Unexpected(name.error());
  rc::Params parameters;
  if (Error err = in.GetStruct("parameters", parameters)) return Unexpected(err);
  UpdateRemoteOpt opt;
  if (Error err = in.GetStructMissingOK("opt", opt)) return Unexpected(err);
  // A flag at the top level wins over the same one inside "opt": {"obscure": true, "opt":
  // {"obscure": false}} gives true. When it is missing or cannot be read as a flag, the value from
  // "opt" stands.
  if (auto v = in.GetBool("obscure")) opt.Obscure = *v;
  if (auto v = in.GetBool("noObscure")) opt.NoObscure = *v;

  // What options/set refuses no remote's settings may set either.
  for (const auto& [key, value] : parameters) {
    for (std::string_view prefix : {"global.", "override."}) {
      // The test is made on the bare option name: for "global.x" or "override.x" it is "x" that is
      // looked up. Keys without either prefix pass.
      if (key.starts_with(prefix) && IsUnsafeGlobalOption(std::string_view(key).substr(prefix.size()))) {
        return Unexpected(
            errors::New("can't set %q over remote control: set it in the environment or the config file", key));
      }
    }
  }

  // Begins as an empty success, because a password call has no dialogue step to report and leaves
  // it so.
  Result<ConfigOut> out = ConfigOut{};
  switch (kind) {
    case ConfigCall::kCreate: {
      auto type = in.GetString("type");
      if (!type) return Unexpected(type.error());
      out = CreateRemote(ctx, *name, *type, parameters, opt);
      break;
    }
    case ConfigCall::kUpdate:
      out = UpdateRemote(ctx, *name, parameters, opt);
      break;
    case ConfigCall::kPassword:
      if (Error err = PasswordRemote(ctx, *name, parameters)) return Unexpected(err);
      break;
    default:
      return Unexpected(errors::New("unknown rcConfig type"));
  }
  if (!out) return Unexpected(out.error());
  // An interactive run has finished its dialogue by now, so there is nothing to hand back.
  // Otherwise the reply's State is what the caller sends again as "state", with "continue" set and
  // its answer in "result".
  if (!opt.NonInteractive) return rc::Params{};
  return ConfigOutParams(*out);
}

Result<rc::Params> Unlock(const Context&, const rc::Params& in) {
  auto password = in.GetString("config_password");
  if (!password) return Unexpected(password.error());
  // The reason stays out of the reply: it could tell about the password.
  if (SetConfigPassword(*password)) return Unexpected(errors::New("failed to set config password"));
  return rc::Params{};
}

Result<rc::Params> Dump(const Context&, const rc::Params&) { return DumpRcBlob(); }

Result<rc::Params> Get(const Context&, const rc::Params& in) {
  auto name = in.GetString("name");
  if (!name) return Unexpected(name.error());
  return DumpRcRemote(*name);
}

Result<rc::Params> ListRemotes(const Context&, const rc::Params&) {
  return rc::Params{{"remotes", StringList(GetRemoteNames())}};
}

Result<rc::Params> Providers(const Context&, const rc::Params&) {
  rc::List providers;
  for (const RegInfoPtr& ri : Registry()) providers.push_back(RegInfoValue(*ri));
  return rc::Params{{"providers", providers}};
}

Result<rc::Params> Delete(const Context&, const rc::Params& in) {
  auto name = in.GetString("name");
  if (!name) return Unexpected(name.error());
  DeleteRemote(*name);
  return rc::Params{};
}

Result<rc::Params> SetPath(const Context&, const rc::Params& in) {
  auto path = in.GetString("path");
  if (!path) return Unexpected(path.error());
  if (Error err = SetConfigPath(*path)) return Unexpected(err);
  return rc::Params{};
}

Result<rc::Params> Paths(const Context&, const rc::Params&) {
  return rc::Params{{"config", GetConfigPath()}, {"cache", GetCacheDir()}, {"temp", platform::TempDir()}};
}

// Shared by the help of create and update. The names listed are those UpdateRemoteOpt::Fields
// reads, so a change there belongs here too.
constexpr std::string_view kOptHelp = R"(- opt - a dictionary of options to control the configuration
    - obscure - declare passwords are plain and need obscuring
    - noObscure - declare passwords are already obscured and don't need obscuring
    - noOutput - don't print anything to stdout
    - nonInteractive - don't interact with a user, return questions
    - continue - continue the config process with an answer
    - all - ask all the config questions not just the post config ones
    - state - state to restart with - used with continue
    - result - result to restart with - used with continue
)";

std::string ConfigCallHelp(ConfigCall kind) {
  std::string help;
  switch (kind) {
    case ConfigCall::kCreate:
      help = "This takes the following parameters:\n\n- name - name of remote\n- parameters - a map of "
             "{ \"key\": \"value\" } pairs\n- type - type of the new remote\n" +
             std::string(kOptHelp) + "\nSee the config create command for more information on the above.";
      break;
    case ConfigCall::kUpdate:
      help = "This takes the following parameters:\n\n- name - name of remote\n- parameters - a map of "
             "{ \"key\": \"value\" } pairs\n" +
             std::string(kOptHelp) + "\nSee the config update command for more information on the above.";
      break;
    // The option list is left out here, since PasswordRemote takes no options and fixes its own.
    case ConfigCall::kPassword:
      help = "This takes the following parameters:\n\n- name - name of remote\n- parameters - a map of "
             "{ \"key\": \"value\" } pairs\n\nSee the config password command for more information on the above.";
      break;
  }
  return help;
}

}  // namespace

rc::Params ConfigOutParams(const ConfigOut& out) {
  return rc::Params{{"State", out.State},
                    {"Option", out.Option ? JSONValue(out.Option->MarshalJSON()) : rc::Value()},
                    {"Error", out.Error},
                    {"Result", out.Result}};
}

Result<ConfigOut> CreateRemote(const Context& ctx, std::string_view name, std::string_view type,
                               const rc::Params& key_values, UpdateRemoteOpt opt) {
  // Checked before the section is touched, so a bad name cannot delete or create anything, even
  // though UpdateRemote checks it again.
  if (Error err = fspath::CheckConfigName(name)) return Unexpected(err);
  // A continued dialogue must keep the section: it holds the type and whatever earlier steps
  // stored. Deleting first means a second create of the same name inherits no old keys.
  if (!opt.Continue) {
    // A new remote starts from its type alone, at the end of the file.
    auto data = LoadedData();
    data->DeleteSection(name);
    data->SetValue(name, "type", type);
  }
  return UpdateRemote(ctx, name, key_values, std::move(opt));
}

// Works in a fixed order: check the options and name, find the backend from the stored type, store
// the values, run the dialogue, then save. An error on the way returns before SaveConfig and the
// clearing of the cache.
Result<ConfigOut> UpdateRemote(const Context& ctx_in, std::string_view name, const rc::Params& key_values,
                               UpdateRemoteOpt opt) {
  // Forced on whatever the caller gave, so ConfigEdit is among the choices below for a create as
  // well.
  opt.Edit = true;
  if (opt.Obscure && opt.NoObscure) return Unexpected(errors::New("can't use --obscure and --no-obscure together"));
  if (Error err = fspath::CheckConfigName(name)) return Unexpected(err);

  Context ctx = ctx_in;
  // With no flags the whole dialogue runs here and confirmations answer themselves; with All it
  // also runs here, but confirmations are really asked. NonInteractive or Continue, either one,
  // makes it a single step.
  const bool interactive = !opt.NonInteractive && !opt.Continue;
  if (interactive && !opt.All) {
    // Confirmations take their defaults.
    auto [confirming, ci] = AddConfig(ctx_in);
    ci->AutoConfirm = true;
    ctx = confirming;
  }

  // The type comes from the configuration, not from key_values, which is why CreateRemote has to
  // write it before calling here.
  const std::string type = GetValue(name, "type");
  if (type.empty()) return Unexpected(errors::New("couldn't find type field in config"));
  auto ri = Find(type);
  if (!ri) return Unexpected(errors::New("couldn't find backend for type %q", type));

  std::set<std::string, std::less<>> passwords;
  // With NoObscure the set stays empty, so no value below is changed, whatever its option.
  if (!opt.NoObscure) {
    for (const Option& o : *(*ri)->Options) {
      if (o.IsPassword) passwords.insert(o.Name);
    }
  }

  configmap::Map m = ConfigMap((*ri)->Prefix, (*ri)->Options, name, nullptr);
  // Two destinations: m writes to the remote's own settings, while choices only carries the given
  // values into the dialogue.
  configmap::Simple choices;
  for (const auto& [key, value] : key_values) {
    std::string text = ParamText(value);
    // Tested on the text form of each value and before obscuring, which would hide a line break
    // from the check.
    if (key.find_first_of("\n\r") != std::string::npos || text.find_first_of("\n\r") != std::string::npos) {
      return Unexpected(errors::New("update remote: invalid key or value contains \\n or \\r"));
    }
    if (Error err = CheckConfigKey(key)) return Unexpected(errors::New("update remote: %w", err));
    // A password that Reveal accepts is taken as obscured already and kept, so sending back a
    // dumped value does not obscure it twice. A plain password that happens to be revealable would
    // be kept as well, and Obscure is there to force the matter.
    if (passwords.contains(key) && (opt.Obscure || !obscure::Reveal(text))) {
      auto obscured = obscure::Obscure(text);
      if (!obscured) return Unexpected(errors::New("update remote: obscure failed: %w", obscured.error()));
      text = std::move(*obscured);
    }
    choices.Set(key, text);
    // Keys that begin with "config_" are answers for the dialogue, not settings: "config_x"
    // reaches choices but is never stored through m.
    if (!key.starts_with("config_")) m.Set(key, text);
  }
  if (opt.Edit) choices.Set(ConfigEdit, "true");

  ConfigOut out;
  if (interactive) {
    // The lower-case function carries the dialogue through on the spot and gives only an error, so
    // out stays empty. The capitalised one below takes one step and returns its output.
    if (Error err = backendConfig(ctx, name, m, **ri, choices, opt.All ? "*all" : "")) return Unexpected(err);
  } else {
    std::string state = opt.State;
    // A state from the caller wins, so that a dialogue in progress is not restarted: All with ""
    // starts at "*all", while All with "s1" goes on from "s1".
    if (state.empty() && opt.All) state = "*all";
    auto step = BackendConfig(ctx, name, m, **ri, choices, ConfigIn{state, opt.Result});
    if (!step) return Unexpected(step.error());
    out = std::move(*step);
  }
  // Saved after the dialogue, so settings it stored are written too. The cache is cleared last, so
  // remotes built from the old settings are not reused.
  SaveConfig();
  cache::ClearConfig(name);
  return out;
}

// Obscures every value itself, whether or not the backend calls it a password, then passes
// NoObscure so that UpdateRemote stores the results as they are. A value that is already obscured
// is therefore obscured again.
Error PasswordRemote(const Context& ctx_in, std::string_view name, const rc::Params& key_values) {
  auto [ctx, ci] = AddConfig(ctx_in);
  ci->AutoConfirm = true;
  if (Error err = fspath::CheckConfigName(name)) return err;
  rc::Params obscured;
  for (const auto& [key, value] : key_values) {
    auto text = obscure::Obscure(ParamText(value));
    // Ends the whole process, unlike the obscuring failure in UpdateRemote, which is returned as
    // an error.
    if (!text) Fatalf(nullptr, "Obscure failed: %v", text.error());
    obscured[key] = std::move(*text);
  }
  UpdateRemoteOpt opt;
  opt.NoObscure = true;
  opt.Edit = true;
  auto out = UpdateRemote(ctx, name, obscured, opt);
  return out ? Error{} : out.error();
}

rc::Params DumpRcRemote(std::string_view name) {
  rc::Params out;
  // The section supplies only the key names; each value is looked up through GetValue, so the
  // result can differ from what the file holds.
  for (const std::string& key : LoadedData()->GetKeyList(name)) out[key] = GetValue(name, key);
  return out;
}

rc::Params DumpRcBlob() {
  rc::Params out;
  // One entry for each section, nested by name: a section "a" with type "t" gives {"a": {"type":
  // "t"}}.
  for (const std::string& section : LoadedData()->GetSectionList()) out[section] = DumpRcRemote(section);
  return out;
}

// Every call is registered with AuthRequired, as they reveal or change the configuration or the
// engine's paths; a new call here should keep to that.
void RegisterConfigCalls() {
  using rc::Add;
  Add({.Path = "config/unlock", .Fn = Unlock, .Title = "Unlock the config file.", .AuthRequired = true, .Help = R"(
Unlocks the config file if it is locked.

Parameters:

- 'config_password' - password to unlock the config file

A good idea is to disable AskPassword before making this call
(ask_password off), so that the engine never waits at a password prompt.)"});
  Add({.Path = "config/dump", .Fn = Dump, .Title = "Dumps the config file.", .AuthRequired = true, .Help = R"(
Returns a JSON object:
- key: value

Where keys are remote names and values are the config parameters.

See the config dump command for more information on the above.)"});
  Add({.Path = "config/get", .Fn = Get, .Title = "Get a remote in the config file.", .AuthRequired = true,
       .Help = R"(
Parameters:

- name - name of remote to get

See the config dump command for more information on the above.)"});
  Add({.Path = "config/listremotes", .Fn = ListRemotes,
       .Title = "Lists the remotes in the config file and defined in environment variables.", .AuthRequired = true,
       .Help = R"(
Returns
- remotes - array of remote names

See the listremotes command for more information on the above.)"});
  Add({.Path = "config/providers", .Fn = Providers, .Title = "Shows how providers are configured in the config file.",
       .AuthRequired = true, .Help = R"(
Returns a JSON object:
- providers - array of objects

See the config providers command for more information on the above.)"});
  // The registry passes a handler only the context and parameters, so a lambda fixes which
  // operation RcConfig serves. The same kind picks the help text, and the two must agree.
  Add({.Path = "config/create",
       .Fn = [](const Context& ctx, const rc::Params& in) { return RcConfig(ctx, in, ConfigCall::kCreate); },
       .Title = "create the config for a remote.", .AuthRequired = true, .Help = ConfigCallHelp(ConfigCall::kCreate)});
  Add({.Path = "config/update",
       .Fn = [](const Context& ctx, const rc::Params& in) { return RcConfig(ctx, in, ConfigCall::kUpdate); },
       .Title = "update the config for a remote.", .AuthRequired = true, .Help = ConfigCallHelp(ConfigCall::kUpdate)});
  Add({.Path = "config/password",
       .Fn = [](const Context& ctx, const rc::Params& in) { return RcConfig(ctx, in, ConfigCall::kPassword); },
       .Title = "password the config for a remote.", .AuthRequired = true,
       .Help = ConfigCallHelp(ConfigCall::kPassword)});
  Add({.Path = "config/delete", .Fn = Delete, .Title = "Delete a remote in the config file.", .AuthRequired = true,
       .Help = R"(
Parameters:

- name - name of remote to delete

See the config delete command for more information on the above.)"});
  Add({.Path = "config/setpath", .Fn = SetPath, .Title = "Set the path of the config file", .AuthRequired = true,
       .Help = R"(
Parameters:

- path - path to the config file to use)"});
  Add({.Path = "config/paths", .Fn = Paths, .Title = "Reads the config file path and other important paths.",
       .AuthRequired = true, .Help = R"(
Returns a JSON object with the following keys:

- config: path to config file
- cache: path to root of cache directory
- temp: path to root of temporary directory

Eg

    {
        "cache": "/home/USER/.cache/ferrow",
        "config": "/home/USER/.ferrow.conf",
        "temp": "/tmp"
    }

See the config paths command for more information on the above.)"});
}

}  // namespace ferrow::fs::config
