/*
 * Turns a call's parameter into a remote in two steps: the value is first brought to one remote
 * text, whichever form it came in, and that text is then looked up in the remote cache. Because
 * objects become text too, both forms share the cache, the error path and the file handling.
 * Parameter errors come back before the cache is asked for anything.
 */
#include "fs/rc/cache.h"

#include "fs/cache/cache.h"
#include "fs/config/configmap/configmap.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fspath/path.h"

namespace ferrow::fs::rc {

namespace {

// RemoteText gives the remote text of the key's value.
Result<std::string> RemoteText(const Params& in, std::string_view key) {
  auto v = in.Get(key);
  if (!v) return Unexpected(v.error());
  if (const std::string* s = v->AsString()) return *s;
  config::configmap::Simple def;
  if (Error err = in.GetStruct(key, def)) return Unexpected(err);
  // Taking a key also erases it, so what is left in def afterwards is only the backend's options
  // and can be appended whole.
  auto take = [&def](std::string_view k) {
    std::string out = def.Get(k).value_or("");
    def.Erase(k);
    return out;
  };
  std::string type = take("type");
  std::string name = take("_name");
  std::string root = take("_root");
  // The name and the type stand before the colon of the remote text: they
  // must be names, or they could smuggle in parameters or a path.
  for (const auto& [what, text] : {std::pair{"_name", &name}, std::pair{"type", &type}}) {
    if (text->empty()) continue;
    if (Error err = fspath::CheckConfigName(*text)) {
      return Unexpected(NewErrParamInvalid(errors::New("key %q: invalid %q %q: %w", key, what, *text, err)));
    }
  }
  std::string remote;
  // A configured name wins over a type: when both are given, the type is checked above and then
  // dropped.
  if (!name.empty()) {
    remote = name;
  } else if (!type.empty()) {
    remote = ":" + type;
  } else {
    return Unexpected(errors::New("couldn't find \"type\" or \"_name\" in JSON config definition"));
  }
  if (!def.empty()) remote += "," + def.String();
  return remote + ":" + root;
}

}  // namespace

Result<FsPtr> GetFsNamed(const Context& ctx, const Params& in, std::string_view key) {
  auto text = RemoteText(in, key);
  if (!text) return Unexpected(text.error());
  auto [f, err] = cache::Get(ctx, *text);
  if (err) return Unexpected(err);
  return f;
}

Result<FsPtr> GetFs(const Context& ctx, const Params& in) { return GetFsNamed(ctx, in, "fs"); }

Result<std::pair<Context, FsPtr>> GetFsNamedFileOK(const Context& ctx, const Params& in, std::string_view key) {
  auto text = RemoteText(in, key);
  if (!text) return Unexpected(text.error());
  auto [f, err] = cache::Get(ctx, *text);
  if (!err) return std::pair{ctx, f};
  // This one error comes with a usable f, so it is not a failure here; any other ends the call.
  if (!Is(err, ErrorPathIsFile)) return Unexpected(err);
  auto split = fspath::Split(*text);
  if (!split) return Unexpected(split.error());
  // The file rule goes into the filter held by file_ctx, so the caller must go on with the
  // returned context, not with its own.
  auto [file_ctx, fi] = filter::AddConfig(ctx);
  if (!fi->InActive()) {
    return Unexpected(errors::New("can't limit to single files when using filters: %q", split->leaf));
  }
  if (Error add = fi->AddFile(split->leaf)) return Unexpected(add);
  return std::pair{file_ctx, f};
}

Result<std::pair<FsPtr, std::string>> GetFsAndRemoteNamed(const Context& ctx, const Params& in,
                                                          std::string_view fs_key, std::string_view remote_key) {
  auto remote = in.GetString(remote_key);
  if (!remote) return Unexpected(remote.error());
  auto f = GetFsNamed(ctx, in, fs_key);
  if (!f) return Unexpected(f.error());
  return std::pair{*f, *remote};
}

Result<std::pair<FsPtr, std::string>> GetFsAndRemote(const Context& ctx, const Params& in) {
  return GetFsAndRemoteNamed(ctx, in, "fs", "remote");
}

}  // namespace ferrow::fs::rc
