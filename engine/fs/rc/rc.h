// The remote control's in-process side: the "rc" block of global options
// that configures the remote-control and metrics servers, the JSON replies
// the server writes, and the registration of this package's own calls.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/io/io.h"
#include "fs/option.h"
#include "fs/parseduration.h"
#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "lib/http/config.h"

namespace ferrow::fs::rc {

// The releases address the web GUI's updates are fetched from by default.
inline constexpr std::string_view DefaultWebGUIFetchURL =
    "https://api.github.com/repos/ferrow/ferrow-webui/releases/latest";

// The record of the "rc" block; a default-made record holds the defaults.
struct Options {
  lib::http::Config HTTP{.ListenAddr = {"localhost:5572"}};
  lib::http::AuthConfig Auth;
  lib::http::TemplateConfig Template;
  bool Enabled = false;                    // rc
  std::string Files;                       // rc_files
  bool Serve = false;                      // rc_serve
  bool ServeNoModTime = false;             // rc_serve_no_modtime
  bool NoAuth = false;                     // rc_no_auth
  bool WebUI = false;                      // rc_web_gui
  bool WebGUIUpdate = false;               // rc_web_gui_update
  bool WebGUIForceUpdate = false;          // rc_web_gui_force_update
  bool WebGUINoOpenBrowser = false;        // rc_web_gui_no_open_browser
  std::string WebGUIFetchURL{DefaultWebGUIFetchURL};  // rc_web_fetch_url
  bool EnableMetrics = false;              // rc_enable_metrics
  // Off unless an address is given: see OptionsInfo.
  lib::http::Config MetricsHTTP{.ListenAddr = {}};
  lib::http::AuthConfig MetricsAuth;
  lib::http::TemplateConfig MetricsTemplate;
  Duration JobExpireDuration{time::Minute};        // rc_job_expire_duration
  Duration JobExpireInterval{10 * time::Second};   // rc_job_expire_interval

  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"rc", &Options::HTTP, "HTTP"},
                      Field{"rc", &Options::Auth, "Auth"},
                      Field{"rc", &Options::Template, "Template"},
                      Field{"rc", &Options::Enabled, "Enabled"},
                      Field{"rc_files", &Options::Files, "Files"},
                      Field{"rc_serve", &Options::Serve, "Serve"},
                      Field{"rc_serve_no_modtime", &Options::ServeNoModTime, "ServeNoModTime"},
                      Field{"rc_no_auth", &Options::NoAuth, "NoAuth"},
                      Field{"rc_web_gui", &Options::WebUI, "WebUI"},
                      Field{"rc_web_gui_update", &Options::WebGUIUpdate, "WebGUIUpdate"},
                      Field{"rc_web_gui_force_update", &Options::WebGUIForceUpdate, "WebGUIForceUpdate"},
                      Field{"rc_web_gui_no_open_browser", &Options::WebGUINoOpenBrowser, "WebGUINoOpenBrowser"},
                      Field{"rc_web_fetch_url", &Options::WebGUIFetchURL, "WebGUIFetchURL"},
                      Field{"rc_enable_metrics", &Options::EnableMetrics, "EnableMetrics"},
                      Field{"metrics", &Options::MetricsHTTP, "MetricsHTTP"},
                      Field{"metrics", &Options::MetricsAuth, "MetricsAuth"},
                      Field{"metrics", &Options::MetricsTemplate, "MetricsTemplate"},
                      Field{"rc_job_expire_duration", &Options::JobExpireDuration, "JobExpireDuration"},
                      Field{"rc_job_expire_interval", &Options::JobExpireInterval, "JobExpireInterval"}};
  }
};

// OptionsInfo is the table of the "rc" block: the package's own fourteen
// options, then the server, authentication and template options copied
// with the prefix "rc_" (group "RC") and again with "metrics_" (group
// "Metrics"), rc_addr defaulting to "localhost:5572". The package's own
// metrics_addr comes first, so lookups by name find its empty default.
const fs::Options& OptionsInfo();

// The block's values: a copy of the process-wide record, and its
// replacement, safe to call from any thread.
Options GetOpt();
void SetOpt(Options opt);

// RegisterRCOptions registers and loads the "rc" block.
void RegisterRCOptions();

// RegisterBuiltinCalls adds this package's calls to the process's registry.
void RegisterBuiltinCalls();

// WriteJSON writes out as one JSON value indented by tabs, keys sorted,
// "<", ">" and "&" escaped, followed by a line feed.
Error WriteJSON(io::Writer& w, const Params& out);

// ErrorReply gives the reply to a failed call and its status: 404 when the
// error is or wraps "directory not found" or "object not found", else 400
// for an ErrParamInvalid or ErrParamNotFound, else status. The reply has
// "error", "input", "path" and "status".
std::pair<Params, int> ErrorReply(std::string_view path, const Params& in, const Error& err, int status);

}  // namespace ferrow::fs::rc
