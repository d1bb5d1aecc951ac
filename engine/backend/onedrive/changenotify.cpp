// Change notification: a task polls the drive's change feed at the
// interval the engine sets and reports every changed item inside the root.
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <thread>

#include "backend/onedrive/onedrive.h"
#include "base/context/context.h"
#include "base/time/ticker.h"
#include "fs/fshttp/url.h"
#include "fs/log.h"

namespace ferrow::backend::onedrive {

namespace {

using NotifyFn = std::function<void(std::string_view, fs::EntryType)>;

std::pair<api::DeltaResponse, Error> GetDeltaPage(const Context& ctx, rest::Client& srv, const rest::Opts& opts) {
  api::DeltaResponse page;
  nlohmann::json body;
  // Sent once: a failed poll is retried by the next tick.
  auto res = srv.CallJSON(ctx, &opts, nullptr, &body);
  if (res.err) return {std::move(page), res.err};
  Error err = api::FromJSON(body, page);
  return {std::move(page), err};
}

// The "token" parameter of a delta link: "" when it has none.
Result<std::string> DeltaLinkToken(std::string_view link) {
  auto u = fshttp::ParseURL(link);
  if (!u) return Unexpected(u.error());
  auto q = fshttp::ParseQuery(u->RawQuery);
  if (!q) return Unexpected(q.error());
  auto t = q->find("token");
  if (t == q->end() || t->second.empty()) return std::string();
  return t->second.front();
}

// Wakes the polling task's wait on its interval queue at every tick; ticks
// that come while a poll runs make one more poll.
struct TickState {
  std::mutex mu;
  bool pending = false;
  std::optional<CancelFunc> wake;

  void Tick() {
    std::lock_guard lock(mu);
    pending = true;
    if (wake) (*wake)();
  }
  bool TakeTick() {
    std::lock_guard lock(mu);
    return std::exchange(pending, false);
  }
};

}  // namespace

std::pair<api::DeltaResponse, Error> Fs::changeNotifyNextChange(const Context& ctx, std::string_view token) {
  rest::Opts opts;
  opts.Method = "GET";
  opts.RootURL = graphURL(opt.Region) + "/drives";
  opts.Path = "/" + driveID + "/root/delta";
  opts.Parameters["token"] = {std::string(token)};
  return GetDeltaPage(ctx, *srv, opts);
}

std::pair<api::DeltaResponse, Error> Fs::changeNotifyNextPage(const Context& ctx, std::string_view nextLink) {
  rest::Opts opts;
  opts.Method = "GET";
  opts.RootURL = std::string(nextLink);
  return GetDeltaPage(ctx, *srv, opts);
}

Result<std::string> Fs::changeNotifyStartPageToken(const Context& ctx) {
  auto [page, err] = changeNotifyNextChange(ctx, "latest");
  if (err) return Unexpected(err);
  return DeltaLinkToken(page.DeltaLink);
}

Result<std::string> Fs::getItemFullPath(const api::Item& item) const {
  const std::string name = item.GetName();
  const api::ItemReference* parent = item.GetParentReference();
  if (!parent || parent->Path.empty()) return name;
  const auto colon = parent->Path.find(':');
  if (colon == std::string::npos) return Unexpected(errors::New("invalid parent path: %s", parent->Path));
  std::string_view below = std::string_view(parent->Path).substr(colon + 1);
  if (below.empty()) return name;
  if (below.starts_with("/")) below.remove_prefix(1);
  return std::string(below) + "/" + name;
}

std::pair<std::string, Error> Fs::changeNotifyRunner(const Context& ctx, const NotifyFn& notify,
                                                     std::string_view token) {
  // Every page up to the one with the delta link is read before the token
  // moves on: a poll that fails part way keeps the token it started from,
  // so the next poll asks for the same changes again (some reported twice,
  // none lost).
  auto report = [&](const std::vector<api::Item>& items) {
    for (const api::Item& item : items) {
      const api::ItemReference* parent = item.GetParentReference();
      if (!parent || parent->ID.empty()) continue;
      auto full = getItemFullPath(item);
      if (!full) {
        fs::Errorf(this, "Could not get item full path: %s", full.error());
        continue;
      }
      if (*full == root) continue;
      std::string_view rel = *full;
      if (!root.empty()) {
        if (!(*full + "/").starts_with(root + "/")) continue;
        rel.remove_prefix(root.size() + 1);
      }
      const bool remote = item.RemoteItem.has_value();
      const bool file = remote ? item.RemoteItem->File.has_value() : item.File.has_value();
      const bool folder = remote ? item.RemoteItem->Folder.has_value() : item.Folder.has_value();
      if (file) {
        notify(rel, fs::EntryObject);
      } else if (folder) {
        notify(rel, fs::EntryDirectory);
      }
    }
  };
  auto [page, err] = changeNotifyNextChange(ctx, token);
  for (;;) {
    if (err) return {std::string(token), err};
    report(page.Value);
    if (!page.DeltaLink.empty() || page.NextLink.empty()) break;
    std::tie(page, err) = changeNotifyNextPage(ctx, page.NextLink);
  }
  if (page.DeltaLink.empty()) return {std::string(token), errors::New("change feed ended without a delta link")};
  auto next = DeltaLinkToken(page.DeltaLink);
  if (!next) return {std::string(token), next.error()};
  return {std::move(*next), nullptr};
}

void Fs::ChangeNotify(const Context& ctx, const NotifyFn& notify,
                      const std::shared_ptr<sync::Channel<time::Duration>>& intervals) {
  auto tasks = changeNotifyTasks;
  tasks->Add(1);
  struct Held {
    std::shared_ptr<Fs> self;
    Context ctx;
    NotifyFn notify;
    std::shared_ptr<sync::Channel<time::Duration>> intervals;
  };
  auto held = std::make_unique<Held>(Held{shared_from_this(), ctx, notify, intervals});
  std::thread([held = std::move(held), tasks]() mutable {
    held->self->changeNotifyTask(held->ctx, held->notify, *held->intervals);
    // Everything the task held goes before it counts as ended.
    held.reset();
    tasks->Done();
  }).detach();
}

void Fs::changeNotifyTask(const Context& ctx, const NotifyFn& notify, sync::Channel<time::Duration>& intervals) {
  auto start = changeNotifyStartPageToken(ctx);
  if (!start) {
    fs::Errorf(this, "Could not get first deltaLink: %s", start.error());
    return;
  }
  std::string token = std::move(*start);
  fs::Debugf(nullptr, "Next delta token is: %s", token);

  auto ticks = std::make_shared<TickState>();
  std::unique_ptr<time::Ticker> ticker;
  for (;;) {
    if (ticks->TakeTick()) {
      fs::Debugf(this, "Checking for changes on remote");
      auto [next, err] = changeNotifyRunner(ctx, notify, token);
      token = std::move(next);
      if (err) fs::Infof(this, "Change notify listener failure: %s", err);
      if (changeNotifyPolled) changeNotifyPolled(token);
      continue;
    }
    auto [waitCtx, wake] = context::WithCancel(ctx);
    {
      std::lock_guard lock(ticks->mu);
      if (ticks->pending) continue;
      ticks->wake = wake;
    }
    auto interval = intervals.Recv(waitCtx);
    {
      std::lock_guard lock(ticks->mu);
      ticks->wake.reset();
    }
    wake();
    if (interval) {
      ticker.reset();
      ticks->TakeTick();
      if (*interval != time::Duration(0)) ticker = std::make_unique<time::Ticker>(ctx.Clock(), *interval, [ticks](time::Time) {
        ticks->Tick();
      });
      continue;
    }
    // The queue closed, or the caller's context ended: the task is over.
    if (Is(interval.error(), sync::ErrClosed) || ctx.Done()) return;
  }
}

}  // namespace ferrow::backend::onedrive
