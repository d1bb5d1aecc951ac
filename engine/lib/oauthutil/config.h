// The OAuth sign-in steps of a backend's configuration dialogue, and the
// local server on the loopback address that receives the browser's
// redirect back from the provider.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "fs/backend_config.h"
#include "fs/fshttp/url.h"
#include "lib/oauthutil/oauthutil.h"

namespace ferrow::lib::oauthutil {

// AuthResult is what the local server received.
struct AuthResult {
  bool OK = false;
  std::string Name;
  std::string Description;
  std::string Code;
  std::string HelpURL;
  fshttp::Values Form;
  Error Err;

  // "OK: NAME\nCode: \"CODE\"\nDescription: ...\nHelp: ..." ("Error" for a failure).
  std::string Text() const;
  Error AsError() const;
};

using CheckAuthFn = std::function<Error(const Config& config, const AuthResult& auth)>;

// Options is what a backend's step hands over to start the sign-in.
struct Options {
  const Config* OAuth2Config = nullptr;
  bool NoOffline = false;
  CheckAuthFn CheckAuth;
  fshttp::Values OAuth2Opts;
  bool StateBlankOK = false;
};

// KeepConfig keeps a client description for the sign-in of the remote
// name and gives it: the hand-over points at it until the sign-in steps
// have run. Each remote's last one is kept.
const Config* KeepConfig(std::string_view name, Config c);

// ConfigOut starts the sign-in, going on at state afterwards.
fs::ConfigOut ConfigOut(std::string_view state, Options opt);

// ConfigOAuth runs one step of the sign-in states ("*oauth...").
Result<fs::ConfigOut> ConfigOAuth(const Context& ctx, std::string_view name, configmap& m, const fs::RegInfo& ri,
                                  const fs::ConfigIn& in);

// InstallConfigOAuth makes ConfigOAuth the core's sign-in hook; called once
// at start-up.
void InstallConfigOAuth();

// The address the local server listens on (tests move its port).
extern std::string bindAddress;
// Opens the link for the user; the platform's browser opener by default.
extern std::function<Error(std::string_view url)> OpenBrowserHook;

// RenderAuthPage fills a page template (lib/htmltemplate) with the result;
// its fields are OK (true or false), Name, Description, Code and HelpURL.
Result<std::string> RenderAuthPage(std::string_view tmpl, const AuthResult& r);
// The built-in page template.
std::string_view DefaultAuthTemplate();

Result<std::string> configSetup(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                                const Options* opt);
Error configExchange(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                     std::string_view code);

}  // namespace ferrow::lib::oauthutil
