#include "fs/cache/cache.h"

#include <map>
#include <memory>
#include <mutex>

#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/redact.h"
#include "lib/cache/cache.h"

namespace ferrow::fs::cache {

std::function<std::optional<int64_t>(const Context& ctx)> JobIDHook = [](const Context&) {
  return std::optional<int64_t>();
};
std::function<Result<std::function<void()>>(int64_t job, std::function<void()> fn)> JobOnFinishHook =
    [](int64_t, std::function<void()>) -> Result<std::function<void()>> {
  return Unexpected(errors::New("job not found"));
};

namespace {

// A remote leaving the cache is shut down; a failing shutdown is counted.
void Finalize(const FsPtr& f) {
  if (!f || f->Features() == nullptr || !f->Features()->Shutdown) return;
  Context ctx = context::Background();
  if (Error err = f->Features()->Shutdown(ctx)) ErrorCountHook(ctx, err);
}

// The most remotes kept beyond those in use: each remote text a
// remote-control caller names makes one, so without a bound its calls would
// grow the process until the entries expired.
constexpr std::size_t kMaxRemotes = 256;

struct State {
  explicit State(time::Clock& clock) : cache(clock) {
    ConfigInfoPtr ci = GetConfig();
    cache.SetExpireDuration(ci->FsCacheExpireDuration.AsDuration());
    cache.SetExpireInterval(ci->FsCacheExpireInterval.AsDuration());
    cache.SetFinalizer(Finalize);
    cache.SetMaxEntries(kMaxRemotes);
    // Held beyond the cache: a command or call works with it.
    cache.SetInUse([](const FsPtr& f) { return f.use_count() > 1; });
    // The texts mapped onto a remote that left go with it.
    cache.SetRemoved([this](const std::string& key) {
      std::lock_guard lock(mu);
      auto onto = [&](const auto& kv) { return kv.second == key; };
      std::erase_if(remap, onto);
      std::erase_if(childParent, onto);
    });
  }

  // Guards both mapping tables; never held together with the cache's lock.
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> remap;        // user text -> canonical key
  std::map<std::string, std::string, std::less<>> childParent;  // file text -> parent's canonical key
  // Declared last so that it is destroyed first: finalising a remote may
  // unpin another (an overlay's release), which reaches the mappings.
  lib::cache::Cache<FsPtr> cache;
};

// The process-wide cache. Never destroyed: remotes still cached at exit
// must not be shut down during static destruction, when the services a
// shutdown needs may be gone; the command line clears the cache first.
std::mutex& StateMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<State>& StateSlot() {
  static auto* state = new std::shared_ptr<State>;
  return *state;
}

std::shared_ptr<State> Shared() {
  std::lock_guard lock(StateMutex());
  auto& slot = StateSlot();
  if (!slot) slot = std::make_shared<State>(time::SystemClock());
  return slot;
}

std::string CanonicalKey(State& s, std::string_view remote) {
  std::lock_guard lock(s.mu);
  if (auto it = s.remap.find(remote); it != s.remap.end()) {
    Debugf(nullptr, "fs cache: switching user supplied name %q for canonical name %q", MaskConnectionString(remote),
           MaskConnectionString(it->second));
    return it->second;
  }
  return std::string(remote);
}

void AddMapping(State& s, std::string_view from, const std::string& to) {
  if (from == to) return;
  std::lock_guard lock(s.mu);
  s.remap.insert_or_assign(std::string(from), to);
}

void AddChild(State& s, std::string_view from, const std::string& to) {
  if (from == to) return;
  std::lock_guard lock(s.mu);
  s.childParent.insert_or_assign(std::string(from), to);
}

bool IsChild(State& s, std::string_view remote) {
  std::lock_guard lock(s.mu);
  return s.childParent.contains(remote);
}

int ClearMappingsPrefix(State& s, std::string_view prefix) {
  std::lock_guard lock(s.mu);
  auto stale = [&](const auto& kv) { return std::string_view(kv.second).starts_with(prefix); };
  return static_cast<int>(std::erase_if(s.remap, stale) + std::erase_if(s.childParent, stale));
}

}  // namespace

Remote GetFn(const Context& ctx, std::string_view remote, const CreateFunc& create) {
  auto s = Shared();
  const std::string key = CanonicalKey(*s, remote);
  FsPtr made;
  auto [f, err] = s->cache.Get(key, [&](const std::string&) {
    Remote r = create(ctx, remote);
    made = r.f;
    return lib::cache::Cache<FsPtr>::Created{r.f, !r.err || Is(r.err, ErrorPathIsFile), r.err};
  });
  const bool isFile = err && Is(err, ErrorPathIsFile);
  if (err && !isFile) return {f, err};

  // Only the caller whose remote was kept files it under its canonical key.
  if (made && made == f) {
    const std::string canonical = ConfigString(*f);
    if (canonical != key) {
      if (!isFile) {
        Debugf(nullptr, "fs cache: renaming cache item %q to be canonical %q", MaskConnectionString(key),
               MaskConnectionString(canonical));
        if (auto v = s->cache.Rename(key, canonical)) f = *v;
        AddMapping(*s, key, canonical);
      } else {
        Debugf(nullptr, "fs cache: renaming child cache item %q to be canonical for parent %q",
               MaskConnectionString(key), MaskConnectionString(canonical));
        if (auto v = s->cache.Rename(key, canonical)) f = *v;
        // The parent directory's remote is cached as a plain directory remote.
        s->cache.PutErr(canonical, f, nullptr);
        AddMapping(*s, key, canonical);
        AddChild(*s, remote, canonical);
      }
    }
  }
  if (isFile || IsChild(*s, remote)) return {f, ErrorPathIsFile};
  return {f, nullptr};
}

Remote Get(const Context& ctx, std::string_view remote) {
  // The remote outlives this call, so it must not be cancelled with it.
  Context detached = filter::CopyConfig(CopyConfig(context::Background(), ctx), ctx);
  Remote r = GetFn(detached, remote, [](const Context& c, std::string_view text) { return NewFs(c, text); });
  if (r.f && (!r.err || Is(r.err, ErrorPathIsFile)) && JobIDHook && JobOnFinishHook) {
    if (auto job = JobIDHook(ctx)) {
      Pin(r.f);
      (void)JobOnFinishHook(*job, [key = ConfigString(*r.f)] { Shared()->cache.Unpin(key); });
    }
  }
  return r;
}

std::pair<std::vector<FsPtr>, Error> GetArr(const Context& ctx, const std::vector<std::string>& remotes) {
  std::vector<FsPtr> out;
  for (const std::string& remote : remotes) {
    Remote r = GetFn(ctx, remote, [](const Context& c, std::string_view text) { return NewFs(c, text); });
    if (r.err) return {std::move(out), r.err};
    out.push_back(std::move(r.f));
  }
  return {std::move(out), nullptr};
}

void PutErr(std::string_view remote, const FsPtr& f, Error err) {
  auto s = Shared();
  const std::string key = ConfigString(*f);
  const bool isFile = err && Is(err, ErrorPathIsFile);
  s->cache.PutErr(key, f, std::move(err));
  AddMapping(*s, remote, key);
  if (isFile) AddChild(*s, remote, key);
}

void Put(std::string_view remote, const FsPtr& f) { PutErr(remote, f, nullptr); }

void Pin(const FsPtr& f) { Shared()->cache.Pin(ConfigString(*f)); }
void Unpin(const FsPtr& f) { Shared()->cache.Unpin(ConfigString(*f)); }

Pinned& Pinned::operator=(Pinned&& o) noexcept {
  if (this != &o) {
    Release();
    key_ = std::exchange(o.key_, std::nullopt);
  }
  return *this;
}

void Pinned::Release() {
  if (!key_) return;
  Shared()->cache.Unpin(*key_);
  key_.reset();
}

Pinned PinUntilFinalized(const FsPtr& f) {
  std::string key = ConfigString(*f);
  Shared()->cache.Pin(key);
  return Pinned(std::move(key));
}

std::string Canonicalize(std::string_view remote) { return CanonicalKey(*Shared(), remote); }

int ClearConfig(std::string_view name) {
  auto s = Shared();
  ClearMappingsPrefix(*s, name);
  return s->cache.DeletePrefix(std::string(name) + ":");
}

void Clear() {
  auto s = Shared();
  s->cache.Clear();
  ClearMappings();
}

int Entries() { return Shared()->cache.Entries(); }

void ClearMappings() {
  auto s = Shared();
  std::lock_guard lock(s->mu);
  s->remap.clear();
  s->childParent.clear();
}

int ClearMappingsPrefix(std::string_view prefix) { return ClearMappingsPrefix(*Shared(), prefix); }

void ResetForTest(time::Clock& clock) {
  auto fresh = std::make_shared<State>(clock);
  std::shared_ptr<State> old;
  {
    std::lock_guard lock(StateMutex());
    old = std::exchange(StateSlot(), fresh);
  }
  // The old remotes are shut down here, outside the lock; an overlay among
  // them that unpins what it wraps reaches the new cache, harmlessly.
  old.reset();
}

}  // namespace ferrow::fs::cache
