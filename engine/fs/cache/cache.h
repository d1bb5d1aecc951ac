// The process-wide cache of remotes: every command, overlay and
// remote-control call turns a "remote:path" text into a remote here, so
// that one run shares one instance of each remote.
//
//   auto [f, err] = fs::cache::Get(ctx, "drive:photos");
//   if (err && !Is(err, fs::ErrorPathIsFile)) return err;
//
// Remotes are kept under their canonical text (fs::ConfigString) and the
// text a caller gave is mapped onto it. An idle remote expires after the
// fs_cache_expire_duration option; expired, cleared or replaced remotes are
// shut down. A remote that another object depends on is pinned:
//
//   class Overlay {
//     fs::cache::Pinned pin_ = fs::cache::PinUntilFinalized(wrapped);  // unpinned with the overlay
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "fs/newfs.h"
#include "fs/types.h"

namespace ferrow::fs::cache {

using Remote = NewFsResult;  // the remote, and ErrorPathIsFile when the text named a file
using CreateFunc = std::function<Remote(const Context& ctx, std::string_view remote)>;

// Get gives the remote of the text, made with fs::NewFs on a miss. The remote
// is made with a context of its own that carries only the caller's options
// and filter, since it outlives the call. A remote asked for by a
// remote-control job stays pinned until the job finishes.
Remote Get(const Context& ctx, std::string_view remote);
// GetFn is Get with a create operation of the caller's.
Remote GetFn(const Context& ctx, std::string_view remote, const CreateFunc& create);
// GetArr gets each text in order; the first error (ErrorPathIsFile too)
// stops and is returned with the remotes got so far.
std::pair<std::vector<FsPtr>, Error> GetArr(const Context& ctx, const std::vector<std::string>& remotes);

// Put stores a remote made elsewhere under its canonical text and maps
// remote onto it.
void Put(std::string_view remote, const FsPtr& f);
void PutErr(std::string_view remote, const FsPtr& f, Error err);

// Pin and Unpin keep a cached remote from expiring, counted; a remote that
// is no longer cached is ignored.
void Pin(const FsPtr& f);
void Unpin(const FsPtr& f);

// A pin held for as long as the handle lives.
class Pinned {
 public:
  Pinned() = default;
  explicit Pinned(std::string key) : key_(std::move(key)) {}
  Pinned(Pinned&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)) {}
  Pinned& operator=(Pinned&& o) noexcept;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { Release(); }
  // Release unpins now; later calls do nothing.
  void Release();

 private:
  std::optional<std::string> key_;
};
// PinUntilFinalized pins f until the returned handle is destroyed; the
// object that depends on f keeps the handle as a member.
[[nodiscard]] Pinned PinUntilFinalized(const FsPtr& f);

// Canonicalize gives the canonical text a user-supplied text was mapped
// to, or the text itself.
std::string Canonicalize(std::string_view remote);
// ClearConfig removes (and shuts down) every remote of the configured
// remote name, with its mappings, and gives their number.
int ClearConfig(std::string_view name);
// Clear shuts every cached remote down and forgets every mapping.
void Clear();
int Entries();
void ClearMappings();
int ClearMappingsPrefix(std::string_view prefix);

// Hooks filled by the remote-control jobs. The job-id hook gives the job
// a context belongs to; the job-finish hook registers an operation to run
// when that job finishes. Defaults: no job, and "job not found".
extern std::function<std::optional<int64_t>(const Context& ctx)> JobIDHook;
extern std::function<Result<std::function<void()>>(int64_t job, std::function<void()> fn)> JobOnFinishHook;

// ResetForTest shuts every cached remote down and makes the cache again
// on clock, with the expiry options the global options have now.
void ResetForTest(time::Clock& clock);

}  // namespace ferrow::fs::cache
