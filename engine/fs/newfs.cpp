#include "fs/newfs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "base/encoding/base64.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/configmap.h"
#include "fs/features.h"
#include "fs/fs.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/main_options.h"
#include "fs/redact.h"
#include "fs/registry.h"

namespace ferrow::fs {

namespace {

using config::configmap::Map;
using config::configmap::Simple;

// Name suffix -> the settings text it stands for. Entries stay for the life
// of the process so that ConfigStringFull can always expand a name.
struct SuffixTable {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> suffixes;
};
SuffixTable& Suffixes() {
  static SuffixTable table;
  return table;
}

constexpr std::string_view kOverridePrefix = "override.";
constexpr std::string_view kGlobalPrefix = "global.";

// Whether a remote's setting key is the "global." or "override." form of
// an unsafe global option. A remote's settings may come from a
// remote-control call (config/create, config/update) by way of the config
// file, so no remote sets these.
bool UnsafeRemoteSetting(std::string_view key) {
  for (std::string_view prefix : {kGlobalPrefix, kOverridePrefix}) {
    if (key.starts_with(prefix)) return IsUnsafeGlobalOption(key.substr(prefix.size()));
  }
  return false;
}

// Unsafe global options may not come from a connection string, which is
// often taken from a less trusted place (a remote-control call, a script
// argument) than the environment or the configuration file.
Error CheckConnectionStringKeys(const Simple& params) {
  for (const auto& [key, value] : params.Values()) {
    if (UnsafeRemoteSetting(key)) {
      return errors::New("can't set %q in a connection string: set it in the environment or the config file", key);
    }
  }
  return nullptr;
}

// The suffix of an overridden remote: "{", the first five or more
// characters of the settings' digest, "}", the shortest one that no other
// settings text holds.
Result<std::string> SuffixFor(std::string_view name, const std::string& settings) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(settings.data(), settings.size(), sum, &len, EVP_md5(), nullptr) != 1) {
    return Unexpected(errors::New("failed to hash the overridden config of %q", name));
  }
  const std::string digest =
      base64::Encode(base64::RawURLEncoding, std::string_view(reinterpret_cast<const char*>(sum), len));

  SuffixTable& table = Suffixes();
  std::lock_guard lock(table.mu);
  for (std::size_t n = 5; n <= digest.size(); n++) {
    std::string suffix = "{" + digest.substr(0, n) + "}";
    auto it = table.suffixes.find(suffix);
    if (it == table.suffixes.end() || it->second == settings) {
      Debugf(std::string(name), "detected overridden config - adding %q suffix to name", suffix);
      table.suffixes.insert_or_assign(suffix, settings);
      return suffix;
    }
  }
  // Every candidate belongs to a different text with the same digest.
  return Unexpected(errors::New("can't find a unique name suffix for the overridden config of %q", name));
}

std::string JoinKeys(const Simple& s) {
  std::string out;
  for (const auto& [key, value] : s.Values()) {
    if (!out.empty()) out += ",";
    out += key;
  }
  return out;
}

// The context for the constructor: the "override." and "global." settings
// of the remote applied to the global options.
Result<Context> ApplyGlobalOptions(const Context& ctx, std::string_view name, const Map& m) {
  Simple overrides;
  Simple globals;
  for (const Option& o : *ConfigOptionsInfo().Options) {
    // Whatever the source of the remote's settings (the config file, the
    // environment, a remote-control call that wrote the file), they never
    // set what runs programs, weakens TLS or lifts the login.
    for (std::string_view prefix : {kGlobalPrefix, kOverridePrefix}) {
      const std::string key = std::string(prefix) + o.Name;
      if (UnsafeRemoteSetting(key) && m.Get(key)) {
        return Unexpected(errors::New(
            "can't set %q in the settings of remote %q: set the global option in the environment or on the command line",
            key, name));
      }
    }
    if (auto v = m.Get(std::string(kGlobalPrefix) + o.Name)) {
      overrides.Set(o.Name, *v);
      globals.Set(o.Name, *v);
    }
    if (auto v = m.Get(std::string(kOverridePrefix) + o.Name)) overrides.Set(o.Name, *v);
  }
  if (overrides.empty() && globals.empty()) return ctx;

  auto [out, ci] = AddConfig(ctx);
  if (Error err = config::configstruct::Set(overrides, *ci)) {
    return Unexpected(errors::New("failed to set override config variables %q: %w", JoinKeys(overrides), err));
  }
  Debugf(std::string(name), "Set overridden config %q for backend startup", JoinKeys(overrides));
  if (!globals.empty()) {
    Error err = UpdateConfig([&](ConfigInfo& global) { return config::configstruct::Set(globals, global); });
    if (err) return Unexpected(errors::New("failed to set global config variables %q: %w", JoinKeys(globals), err));
    Debugf(std::string(name), "Set global config %q at backend startup", JoinKeys(globals));
  }
  return out;
}

std::string configString(const Info& f, bool full) {
  std::string name = f.Name();
  if (full && name.ends_with('}')) {
    if (auto open = name.find('{'); open != std::string::npos) {
      const std::string suffix = name.substr(open);
      SuffixTable& table = Suffixes();
      std::unique_lock lock(table.mu);
      if (auto it = table.suffixes.find(suffix); it != table.suffixes.end()) {
        name = name.substr(0, open) + "," + it->second;
      } else {
        lock.unlock();
        Errorf(&f, "Failed to find config for suffix %q", suffix);
      }
    }
  }
  const std::string root = f.Root();
  if (name == "local" && f.Features() != nullptr && f.Features()->IsLocal) return root;
  return name + ":" + root;
}

}  // namespace

Result<ParsedFs> ParseRemote(std::string_view path) {
  auto parsed = fspath::Parse(path);
  if (!parsed) return Unexpected(parsed.error());
  ParsedFs out;
  if (parsed->Parameters) out.params = *parsed->Parameters;
  std::string backend;
  if (parsed->Name.empty()) {
    out.name = "local";
    backend = "local";
  } else if (parsed->Name.starts_with(':')) {
    out.name = parsed->Name;
    backend = parsed->Name.substr(1);
  } else {
    out.name = parsed->Name;
    Map m = ConfigMap("", nullptr, out.name, &out.params);
    auto type = m.Get("type");
    if (!type) return Unexpected(errors::New("%w (%q)", ErrorRemoteSectionMissing, out.name));
    backend = *type;
  }
  auto info = Find(backend);
  if (!info) return Unexpected(info.error());
  out.info = *info;
  out.root = std::move(parsed->Path);
  return out;
}

Result<ConfiguredFs> ConfigFs(std::string_view path) {
  auto parsed = ParseRemote(path);
  if (!parsed) return Unexpected(parsed.error());
  ConfiguredFs out{parsed->info, std::move(parsed->name), std::move(parsed->root), std::move(parsed->params), {}};
  out.config = ConfigMap(out.info->Prefix, out.info->Options, out.name, &out.params);
  return out;
}

NewFsResult NewFs(const Context& ctx, std::string_view path) {
  Debugf(nullptr, "Creating backend with remote %q", MaskConnectionString(path));
  if (FileHasSectionHook(path)) {
    Logf(nullptr, "%q refers to a local folder, use %q to refer to your remote or %q to hide this warning", path,
            std::string(path) + ":", "./" + std::string(path));
  }
  auto cfg = ConfigFs(path);
  if (!cfg) return {nullptr, cfg.error()};
  if (Error err = CheckConnectionStringKeys(cfg->params)) return {nullptr, err};

  std::string name = cfg->name;
  if (Simple overridden = cfg->info->Options->Overridden(cfg->config); !overridden.empty()) {
    auto suffix = SuffixFor(name, overridden.String());
    if (!suffix) return {nullptr, suffix.error()};
    name += *suffix;
  }

  auto fctx = ApplyGlobalOptions(ctx, name, cfg->config);
  if (!fctx) return {nullptr, fctx.error()};
  if (!cfg->info->NewFs) return {nullptr, errors::New("backend %q can't make remotes", cfg->info->Name)};
  auto made = cfg->info->NewFs(*fctx, name, cfg->root, cfg->config);
  if (!made) {
    if (const auto* file = As<PathIsFileError>(made.error())) return {file->Parent(), ErrorPathIsFile};
    return {nullptr, made.error()};
  }
  return {*made, nullptr};
}

std::string BaseName(std::string_view name) {
  if (!name.ends_with('}')) return std::string(name);
  return std::string(name.substr(0, name.find('{')));
}

std::string ConfigString(const Info& f) { return configString(f, false); }
std::string ConfigStringFull(const Info& f) { return configString(f, true); }

}  // namespace ferrow::fs
