/*
 * Walks an OAuth sign-in through a chain of string states: a call of ConfigOAuth handles one step
 * and names the next. The "*oauth-do" step either gets a client-credentials token directly or
 * takes a code, pasted or caught by a loopback HTTP server, and exchanges it for a token. Between
 * steps the backend's options are not stored; they are recalled by running the backend's Config
 * function again from values saved in the state string. The page template belongs to the whole
 * process: "*oauth-do" sets it and the server's request threads read it, both under a mutex.
 */
#include "lib/oauthutil/config.h"

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/platform/browser.h"
#include "base/platform/net.h"
#include "base/platform/peer.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/sync/channel.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "lib/htmltemplate/htmltemplate.h"
#include "lib/random/random.h"

namespace ferrow::lib::oauthutil {

std::string bindAddress = "127.0.0.1:53682";
std::function<Error(std::string_view url)> OpenBrowserHook = [](std::string_view url) {
  return platform::OpenBrowser(url);
};

namespace {

constexpr std::string_view kRedactMark = "XXX";
constexpr std::string_view kRemoteSetupDocs = "https://ferrow.example/remote_setup/";

// Guards currentTemplate, since the configuring thread writes it while request handlers run on the
// server's threads.
std::mutex templateMu;
std::string currentTemplate;  // empty: the built-in one

// Pops three values off saved: the return state, the backend's own state and its answer. It then
// repeats the backend's step with the last two, so that step must make the same hand-over when run
// again. For example "after,," gives the return state "after", not used here, and calls Config
// with an empty state and answer.
Result<Options> RecallOptions(const Context& ctx, std::string_view name, configmap& m, const fs::RegInfo& ri,
                              std::string_view saved) {
  auto [rest1, ret] = fs::StatePop(saved);
  auto [rest2, step_state] = fs::StatePop(rest1);
  auto [rest3, step_answer] = fs::StatePop(rest2);
  if (!ri.Config) return Unexpected(errors::New("failed to recall OAuth state"));
  auto out = ri.Config(ctx, name, m, fs::ConfigIn{step_state, step_answer});
  if (!out) return Unexpected(out.error());
  if (!out->OAuth.has_value()) return Unexpected(errors::New("failed to recall OAuth state"));
  const auto* opt = std::any_cast<Options>(&out->OAuth);
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // hand-over ends as an ordinary error.
  if (!opt) {
    return Unexpected(errors::New("internal error: oauth failed: wrong type in config: %s",
                                  strfmt::detail::Demangle(out->OAuth.type())));
  }
  if (!opt->OAuth2Config) return Unexpected(errors::New("internal error: oauth failed: OAuth2Config not set"));
  // Options is copied out, but its OAuth2Config pointer still leads to the backend's object, which
  // must outlive the step that uses it.
  return *opt;
}

// The backend's own option decides before a common one with the same key; a key found in neither
// gives false.
bool IsSensitive(const fs::RegInfo& ri, std::string_view key) {
  if (const fs::Option* o = ri.Options->Get(key)) return o->IsSecret();
  if (const fs::Option* o = CommonOAuthOptions().Get(key)) return o->IsSecret();
  return false;
}

fs::ConfigOut YesNo(std::string state, std::string_view name, std::string_view help) {
  fs::ConfigOut out = fs::ConfigConfirm(state, true, name, help);
  // These values are the strings that "*oauth-confirm" and "*oauth-islocal" compare the answer
  // with.
  out.Option->Examples = {{"true", "Yes", ""}, {"false", "No", ""}};
  out.Option->Exclusive = true;
  return out;
}

// Builds the provider's link from the credentials as overridden by m and leaves a fresh random
// state in *state, by which the local server later recognises the redirect. If no random value can
// be made, *state stays untouched.
Result<std::string> getAuthURL(std::string_view name, configmap& m, const Config& config, const Options& opt,
                               std::string* state) {
  Config effective = OverrideCredentials(name, m, config).first;
  auto s = random::Password(128);
  if (!s) return Unexpected(s.error());
  *state = *s;
  // Works on a copy so that the caller's options keep their values. Unless NoOffline is set,
  // "offline" replaces whatever access_type the backend supplied.
  fshttp::Values extra = opt.OAuth2Opts;
  if (!opt.NoOffline) extra["access_type"] = {"offline"};
  return effective.MakeOauth2Config().AuthCodeURL(*state, extra);
}

// Built at each call because bindAddress can change; the path "/" is the one handleAuth accepts as
// an answer.
std::string LocalRedirectURL() { return "http://" + bindAddress + "/"; }

// Reports success or failure alone: the token reaches m through the client built here, so callers
// go straight on to "*oauth-done".
Error clientCredentialsFlowGetToken(const Context& ctx, std::string_view name, configmap& m, const Config& config) {
  fs::Debugf(nullptr, "Getting token for client credentials flow");
  auto c = NewClientCredentialsClient(ctx, name, m, config, fshttp::NewClient(ctx));
  auto t = c.ts->Token();
  if (!t) return errors::New("client credentials flow: failed to get token: %w", t.error());
  return {};
}

}  // namespace

// OK chooses the branch. On a failure, an empty Description, Code or HelpURL drops its whole line;
// on success none of them is shown.
std::string_view DefaultAuthTemplate() {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{if .OK}}Success!{{else}}Failure!{{end}}</title>
</head>
<body>
<h1>{{if .OK}}Success!{{else}}Failure!{{end}}</h1>
<hr>
<pre style="width: 750px; white-space: pre-wrap;">
{{if .OK}}All done. Please go back to ferrow.
{{else}}Error: {{.Name}}
{{if .Description}}Description: {{.Description}}
{{end}}{{if .Code}}Code: {{.Code}}
{{end}}{{if .HelpURL}}Look here for help: <a href="{{.HelpURL}}">{{.HelpURL}}</a>
{{end}}{{end}}</pre>
</body>
</html>
)";
}

// A template that does not parse, or one that names a field outside these five, gives an error
// rather than a partly filled page.
Result<std::string> RenderAuthPage(std::string_view tmpl, const AuthResult& r) {
  auto t = htmltemplate::Parse("authResponse", tmpl);
  if (!t) return Unexpected(t.error());
  return t->Execute(htmltemplate::Value::Map{
      {"OK", r.OK}, {"Name", r.Name}, {"Description", r.Description}, {"Code", r.Code}, {"HelpURL", r.HelpURL}});
}

std::string AuthResult::Text() const {
  return strfmt::Sprintf("%s: %s\nCode: %q\nDescription: %s\nHelp: %s", OK ? "OK" : "Error", Name, Code, Description,
                         HelpURL);
}

// The text goes in as an argument, not as the format, so a percent sign in the provider's
// description is not read as a directive.
Error AuthResult::AsError() const { return errors::New("%s", Text()); }

// The map is the lasting owner. A second call with the same name replaces the entry and frees the
// earlier Config, so a pointer from before that call must no longer be used.
const Config* KeepConfig(std::string_view name, Config c) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Config>, std::less<>> kept;
  auto p = std::make_shared<const Config>(std::move(c));
  std::lock_guard lock(mu);
  kept[std::string(name)] = p;
  return p.get();
}

fs::ConfigOut ConfigOut(std::string_view state, Options opt) {
  fs::ConfigOut out;
  out.State = std::string(state);
  // Stored by value as exactly Options, the type RecallOptions casts back to.
  out.OAuth = std::move(opt);
  return out;
}

namespace {

// The local server that receives the provider's redirect back.
class authServer {
 public:
  // The calls go Init, Serve, Wait, Stop. The channel has room for one result, so a handler can
  // leave it there before Wait has begun.
  authServer(Options opt, std::string state, std::string auth_url, std::string login_id)
      : opt_(std::move(opt)),
        state_(std::move(state)),
        authURL_(std::move(auth_url)),
        loginPath_("/login/" + login_id),
        result_(1) {}
  // Covers the paths that return before an explicit Stop, such as a failed Init. Destroying a
  // thread that is still joinable would end the program.
  ~authServer() { Stop(); }

  // Installs the socket option, the owner check and the handlers before it binds, so a connection
  // cannot meet a half-prepared server. httplib tries handlers in the order they were registered,
  // so the two exact paths must come before the catch-all.
  Error Init() {
    fs::Debugf(nullptr, "Starting auth server on %s", bindAddress);
    // One request per connection, so that the browser leaves no idle kept-alive connection behind
    // when Stop waits for the server.
    server_.set_keep_alive_max_count(1);
    // The listener is ours alone: another one on the address (any local
    // process, which would then share the browser's redirect) makes the
    // start fail instead.
    server_.set_socket_options([](socket_t sock) { (void)platform::SetExclusiveAddress(static_cast<intptr_t>(sock)); });
    // Every local user can read the opener's arguments and reach the port:
    // the page, the link and the redirect answer only connections of the
    // user this program runs as, who alone may feed it a code.
    server_.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& w) {
      // This runs ahead of routing and so covers all the paths below; Unhandled passes the request
      // on to them.
      if (platform::TCPPeerOwner(r.remote_addr, r.remote_port, host_, port_) != platform::PeerOwner::kOtherUser) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      fs::Debugf(nullptr, "Refused %s request on auth server from another user", r.method);
      w.status = 403;
      w.set_content("This sign-in belongs to another user", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Target of the link printed for the user. A matching state sends the browser on to the
    // provider, and this may be repeated, unlike the login page. A mismatch gets 403 and leaves
    // the wait running.
    server_.Get("/auth", [this](const httplib::Request& r, httplib::Response& w) {
      std::string got = r.get_param_value("state");
      if (got == state_) {
        fs::Debugf(nullptr, "Redirecting browser to: %s", authURL_);
        w.status = 307;
        w.set_header("Location", authURL_);
      } else {
        fs::Debugf(nullptr, "State did not match: want %q got %q", state_, got);
        w.status = 403;
        w.set_content("State did not match - please try again", "text/plain; charset=utf-8");
      }
    });
    // The page the browser is opened at: the opener's arguments are open
    // to every local user, so they hold neither the state nor the
    // provider's address, only this page, which redirects once.
    server_.Get(loginPath_, [this](const httplib::Request& r, httplib::Response& w) {
      w.set_header("Cache-Control", "no-store");
      w.set_header("Referrer-Policy", "no-referrer");
      // A request that shows nothing of the page does not spend it.
      if (r.method != "GET") {
        // httplib hands HEAD requests to Get handlers as well, so without this check one could use
        // up the link before the browser's GET arrives.
        w.status = 405;
        w.set_header("Allow", "GET");
        return;
      }
      // exchange sets the flag and gives its old value in one step, so of two requests arriving
      // together on different threads just one sees false and is redirected.
      if (loginUsed_.exchange(true)) {
        w.status = 403;
        w.set_content("This sign-in link was used already - please try again", "text/plain; charset=utf-8");
        return;
      }
      fs::Debugf(nullptr, "Redirecting browser to: %s", authURL_);
      w.status = 307;
      w.set_header("Location", authURL_);
    });
    // Matches any path, so it must stay the last one registered.
    server_.Get(".*", [this](const httplib::Request& r, httplib::Response& w) { handleAuth(r, w); });
    auto colon = bindAddress.rfind(':');
    host_ = bindAddress.substr(0, colon);
    port_ = std::atoi(bindAddress.substr(colon + 1).c_str());
    if (!server_.bind_to_port(host_, port_)) {
      return errors::New("listen tcp %s: bind: address already in use", bindAddress);
    }
    return {};
  }

  // Runs the accept loop on its own thread and returns once the server reports that it is running.
  // httplib's stop does nothing to a server that is not running yet, so an early Stop would then
  // hang in join.
  void Serve() {
    thread_ = std::thread([this] {
      bool ok = server_.listen_after_bind();
      fs::Debugf(nullptr, "Closed auth server with error: %v", ok ? Error() : errors::New("server stopped"));
    });
    while (thread_.joinable() && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Does nothing the second time, so the destructor may follow an explicit call. Joining lets a
  // request in progress finish, so the browser still gets the page whose result ended the wait. It
  // must not be called from a handler, which would wait for itself, and stopped_ is a plain bool
  // meant for one thread.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    fs::Debugf(nullptr, "Closing auth server");
    result_.Close();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<AuthResult> Wait(const Context& ctx) { return result_.Recv(ctx); }

 private:
  void handleAuth(const httplib::Request& r, httplib::Response& w) {
    // Browsers ask for extras such as /favicon.ico; these get 404 without touching the result.
    if (r.path != "/") {
      fs::Debugf(nullptr, "Ignoring %s request on auth server to %q", r.method, r.path);
      w.status = 404;
      w.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    fs::Debugf(nullptr, "Received %s request on auth server to %q", r.method, r.path);
    AuthResult res;
    for (const auto& [k, v] : r.params) res.Form[k].push_back(v);
    // Of a repeated parameter the first value counts. A missing one gives an empty string, so an
    // absent code and an empty code are treated alike.
    auto first = [&](const char* k) {
      auto it = res.Form.find(k);
      return it == res.Form.end() || it->second.empty() ? std::string() : it->second.front();
    };
    int status = 400;
    std::string code = first("code");
    std::string state = first("state");
    // Only the redirect of this sign-in, known by its state, ends the wait.
    // Anything else (a page's image, another local process) is answered
    // and the wait goes on; the answer never shows the expected state.
    const bool ours = state == state_ || (state.empty() && opt_.StateBlankOK);
    // With StateBlankOK set, "?code=c" is accepted although it has no state, while
    // "?code=c&state=x" is still turned away unless x is the expected state.
    if (!ours) {
      fs::Debugf(nullptr, "Auth state doesn't match: request ignored, still waiting");
      res.Name = "Auth state doesn't match";
      res.Description = "This is not the answer of the sign-in ferrow is waiting for - please try again";
    } else if (!code.empty()) {
      res.OK = true;
      res.Code = code;
      status = 200;
    } else {
      // The provider's refusal arrives here. With the right state, "error=access_denied" gives "No
      // code returned by remote server: access_denied"; the status stays 400, and the result still
      // ends the wait, as a failure.
      res.Name = "Auth Error";
      res.Description = "No code returned by remote server";
      if (res.Form.contains("error")) res.Description += ": " + first("error");
      if (res.Form.contains("error_description")) res.Description += ": " + first("error_description");
    }
    std::string tmpl;
    {
      // Copies the template so that the lock is not held while the page is rendered.
      std::lock_guard lock(templateMu);
      tmpl = currentTemplate.empty() ? std::string(DefaultAuthTemplate()) : currentTemplate;
    }
    auto page = RenderAuthPage(tmpl, res);
    // A faulty custom template must not cost the user the sign-in: the built-in page is shown and
    // the result is sent all the same. The dereference below relies on the built-in template
    // rendering.
    if (!page) {
      fs::Debugf(nullptr, "Could not execute template for web response.");
      page = RenderAuthPage(DefaultAuthTemplate(), res);
    }
    w.status = status;
    w.set_content(*page, "text/html");
    // Only the first result counts; a later one is dropped.
    if (ours) (void)result_.TrySend(res);
  }

  Options opt_;
  std::string state_;
  std::string authURL_;
  std::string loginPath_;
  std::string host_;  // the address bound, this end of every connection
  int port_ = 0;
  std::atomic<bool> loginUsed_ = false;
  httplib::Server server_;
  std::thread thread_;
  sync::Channel<AuthResult> result_;
  bool stopped_ = false;
};

}  // namespace

// Runs one browser sign-in and gives the code. The server has to be serving before the browser is
// opened, because the first request may come at once. A null given means default options.
Result<std::string> configSetup(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                                const Options* given) {
  Options opt = given ? *given : Options{};
  auto no_browser = m.Get("config_auth_no_browser");
  std::string state;
  auto auth_url = getAuthURL(name, m, config, opt, &state);
  if (!auth_url) return Unexpected(auth_url.error());
  auto login_id = random::Password(128);
  if (!login_id) return Unexpected(login_id.error());
  authServer server(opt, state, *auth_url, *login_id);
  if (Error err = server.Init()) return Unexpected(errors::New("failed to start auth webserver: %w", err));
  server.Serve();
  // This link holds the state, so it is only printed; the opener receives the one-time login page
  // instead. It stays usable after that page has been spent.
  const std::string link = "http://" + bindAddress + "/auth?state=" + fshttp::QueryEscape(state);
  if (no_browser && !no_browser->empty()) {
    fs::Logf(nullptr, "Please go to the following link: %s\n", link);
  } else if (Error err = OpenBrowserHook("http://" + bindAddress + "/login/" + *login_id)) {
    fs::Errorf(nullptr, "Failed to open browser automatically (%v) - please go to the following link: %s\n", err,
               link);
  } else {
    fs::Logf(nullptr, "If your browser doesn't open automatically go to the following link: %s\n", link);
  }
  fs::Logf(nullptr, "Log in and authorize ferrow for access\n");
  fs::Logf(nullptr, "Waiting for code...\n");
  auto res = server.Wait(ctx);
  // Gives the port back before the result is examined, so neither CheckAuth nor the later exchange
  // runs with the server still up.
  server.Stop();
  if (!res) return Unexpected(res.error());
  if (res->OK && !res->Code.empty()) {
    fs::Logf(nullptr, "Got code\n");
    // The backend sees the whole result, including every form value of the redirect, and its error
    // stops the sign-in before the code is exchanged.
    if (opt.CheckAuth) {
      if (Error err = opt.CheckAuth(config, *res)) return Unexpected(err);
    }
    return res->Code;
  }
  return Unexpected(res->AsError());
}

// Expects config to have its credentials overridden already, since unlike getAuthURL it does not
// do so itself. Its RedirectURL must be the one the code was requested with.
Error configExchange(const Context& ctx, std::string_view name, configmap& m, const Config& config,
                     std::string_view code) {
  auto client = fshttp::NewClient(ctx);
  auto t = config.MakeOauth2Config().Exchange(ctx, *client, code);
  if (!t) return errors::New("failed to get token: %w", t.error());
  return PutToken(name, m, **t);
}

Result<fs::ConfigOut> ConfigOAuth(const Context& ctx, std::string_view name, configmap& m, const fs::RegInfo& ri,
                                  const fs::ConfigIn& in) {
  // The state string works as a stack. "*oauth,after,," gives step "*oauth" and saved "after,,";
  // next pushes the following step back onto the same saved part, so the return state and the
  // backend's step last until "*oauth-done".
  auto [saved, step] = fs::StatePop(in.State);
  auto next = [&](std::string_view s) { return fs::StatePush(saved, s); };
  if (step == "*oauth") {
    auto token = m.Get("token");
    if (token && !token->empty()) {
      return YesNo(next("*oauth-confirm"), "config_refresh_token", "Already have a token - refresh?");
    }
    return fs::ConfigGoto(next("*oauth-confirm"));
  }
  if (step == "*oauth-confirm") {
    // Just "false" leaves here. An empty result, as when there was no token and no question, goes
    // on with the sign-in.
    if (in.Result == "false") return fs::ConfigGoto(next("*oauth-done"));
    auto opt = RecallOptions(ctx, name, m, ri, saved);
    if (!opt) return Unexpected(opt.error());
    Config effective = OverrideCredentials(name, m, *opt->OAuth2Config).first;
    // This flow has no user to send to a browser, so the question about one is skipped.
    if (effective.ClientCredentialFlow) return fs::ConfigGoto(next("*oauth-do"));
    return YesNo(next("*oauth-islocal"), "config_is_local",
                 "Use web browser to automatically authenticate ferrow with remote?\n * Say Y if the machine running "
                 "ferrow has a web browser you can use\n * Say N if running ferrow on a (remote) machine without web "
                 "browser access\nIf not sure try Y. If Y failed, try N.\n");
  }
  if (step == "*oauth-islocal") {
    if (in.Result == "true") return fs::ConfigGoto(next("*oauth-do"));
    return fs::ConfigGoto(next("*oauth-remote"));
  }
  if (step == "*oauth-remote") {
    auto opt = RecallOptions(ctx, name, m, ri, saved);
    if (!opt) return Unexpected(opt.error());
    // With the out-of-band address the provider shows the code to the user, who can open the link
    // anywhere and paste the code; "*oauth-do" receives it as in.Result. Other redirect addresses
    // need ferrow on the machine with the browser.
    if (opt->OAuth2Config->RedirectURL == RedirectURL) {
      std::string state;
      auto url = getAuthURL(name, m, *opt->OAuth2Config, *opt, &state);
      if (!url) return Unexpected(url.error());
      return fs::ConfigInput(next("*oauth-do"), "config_verification_code",
                             strfmt::Sprintf("Verification code\n\nGo to this URL, authenticate then paste the code "
                                             "here.\n\n%s\n",
                                             *url));
    }
    // The command passes on just the settings that differ from their defaults. The token is
    // dropped because the other machine is there to get a new one.
    auto settings = ri.Options->NonDefault(m);
    settings.Erase("token");
    for (const auto& [k, v] : settings.Values()) {
      fs::Debugf(nullptr, "sending %s = %q", k, IsSensitive(ri, k) ? std::string(kRedactMark) : v);
    }
    auto encoded = settings.Encode();
    if (!encoded) return Unexpected(errors::New("oauthutil authorize encode: %w", encoded.error()));
    std::string help =
        "For this to work, you will need ferrow available on a machine that has\na web browser available.\n\n"
        "For more help and alternate methods see: " +
        std::string(kRemoteSetupDocs) +
        "\n\nExecute the following on the machine with the web browser (same ferrow\nversion recommended):\n\n";
    // An empty string and "{}" both mean there is nothing to pass on, so the second argument is
    // left out.
    if (!encoded->empty() && *encoded != "{}") {
      help += strfmt::Sprintf("\tferrow authorize %q %q\n", ri.Name, *encoded);
    } else {
      help += strfmt::Sprintf("\tferrow authorize %q\n", ri.Name);
    }
    help += "\nThen paste the result.\n";
    auto out = fs::ConfigInput(next("*oauth-authorize"), "config_token", help);
    out.Option->Default = fs::AnyValue::Of(std::string());
    return out;
  }
  if (step == "*oauth-authorize") {
    fs::config::configmap::Simple received;
    // Decode returns an error, so the negation means success. Two forms of answer are taken: an
    // encoded set of settings, copied into m one by one, or else a bare token.
    if (!received.Decode(in.Result)) {
      for (const auto& [k, v] : received.Values()) {
        fs::Debugf(nullptr, "received %s = %q", k, IsSensitive(ri, k) ? std::string(kRedactMark) : v);
        m.Set(k, v);
      }
      return fs::ConfigGoto(next("*oauth-done"));
    }
    // Parsed merely as a check. A failure goes back to in.State, so the same question is asked
    // again with nothing stored.
    if (auto t = UnmarshalToken(in.Result); !t) {
      return fs::ConfigError(in.State,
                             strfmt::Sprintf("Couldn't decode response - try again (make sure you are using a "
                                             "matching version of ferrow on both sides: %v\n",
                                             t.error()));
    }
    m.Set("token", in.Result);
    return fs::ConfigGoto(next("*oauth-done"));
  }
  if (step == "*oauth-do") {
    std::string tmpl;
    // A template file wins over inline text, and one that cannot be opened ends the step before
    // any browser is involved.
    if (auto file = m.Get("config_template_file"); file && !file->empty()) {
      std::ifstream f(*file, std::ios::binary);
      if (!f) return Unexpected(errors::New("failed to read template file: %w", errors::New("open %s: no such file", *file)));
      std::ostringstream ss;
      ss << f.rdbuf();
      tmpl = ss.str();
    } else if (auto text = m.Get("config_template"); text && !text->empty()) {
      tmpl = *text;
    }
    {
      // Written even when tmpl is empty, so that a template from an earlier sign-in does not stay
      // in use.
      std::lock_guard lock(templateMu);
      currentTemplate = tmpl;
    }
    auto opt = RecallOptions(ctx, name, m, ri, saved);
    if (!opt) return Unexpected(opt.error());
    auto [config, changed] = OverrideCredentials(name, m, *opt->OAuth2Config);
    if (changed) {
      fs::Logf(nullptr, "Make sure your Redirect URL is set to %q in your custom config.\n", config.RedirectURL);
    }
    if (config.ClientCredentialFlow) {
      if (Error err = clientCredentialsFlowGetToken(ctx, name, m, config)) return Unexpected(err);
      return fs::ConfigGoto(next("*oauth-done"));
    }
    // Filled when the user pasted a verification code at "*oauth-remote"; when empty, the local
    // server has to fetch one.
    std::string code = in.Result;
    if (code.empty()) {
      Config local = config;
      // The out-of-band address would never lead the browser back here, so the local server's own
      // replaces it; a custom redirect address is kept.
      if (local.RedirectURL == RedirectURL) local.RedirectURL = LocalRedirectURL();
      auto got = configSetup(ctx, name, m, local, &*opt);
      if (!got) return Unexpected(errors::New("config failed to refresh token: %w", got.error()));
      code = *got;
      // OAuth requires the exchange to name the same redirect address as the authorization
      // request, so the changed copy must be the one used below.
      config = local;
    }
    if (Error err = configExchange(ctx, name, m, config, code)) return Unexpected(err);
    return fs::ConfigGoto(next("*oauth-done"));
  }
  if (step == "*oauth-done") {
    // The first saved value is where the backend asked to go on: "after,," gives "after".
    auto [rest, ret] = fs::StatePop(saved);
    (void)rest;
    return fs::ConfigGoto(ret);
  }
  return Unexpected(errors::New("unknown internal oauth state %q", step));
}

void InstallConfigOAuth() { fs::ConfigOAuthHook = ConfigOAuth; }

}  // namespace ferrow::lib::oauthutil
