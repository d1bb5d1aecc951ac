// The "config/" remote-control calls: dump the configuration, list remotes
// and backends, create, update and delete remotes, set their passwords,
// move the configuration file, report the engine's folders and unlock an
// encrypted configuration.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/backend_config.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/rc/params.h"

namespace ferrow::fs::config {

// How a create or update runs; read from the calls' "opt" by field name in
// any case ("noObscure").
struct UpdateRemoteOpt {
  bool Obscure = false;         // obscure every password value, revealable or not
  bool NoObscure = false;       // every value is obscured already
  bool NoOutput = false;        // accepted, no effect
  bool NonInteractive = false;  // give the next question back to the caller
  bool Continue = false;        // go on with State and Result
  bool All = false;             // ask every question
  std::string State;
  std::string Result;
  bool Edit = false;  // an existing remote is edited

  static constexpr auto Fields() {
    using configstruct::Field;
    return std::tuple{Field{"obscure", &UpdateRemoteOpt::Obscure, "Obscure"},
                      Field{"noObscure", &UpdateRemoteOpt::NoObscure, "NoObscure"},
                      Field{"noOutput", &UpdateRemoteOpt::NoOutput, "NoOutput"},
                      Field{"nonInteractive", &UpdateRemoteOpt::NonInteractive, "NonInteractive"},
                      Field{"continue", &UpdateRemoteOpt::Continue, "Continue"},
                      Field{"all", &UpdateRemoteOpt::All, "All"},
                      Field{"state", &UpdateRemoteOpt::State, "State"},
                      Field{"result", &UpdateRemoteOpt::Result, "Result"},
                      Field{"edit", &UpdateRemoteOpt::Edit, "Edit"}};
  }
};

// CreateRemote starts the remote's section anew with its type (unless the
// dialogue continues) and runs UpdateRemote.
Result<ConfigOut> CreateRemote(const Context& ctx, std::string_view name, std::string_view type,
                               const rc::Params& key_values, UpdateRemoteOpt opt);

// UpdateRemote stores the values in the remote's section (password options
// obscured as opt says), then runs the backend's configuration dialogue: on
// the console, or one step for the caller when opt is non-interactive. It
// saves the configuration and drops the cached remotes of the name.
Result<ConfigOut> UpdateRemote(const Context& ctx, std::string_view name, const rc::Params& key_values,
                               UpdateRemoteOpt opt);

// PasswordRemote stores every value obscured.
Error PasswordRemote(const Context& ctx, std::string_view name, const rc::Params& key_values);

// DumpRcRemote gives the remote's keys with their values (an environment
// variable of the remote and key wins); DumpRcBlob every section so.
rc::Params DumpRcRemote(std::string_view name);
rc::Params DumpRcBlob();

// The JSON form of a dialogue step's output: State, Option (null without
// a question), Error and Result.
rc::Params ConfigOutParams(const ConfigOut& out);

// RegisterConfigCalls adds the "config/" calls to the call registry.
void RegisterConfigCalls();

}  // namespace ferrow::fs::config
