/*
 * Applies a Filter to objects and listings, and puts the filter options in the global registry. An
 * object is asked for its time or metadata when the rules need them, then Include decides. The
 * listing function walks no directories: it sends the names from Files() through a bounded channel
 * to checker tasks, which look each one up and hand what they find to the callback.
 */
#include "fs/filter/fs_filter.h"

#include "base/sync/channel.h"
#include "base/sync/errgroup.h"
#include "fs/config_info.h"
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
  // The metadata pointer is null in three cases: no metadata rules, an object that is not a
  // Metadataer, or a failed read.
  return f.Include(o.Remote(), o.Size(), mod_time, meta ? &*meta : nullptr);
}

Filter::FileExistsFn ExistsIn(std::shared_ptr<Fs> remote) {
  return [remote = std::move(remote)](const Context& ctx, const std::string& path) {
    return FileExists(ctx, *remote, path);
  };
}

bool ListContainsExcludeFile(const Filter& f, const DirEntries& entries) {
  for (const auto& e : entries) {
    // The cast gives null for a directory, so a directory with the marker's name does not count.
    if (std::dynamic_pointer_cast<Object>(e) && f.IsExcludeFile(e->Remote())) return true;
  }
  return false;
}

ListRFn MakeListR(std::shared_ptr<const Filter> f, NewObjectFn new_object) {
  return [f = std::move(f), new_object = std::move(new_object)](const Context& ctx, std::string_view,
                                                                const ListRCallback& callback) -> Error {
    const FilesMap* files = f->Files();
    if (files == nullptr) return errors::New("--files-from not set so can't use Filter.ListR");
    // At least one checker, or nothing would drain the channel and Send would block.
    const int checkers = std::max(1, fs::GetConfig(ctx)->Checkers);
    sync::ErrGroup g(ctx);
    sync::Channel<std::string> paths(static_cast<std::size_t>(checkers));
    for (int i = 0; i < checkers; ++i) {
      g.Go([&]() -> Error {
        while (auto path = paths.Recv(g.Ctx())) {
          auto o = new_object(g.Ctx(), *path);
          if (!o) {
            if (Is(o.error(), ErrorObjectMissing)) continue;
            return o.error();
          }
          // Several tasks may call this at once, one entry per call and in no fixed order, so
          // callback must allow for concurrent calls.
          if (Error err = callback(DirEntries({*o}))) return err;
        }
        return {};
      });
    }
    for (const auto& path : *files) {
      if (paths.Send(g.Ctx(), path)) break;  // the group ended early
    }
    // Closing ends the checkers' receive loops; without it Wait would hang on them.
    paths.Close();
    return g.Wait();
  };
}

void RegisterFilterOptions() {
  fs::OptionsInfo info;
  info.Name = "filter";
  info.Options = std::make_shared<fs::Options>(filter::OptionsInfo());
  info.Items = [] { return fs::ItemsOfCopy(GetOpt()); };
  info.Fill = [](const config::configmap::Getter& g) {
    // Set fills a copy, so a value that fails to parse leaves the live options unchanged.
    Options opt = GetOpt();
    if (Error err = config::configstruct::Set(g, opt)) return err;
    SetOpt(std::move(opt));
    return Error();
  };
  info.Reload = [](const Context& ctx) { return Reload(ctx); };
  RegisterGlobalOptions(std::move(info));
}

}  // namespace ferrow::fs::filter
