/*
 * Keeps the process-wide record of remote-control options, describes its fields as an option table
 * and writes the server's JSON replies. The record sits behind one mutex and leaves or enters only
 * as a whole copy, through GetOpt and SetOpt. RegisterRCOptions connects table and record to the
 * global option system, which then reads and fills the block through the two callbacks given to
 * it.
 */
#include "fs/rc/rc.h"

#include <mutex>

#include "fs/fs.h"
#include "fs/registry.h"

namespace ferrow::fs::rc {

namespace {

// Builds the rows in an order that lookups rely on: the package's own options first, then the
// server rows under each prefix.
fs::Options MakeTable() {
  using config::configstruct::AnyValue;
  // Taking the job defaults from a default-made record keeps the table and the record from
  // drifting apart.
  const Options defaults;
  auto flag = [](const char* name, const char* help, const char* groups = "RC") {
    return Option{.Name = name, .Help = help, .Groups = groups, .Default = AnyValue::Of(false)};
  };
  fs::Options table{
      flag("rc", "Enable the remote control server"),
      {.Name = "rc_files", .Help = "Path to local files to serve on the HTTP server", .Groups = "RC",
       .Default = AnyValue::Of(std::string())},
      flag("rc_serve", "Enable the serving of remote objects"),
      flag("rc_serve_no_modtime", "Don't read the modification time (can speed things up)"),
      flag("rc_no_auth", "Don't require auth for certain methods"),
      flag("rc_web_gui", "Launch WebGUI on localhost"),
      flag("rc_web_gui_update", "Check and update to latest version of web gui"),
      flag("rc_web_gui_force_update", "Force update to latest version of web gui"),
      flag("rc_web_gui_no_open_browser", "Don't open the browser automatically"),
      {.Name = "rc_web_fetch_url", .Help = "URL to fetch the releases for webgui", .Groups = "RC",
       .Default = AnyValue::Of(std::string(DefaultWebGUIFetchURL))},
      flag("rc_enable_metrics", "Enable the Prometheus metrics path at the remote control server", "RC,Metrics"),
      {.Name = "rc_job_expire_duration", .Help = "Expire finished async jobs older than this value", .Groups = "RC",
       .Default = AnyValue::Of(defaults.JobExpireDuration)},
      {.Name = "rc_job_expire_interval", .Help = "Interval to check for expired async jobs", .Groups = "RC",
       .Default = AnyValue::Of(defaults.JobExpireInterval)},
      {.Name = "metrics_addr", .Help = "IPaddress:Port or :Port to bind metrics server to", .Groups = "Metrics",
       .Default = AnyValue::Of(std::vector<std::string>{})},
  };
  for (const auto& [prefix, groups] : {std::pair{"rc", "RC"}, std::pair{"metrics", "Metrics"}}) {
    table.AddPrefix(lib::http::ConfigInfo(), prefix, groups);
    table.AddPrefix(lib::http::AuthConfigInfo(), prefix, groups);
    table.AddPrefix(lib::http::TemplateConfigInfo(), prefix, groups);
  }
  // This has to follow the loop, because the rc_addr row is created there.
  table.SetDefault("rc_addr", AnyValue::Of(std::vector<std::string>{"localhost:5572"}));
  return table;
}

// mu guards opt; both are reached through GetState.
struct State {
  std::mutex mu;
  Options opt;
};

// Made on first use, which the language keeps thread-safe.
State& GetState() {
  static State s;
  return s;
}

}  // namespace

const fs::Options& OptionsInfo() {
  static const fs::Options table = MakeTable();
  return table;
}

Options GetOpt() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.opt;
}

// The caller's copy is made before the lock is taken, so the lock covers just the move.
void SetOpt(Options opt) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.opt = std::move(opt);
}

void RegisterRCOptions() {
  fs::OptionsInfo info;
  info.Name = "rc";
  info.Options = std::make_shared<fs::Options>(OptionsInfo());
  info.Items = [] { return ItemsOfCopy(GetOpt()); };
  // Works on a copy and publishes it only when every value could be read; on an error the current
  // record stays as it was.
  info.Fill = [](const config::configmap::Getter& g) {
    Options opt = GetOpt();
    if (Error err = config::configstruct::Set(g, opt)) return err;
    SetOpt(std::move(opt));
    return Error();
  };
  RegisterGlobalOptions(std::move(info));
}

// The text is complete before the first byte goes out, so an encoding error leaves w untouched.
Error WriteJSON(io::Writer& w, const Params& out) {
  auto text = detail::EncodeJSON(out, true);
  if (!text) return text.error();
  text->push_back('\n');
  return w.WriteString(*text).err;
}

std::pair<Params, int> ErrorReply(std::string_view path, const Params& in, const Error& err, int status) {
  if (Is(err, ErrorDirectoryMissing) || Is(err, ErrorObjectMissing)) {
    status = 404;
  } else if (IsErrParamInvalid(err) || IsErrParamNotFound(err)) {
    status = 400;
  }
  // The HTTP exchange and other values of the process have no JSON form;
  // echoing them would make the reply unwritable.
  Params input;
  for (const auto& [k, v] : in) {
    if (!v.IsInProcess()) input[k] = v;
  }
  // The path is copied into a string because the reply may outlive the view.
  Params reply{{"status", status}, {"error", err.Message()}, {"input", std::move(input)}, {"path", std::string(path)}};
  return {std::move(reply), status};
}

}  // namespace ferrow::fs::rc
