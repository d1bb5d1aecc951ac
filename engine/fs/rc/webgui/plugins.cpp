// The plugin registry, its file and the pluginsctl/ calls.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/path/path.h"
#include "base/platform/files.h"
#include "fs/config/config.h"
#include "fs/log.h"
#include "fs/rc/params.h"
#include "fs/rc/rc.h"
#include "fs/rc/registry.h"
#include "fs/rc/webgui/webgui.h"
#include "lib/file/file.h"
#include "lib/http/server/router.h"

namespace ferrow::fs::rc::webgui {

namespace {

using json = nlohmann::ordered_json;

// The groups are author, repository and the rest: "plugins/ferrow/video-plugin/index.html" gives
// "ferrow", "video-plugin" and "index.html". The path must come without a leading "/". The author
// group may match nothing, which SafeName refuses afterwards.
const RE2& PluginPathRe() {
  static const RE2 re(R"(^plugins\/([^\/]*)\/([^\/\?]+)[\/]?(.*)$)");
  return re;
}
const RE2& ReferrerRe() {
  static const RE2 re(R"(^(https?):\/\/(.+):([0-9]+)?\/(.*)\/?\?(.*)$)");
  return re;
}

// An author or repository: it becomes a folder name below the plugins
// folder.
bool SafeName(std::string_view s) {
  // "." and ".." consist of allowed characters, so they have to be refused by name; as folder
  // names they would lead out of the author's or the repository's own folder.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // above 127 can have. "/" and "\" are not in the list, so a name stays a single path element.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Writes the member names that FromJSON reads, so a record saved in the registry file can be read
// back; a member renamed here must be renamed there as well. The ordered JSON type keeps the
// members in the order of these assignments.
json ToJSON(const PackageJSON& p) {
  json ferrow = json::object();
  ferrow["handlesType"] = p.Ferrow.HandlesType;
  ferrow["pluginType"] = p.Ferrow.PluginType;
  ferrow["redirectReferrer"] = p.Ferrow.RedirectReferrer;
  json o = json::object();
  o["name"] = p.Name;
  o["version"] = p.Version;
  o["description"] = p.Description;
  o["author"] = p.Author;
  o["copyright"] = p.Copyright;
  o["license"] = p.License;
  o["private"] = p.Private;
  o["homepage"] = p.Homepage;
  o["testUrl"] = p.TestURL;
  o["repository"] = json{{"type", p.RepositoryType}, {"url", p.RepositoryURL}};
  o["bugs"] = json{{"url", p.BugsURL}};
  o["ferrow"] = ferrow;
  return o;
}

// Reads what o gives into p; a value of the wrong type is an error.
Error FromJSON(const json& o, PackageJSON& p) {
  // On an error p may be partly filled, and handlesType is appended to what p holds, so callers
  // pass a fresh record and drop it on failure.
  if (!o.is_object()) return errors::New("json: cannot unmarshal into PackageJSON");
  auto str = [&](const json& from, const char* key, std::string& out) -> Error {
    auto it = from.find(key);
    // An absent or null member is no error and leaves the field as it was.
    if (it == from.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return errors::New("json: cannot unmarshal into field %s of type string", key);
    out = it->get<std::string>();
    return nullptr;
  };
  auto flag = [&](const json& from, const char* key, bool& out) -> Error {
    auto it = from.find(key);
    if (it == from.end() || it->is_null()) return nullptr;
    if (!it->is_boolean()) return errors::New("json: cannot unmarshal into field %s of type bool", key);
    out = it->get<bool>();
    return nullptr;
  };
  // Tells three cases apart: an error for a wrong type, nullptr for an absent or null member, else
  // a pointer into o, valid as long as o is.
  auto object = [&](const char* key) -> Result<const json*> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return Unexpected(errors::New("json: cannot unmarshal into field %s of type object", key));
    return &*it;
  };
  for (auto [key, out] : {std::pair{"name", &p.Name}, {"version", &p.Version}, {"description", &p.Description},
                          {"author", &p.Author}, {"copyright", &p.Copyright}, {"license", &p.License},
                          {"homepage", &p.Homepage}, {"testUrl", &p.TestURL}}) {
    if (Error err = str(o, key, *out)) return err;
  }
  if (Error err = flag(o, "private", p.Private)) return err;
  auto repo = object("repository");
  if (!repo) return repo.error();
  if (*repo != nullptr) {
    if (Error err = str(**repo, "type", p.RepositoryType)) return err;
    if (Error err = str(**repo, "url", p.RepositoryURL)) return err;
  }
  auto bugs = object("bugs");
  if (!bugs) return bugs.error();
  if (*bugs != nullptr) {
    if (Error err = str(**bugs, "url", p.BugsURL)) return err;
  }
  auto ferrow = object("ferrow");
  if (!ferrow) return ferrow.error();
  if (*ferrow != nullptr) {
    const json& f = **ferrow;
    if (auto it = f.find("handlesType"); it != f.end() && !it->is_null()) {
      if (!it->is_array()) return errors::New("json: cannot unmarshal into field handlesType of type []string");
      for (const json& t : *it) {
        if (!t.is_string()) return errors::New("json: cannot unmarshal into field handlesType of type string");
        p.Ferrow.HandlesType.push_back(t.get<std::string>());
      }
    }
    if (Error err = str(f, "pluginType", p.Ferrow.PluginType)) return err;
    if (Error err = flag(f, "redirectReferrer", p.Ferrow.RedirectReferrer)) return err;
  }
  return nullptr;
}

// The process's registry and its folders.
struct Plugins {
  // Guards LoadedPlugins and the registry file. The folders below are set before the object is
  // shared and only read after that, so they need no lock.
  std::mutex mu;
  // The key is "author/repo", as AddPlugin builds it and removePlugin expects it.
  std::map<std::string, PackageJSON> LoadedPlugins;
  std::string webgui, plugins, config;
  std::string file() const { return path::Join({config, "availablePlugins.json"}); }

  // Under mu.
  void writeToFile() {
    // Rewrites the whole file from LoadedPlugins. A failure is logged and not returned, so the
    // plugins in memory stay in use even when they could not be saved.
    json loaded = json::object();
    for (const auto& [name, p] : LoadedPlugins) loaded[name] = ToJSON(p);
    const std::string text = json{{"loadedPlugins", loaded}}.dump(1);
    auto out = lib::file::OpenFile(file(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) {
      Logf(nullptr, "%s", out.error());
      return;
    }
    Error err = (*out)->WriteString(text).err;
    // A failed close can be the first sign of lost data, so it is kept, but it does not hide an
    // earlier write error.
    if (Error cerr = (*out)->Close(); cerr && !err) err = cerr;
    if (err) Logf(nullptr, "%s", err);
  }

  // Under mu.
  Error readFromFile() {
    // The folder has to exist before the read, because a missing file is created in it just below.
    if (Error err = CreatePathIfNotExist(config)) return err;
    auto text = platform::ReadFile(file());
    if (!text) {
      // On first use there is no file yet; it is written from what memory holds, and that is a
      // success.
      if (text.error() == ENOENT) {
        writeToFile();
        return nullptr;
      }
      return errors::New("open %s: %s", file(), std::strerror(text.error()));
    }
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // tested next. A damaged file is logged and counts as success, with the plugins in memory
    // unchanged.
    json o = json::parse(*text, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
      Logf(nullptr, "%s", "invalid character in the plugin registry file");
      return nullptr;
    }
    auto loaded = o.find("loadedPlugins");
    if (loaded == o.end() || loaded->is_null()) return nullptr;
    if (!loaded->is_object()) {
      Logf(nullptr, "%s", "json: cannot unmarshal loadedPlugins");
      return nullptr;
    }
    // Read into a map of its own first, so that one bad entry leaves LoadedPlugins as it was
    // instead of half updated.
    std::map<std::string, PackageJSON> read;
    for (const auto& [name, value] : loaded->items()) {
      PackageJSON p;
      if (Error err = FromJSON(value, p)) {
        Logf(nullptr, "%s", err);
        return nullptr;
      }
      read[name] = std::move(p);
    }
    // Merges rather than replaces: an entry of the file wins over the one in memory, and a plugin
    // that only memory has stays loaded.
    for (auto& [name, p] : read) LoadedPlugins[name] = std::move(p);
    return nullptr;
  }
};

struct SetUp {
  std::mutex mu;
  std::shared_ptr<Plugins> loaded;
};

SetUp& GetSetUp() {
  // Allocated and never freed, so it remains usable by code that still runs while the program's
  // static objects are destroyed.
  static SetUp* s = new SetUp();
  return *s;
}

Result<std::shared_ptr<Plugins>> initPluginsOrError() {
  // Tested on every call and not just at set-up, so the plugin calls depend on the option as it is
  // now. Every call goes through this function first.
  if (!rc::GetOpt().WebUI) return Unexpected(errors::New("WebUI needs to be enabled for plugins to work"));
  SetUp& s = GetSetUp();
  // Held during the whole set-up, so that concurrent first calls build one registry. The order is
  // this mutex, then the registry's own; taking them the other way round elsewhere could deadlock.
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    auto p = std::make_shared<Plugins>();
    p->webgui = path::Join({config::GetCacheDir(), "webgui"});
    p->plugins = path::Join({p->webgui, "plugins"});
    p->config = path::Join({p->plugins, "config"});
    // No other thread can see p yet; the lock keeps the rule that readFromFile runs under mu.
    std::lock_guard plock(p->mu);
    // The set-up goes on after a read error, with no plugins loaded, so later calls do not fail
    // because of it here.
    if (Error err = p->readFromFile()) Errorf(nullptr, "error reading available plugins: %v", err);
    s.loaded = p;
  }
  return s.loaded;
}

// Passes through JSON text to get from the JSON library's type to the Value that calls return;
// text that does not decode gives a default Value.
Value ToValue(const PackageJSON& p) {
  auto v = detail::DecodeJSON(ToJSON(p).dump());
  return v ? *v : Value();
}

Error removePlugin(Plugins& p, const std::string& name) {
  std::lock_guard lock(p.mu);
  // Brings in entries that are in the file but not yet in memory, so they can be removed too, and
  // so that writing the file back does not lose them.
  if (Error err = p.readFromFile()) return err;
  if (!p.LoadedPlugins.contains(name)) return errors::New("plugin %s not loaded", name);
  // Only the registry entry goes; the plugin's downloaded files are not touched here.
  p.LoadedPlugins.erase(name);
  p.writeToFile();
  return nullptr;
}

Result<Params> ListTestPlugins(const Context&, const Params&) {
  auto p = initPluginsOrError();
  if (!p) return Unexpected(p.error());
  return Params{{"loadedTestPlugins", Params()}};
}

Result<Params> RemovePlugin(const Context&, const Params& in) {
  auto p = initPluginsOrError();
  if (!p) return Unexpected(p.error());
  auto name = in.GetString("name");
  if (!name) return Unexpected(name.error());
  if (Error err = removePlugin(**p, *name)) return Unexpected(err);
  return Params();
}

// Downloads package.json from the branch, looks up the release, downloads and verifies its
// archive, unpacks it and only then registers the plugin. An error on the way therefore leaves
// LoadedPlugins as it was, though files already downloaded may remain in the plugin's folder.
Result<Params> AddPlugin(const Context& ctx, const Params& in) {
  auto p = initPluginsOrError();
  if (!p) return Unexpected(p.error());
  auto url = in.GetString("url");
  if (!url) return Unexpected(url.error());
  auto arb = getAuthorRepoBranchGitHub(*url);
  if (!arb) return Unexpected(arb.error());
  // The parameter wins over a branch named in the URL; an empty one counts as not given.
  if (auto branch = in.GetString("branch"); branch && !branch->empty()) arb->branch = *branch;
  std::string version = "latest";
  if (auto v = in.GetString("version"); v && !v->empty()) version = *v;

  Plugins& plugins = **p;
  // For "github.com/ferrow/video-plugin" this is "ferrow/video-plugin" below the plugins folder.
  const std::string folder = path::Join({plugins.plugins, arb->author, arb->repo});
  // The names are checked, and the folder must lie inside the plugins
  // folder, before anything is made or removed.
  if (!path::Clean(folder).starts_with(path::Clean(plugins.plugins) + "/")) {
    return Unexpected(errors::New("invalid github url: %s", *url));
  }
  if (Error err = CreatePathIfNotExist(plugins.plugins)) return Unexpected(err);
  if (Error err = CreatePathIfNotExist(folder)) return Unexpected(err);
  const std::string name = arb->author + "/" + arb->repo;
  const Settings& settings = GetSettings();
  const std::string packagePath = path::Join({folder, "package.json"});
  // For author "ferrow", repository "video-plugin" and branch "master" the address ends in
  // "ferrow/video-plugin/master/package.json".
  if (Error err = DownloadFile(ctx, packagePath,
                               settings.RawURL + arb->author + "/" + arb->repo + "/" + arb->branch + "/package.json")) {
    return Unexpected(err);
  }
  auto release = GetLatestReleaseURL(ctx, settings.APIURL + "repos/" + arb->author + "/" + arb->repo + "/releases/" + version);
  if (!release) return Unexpected(release.error());
  // The tag comes from the server's answer and becomes a file name in the next step, so it is
  // checked before the path is built: "v1.2.0" gives "v1.2.0.zip", while a tag with "/" could name
  // another folder.
  if (!ValidTag(release->Tag)) {
    return Unexpected(errors::New("release tag %q refused: only letters, digits and ._+- are allowed", release->Tag));
  }
  const std::string archive = path::Join({folder, release->Tag + ".zip"});
  if (Error err = DownloadFile(ctx, archive, release->URL)) return Unexpected(err);
  // Must stay ahead of the steps on the app folder: an archive that does not verify is never
  // unpacked, and the app installed before is still in place.
  if (Error err = VerifyArchive(ctx, archive, *release)) return Unexpected(err);
  const std::string app = path::Join({folder, "app"});
  if (Error err = CreatePathIfNotExist(app)) return Unexpected(err);
  std::error_code ec;
  // Removes the whole folder, so that files which the new release no longer has do not stay beside
  // the new ones.
  std::filesystem::remove_all(app, ec);
  if (ec) Logf(nullptr, "No previous downloads to remove");
  Logf(nullptr, "Unzipping plugin binary");
  if (Error err = Unzip(archive, app)) return Unexpected(err);

  // This is the file fetched from the branch above, not one out of the archive.
  auto text = platform::ReadFile(packagePath);
  if (!text) return Unexpected(errors::New("open %s: %s", packagePath, std::strerror(text.error())));
  json o = json::parse(*text, nullptr, false);
  PackageJSON pkg;
  if (o.is_discarded()) return Unexpected(errors::New("invalid JSON in %s", packagePath));
  if (Error err = FromJSON(o, pkg)) return Unexpected(err);
  // Taken only now, so that slow downloads do not block the calls that list or look up plugins.
  std::lock_guard lock(plugins.mu);
  // Adding a plugin again replaces its entry, which is how it is updated.
  plugins.LoadedPlugins[name] = std::move(pkg);
  plugins.writeToFile();
  return Params();
}

Result<Params> ListPlugins(const Context&, const Params&) {
  auto p = initPluginsOrError();
  if (!p) return Unexpected(p.error());
  std::lock_guard lock((*p)->mu);
  // Reads the file again, so entries that were written there since the set-up are listed as well.
  if (Error err = (*p)->readFromFile()) return Unexpected(err);
  Params loaded;
  for (const auto& [name, pkg] : (*p)->LoadedPlugins) loaded[name] = ToValue(pkg);
  return Params{{"loadedPlugins", std::move(loaded)}, {"loadedTestPlugins", Params()}};
}

Result<Params> GetPluginsForType(const Context&, const Params& in) {
  auto p = initPluginsOrError();
  if (!p) return Unexpected(p.error());
  // Both parameters are optional; a missing one counts as empty.
  const std::string type = in.GetString("type").value_or("");
  const std::string pluginType = in.GetString("pluginType").value_or("");
  std::lock_guard lock((*p)->mu);
  Params loaded;
  for (const auto& [name, pkg] : (*p)->LoadedPlugins) {
    bool match = false;
    if (pluginType.empty() || pluginType == "FileHandler") {
      match = std::ranges::find(pkg.Ferrow.HandlesType, type) != pkg.Ferrow.HandlesType.end();
    } else {
      match = pkg.Ferrow.PluginType == pluginType;
    }
    if (match) loaded[name] = ToValue(pkg);
  }
  return Params{{"loadedPlugins", std::move(loaded)}, {"loadedTestPlugins", Params()}};
}

}  // namespace

std::optional<PluginPath> MatchPluginPath(std::string_view p) {
  PluginPath out;
  if (!RE2::FullMatch(p, PluginPathRe(), &out.author, &out.repo, &out.rest)) return std::nullopt;
  // The pattern alone would let through an empty author or "..", as in "plugins/../x"; these names
  // are used as folders and registry keys.
  if (!SafeName(out.author) || !SafeName(out.repo)) return std::nullopt;
  return out;
}

Result<AuthorRepoBranch> getAuthorRepoBranchGitHub(std::string_view url) {
  std::string rest(url);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (std::size_t at = rest.find(scheme); at != std::string::npos) rest.erase(at, scheme.size());
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    // Empty parts are kept, so a trailing "/" after the repository makes a fourth, empty part,
    // which is still accepted.
    parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Host, author and repository are required. A branch that itself contains "/" makes more than
  // five parts and is refused; AddPlugin can take such a branch by its "branch" parameter.
  if (parts.size() < 3 || parts.size() > 5 || parts[0] != GetSettings().Host || !SafeName(parts[1]) ||
      !SafeName(parts[2])) {
    return Unexpected(errors::New("invalid github url: %s", url));
  }
  // "master" stands unless the fourth part is "tree" and a fifth follows.
  AuthorRepoBranch out{parts[1], parts[2], "master"};
  if (parts.size() == 5 && parts[3] == "tree") out.branch = parts[4];
  return out;
}

// Sends a request made by a plugin's page to that plugin's own folder: "static/app.js", asked for
// from a page of ferrow/video-plugin, is redirected to
// "/plugins/ferrow/video-plugin/static/app.js". p comes without a leading "/". False means that
// nothing was written to w, so the caller still has to answer.
bool ServePluginWithReferrerOK(lib::http::ResponseWriter& w, lib::http::Request& r, std::string_view p) {
  auto plugins = initPluginsOrError();
  if (!plugins) return false;
  const std::string referer = r.Header("Referer").value_or("");
  std::string scheme, host, port, page, query;
  // A missing Referer header is an empty text here, which does not match, so such a request is
  // left to the caller.
  if (!RE2::FullMatch(referer, ReferrerRe(), &scheme, &host, &port, &page, &query)) return false;
  auto plugin = MatchPluginPath(page);
  if (!plugin) return false;
  {
    // The block ends the lock before the reply is written, so a slow client cannot hold up the
    // plugin calls. Only a loaded plugin whose package.json sets redirectReferrer gets the
    // redirect.
    std::lock_guard lock((*plugins)->mu);
    auto it = (*plugins)->LoadedPlugins.find(plugin->author + "/" + plugin->repo);
    if (it == (*plugins)->LoadedPlugins.end() || !it->second.Ferrow.RedirectReferrer) return false;
  }
  w.SetHeader("Location", "/plugins/" + plugin->author + "/" + plugin->repo + "/" + std::string(p));
  lib::http::server::Reply(w, 301, "Moved Permanently");
  return true;
}

bool ServePluginOK(lib::http::ResponseWriter&, lib::http::Request&, const PluginPath&) { return false; }

void ResetPluginsForTest() {
  SetUp& s = GetSetUp();
  std::lock_guard lock(s.mu);
  // The next plugin call builds the registry anew from the file and the cache folder of that
  // moment. Whoever still holds the old registry keeps it alive by the shared pointer.
  s.loaded.reset();
}

// Adds the calls whether or not the web GUI is enabled; each of them checks that when it runs and
// fails if it is off. All of them require authentication.
void RegisterPluginCalls() {
  Add({.Path = "pluginsctl/listTestPlugins", .Fn = ListTestPlugins, .Title = "Show currently loaded test plugins",
       .AuthRequired = true, .Help = R"(Allows listing of test plugins with the ferrow.test marked in the package.json of the plugin.

This takes no parameters and returns:

- loadedTestPlugins: list of currently available test plugins.

E.g.

    ferrow rc pluginsctl/listTestPlugins)"});
  Add({.Path = "pluginsctl/removeTestPlugin", .Fn = RemovePlugin, .Title = "Remove  a test plugin",
       .AuthRequired = true, .Help = R"(This allows you to remove a plugin using it's name.

This takes the following parameters:

- name - name of the plugin in the format author/plugin_name.

E.g.

    ferrow rc pluginsctl/removeTestPlugin name=ferrow/ferrow-webui-react)"});
  Add({.Path = "pluginsctl/addPlugin", .Fn = AddPlugin, .Title = "Add a plugin using url", .AuthRequired = true,
       .Help = R"(Used for adding a plugin to the webgui.

This takes the following parameters:

- url - http url of the github repo where the plugin is hosted (http://github.com/ferrow/ferrow-webui-react).
- branch - optional, the branch to read package.json from.
- version - optional, the release to fetch, "latest" when not given.

Every release archive is installed only when its signature verifies with
the key this build was made with.

Example:

   ferrow rc pluginsctl/addPlugin url=http://github.com/ferrow/ferrow-webui-react)"});
  Add({.Path = "pluginsctl/listPlugins", .Fn = ListPlugins, .Title = "Get the list of currently loaded plugins",
       .AuthRequired = true, .Help = R"(This allows you to get the currently enabled plugins and their details.

This takes no parameters and returns:

- loadedPlugins - list of current production plugins.
- loadedTestPlugins - list of temporarily loaded development plugins, usually running on a different server.

E.g.

   ferrow rc pluginsctl/listPlugins)"});
  Add({.Path = "pluginsctl/removePlugin", .Fn = RemovePlugin, .Title = "Remove a loaded plugin", .AuthRequired = true,
       .Help = R"(This allows you to remove a plugin using it's name.

This takes parameters:

- name - name of the plugin in the format author/plugin_name.

E.g.

   ferrow rc pluginsctl/removePlugin name=ferrow/video-plugin)"});
  Add({.Path = "pluginsctl/getPluginsForType", .Fn = GetPluginsForType, .Title = "Get plugins with type criteria",
       .AuthRequired = true, .Help = R"(This shows all possible plugins by a mime type.

This takes the following parameters:

- type - supported mime type by a loaded plugin e.g. (video/mp4, audio/mp3).
- pluginType - filter plugins based on their type e.g. (DASHBOARD, FILE_HANDLER, TERMINAL).

Returns:

- loadedPlugins - list of current production plugins.
- loadedTestPlugins - list of temporarily loaded development plugins, usually running on a different server.

Example:

   ferrow rc pluginsctl/getPluginsForType type=video/mp4)"});
}

}  // namespace ferrow::fs::rc::webgui
