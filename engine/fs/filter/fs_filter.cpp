#include "fs/filter/fs_filter.h"

#include "fs/features.h"
#include "fs/fs.h"
#include "fs/filter/options.h"
#include "fs/log.h"
#include "fs/registry.h"

namespace ferrow::fs::filter {

bool IncludeObject(const Filter& f, const Context& ctx, const ObjectInfo& o) {
  time::Time mod_time;
  if (f.NeedsModTime()) mod_time = o.ModTime(ctx);
  std::optional<fs::Metadata> meta;
  if (f.NeedsMetadata()) {
    if (const auto* m = dynamic_cast<const Metadataer*>(&o)) {
      auto got = m->Metadata(ctx);
      if (got) {
        meta = std::move(*got);
      } else {
        Errorf(&o, "Failed to read metadata: %v", got.error());
      }
    }
  }
  return f.Include(o.Remote(), o.Size(), mod_time, meta ? &*meta : nullptr);
}

Filter::FileExistsFn ExistsIn(std::shared_ptr<Fs> remote) {
  return [remote = std::move(remote)](const Context& ctx, const std::string& path) {
    return FileExists(ctx, *remote, path);
  };
}

bool ListContainsExcludeFile(const Filter& f, const DirEntries& entries) {
  for (const auto& e : entries) {
    if (std::dynamic_pointer_cast<Object>(e) && f.IsExcludeFile(e->Remote())) return true;
  }
  return false;
}

void RegisterFilterOptions() {
  fs::OptionsInfo info;
  info.Name = "filter";
  info.Options = std::make_shared<fs::Options>(filter::OptionsInfo());
  info.Items = [] {
    // Items of a copy: what the table check needs (names, fields, types).
    static Options copy;
    copy = GetOpt();
    return config::configstruct::Items(copy);
  };
  info.Fill = [](const config::configmap::Getter& g) {
    Options opt = GetOpt();
    if (Error err = config::configstruct::Set(g, opt)) return err;
    SetOpt(std::move(opt));
    return Error();
  };
  info.Reload = [](const Context& ctx) { return Reload(ctx); };
  RegisterGlobalOptions(std::move(info));
}

}  // namespace ferrow::fs::filter
