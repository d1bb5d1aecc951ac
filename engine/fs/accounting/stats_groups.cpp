/*
 * Finds the stats group a call reports to and keeps the process's groups by name. Stats takes the
 * name from the context and looks it up in the one registry; a name not found there gets a new
 * group, already averaging, and at the limit the oldest named group makes way. One shared mutex
 * guards both the map and the age order. Locks are taken from the registry down to a group, then
 * to that group's records or average.
 */
#include "fs/accounting/stats_groups.h"

#include <algorithm>

#include "fs/log.h"

namespace ferrow::fs::accounting {

const ContextKey<std::string> statsGroupCtx;

Context WithStatsGroup(const Context& ctx, std::string name) {
  return context::WithValue(ctx, statsGroupCtx, std::move(name));
}

statsGroups& groups() {
  static statsGroups g;
  return g;
}

StatsInfoPtr Stats(const Context& ctx) {
  const std::string* name = ctx.Value(statsGroupCtx);
  if (name == nullptr || name->empty()) return GlobalStats();
  return StatsGroup(ctx, *name);
}

// Made with an empty context, so the group does not depend on the options or clock of whichever
// call comes first.
StatsInfoPtr GlobalStats() { return StatsGroup(Context(), std::string(globalStats)); }

StatsInfoPtr StatsGroup(const Context& ctx, const std::string& name) {
  statsGroups& g = groups();
  {
    std::shared_lock lock(g.mu_);
    if (auto it = g.m_.find(name); it != g.m_.end()) return it->second;
  }
  // Two callers may both miss under the shared lock, so the look-up is repeated here; without it
  // the later one would replace the group the first has just registered.
  std::lock_guard lock(g.mu_);
  if (auto it = g.m_.find(name); it != g.m_.end()) return it->second;
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  s->startAverageLoop();
  // Named before it is registered, since Group() reads the name without a lock.
  s->group_ = name;
  g.setLocked(ctx, name, s);
  return s;
}

StatsInfoPtr NewStatsGroup(const Context& ctx, const std::string& name) {
  StatsInfoPtr s = StatsInfo::NewStats(ctx);
  s->startAverageLoop();
  s->group_ = name;
  groups().set(ctx, name, s);
  return s;
}

void statsGroups::set(const Context& ctx, const std::string& name, StatsInfoPtr s) {
  std::lock_guard lock(mu_);
  setLocked(ctx, name, std::move(s));
}

void statsGroups::setLocked(const Context& ctx, const std::string& name, StatsInfoPtr s) {
  // A limit below 1 keeps one named group.
  const std::size_t max = static_cast<std::size_t>(std::max(GetConfig(ctx)->MaxStatsGroups, 1));
  if (order_ && order_->size() >= max) {
    const std::string oldest = order_->front();
    fs::Debugf(nullptr, "Max number of stats groups reached removing %s", oldest);
    m_.erase(oldest);
    // Leaves room for one more name: with a limit of 2 and a, b held, a goes, b stays, and adding
    // c gives b, c.
    order_->erase(order_->begin(), order_->end() - static_cast<std::ptrdiff_t>(max - 1));
  }
  if (name != globalStats) {
    if (!order_) order_.emplace();
    order_->push_back(name);
  }
  m_[name] = std::move(s);
}

StatsInfoPtr statsGroups::get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : it->second;
}

std::optional<std::vector<std::string>> statsGroups::names() {
  std::lock_guard lock(mu_);
  return order_;
}

StatsInfoPtr statsGroups::sum(const Context& ctx) {
  // Read before locking: GlobalStats goes through StatsGroup, which takes mu_ itself, and the
  // mutex is not recursive, so calling it below would deadlock.
  const time::Time start = GlobalStats()->StartTime();
  std::lock_guard lock(mu_);
  StatsInfoPtr sum = StatsInfo::NewStats(ctx);
  StatsInfo& t = *sum;
  for (const auto& [name, gp] : m_) {
    StatsInfo& g = *gp;
    std::shared_lock glock(g.mu_);
    t.bytes_ += g.bytes_;
    t.errors_ += g.errors_;
    t.checks_ += g.checks_;
    t.checkQueue_ += g.checkQueue_;
    t.checkQueueSize_ += g.checkQueueSize_;
    t.transfers_ += g.transfers_;
    t.transferQueue_ += g.transferQueue_;
    t.transferQueueSize_ += g.transferQueueSize_;
    t.listed_ += g.listed_;
    t.renames_ += g.renames_;
    t.renameQueue_ += g.renameQueue_;
    t.renameQueueSize_ += g.renameQueueSize_;
    t.deletes_ += g.deletes_;
    t.deletesSize_ += g.deletesSize_;
    t.deletedDirs_ += g.deletedDirs_;
    t.serverSideCopies_ += g.serverSideCopies_;
    t.serverSideCopyBytes_ += g.serverSideCopyBytes_;
    t.serverSideMoves_ += g.serverSideMoves_;
    t.serverSideMoveBytes_ += g.serverSideMoveBytes_;
    // Keeps the first error met; the map is unordered, so with several failed groups it may be
    // from any of them. The retry time below is the latest of all.
    if (!t.lastError_ && g.lastError_) t.lastError_ = g.lastError_;
    t.fatalError_ = t.fatalError_ || g.fatalError_;
    t.retryError_ = t.retryError_ || g.retryError_;
    if (g.retryAfter_.After(t.retryAfter_)) t.retryAfter_ = g.retryAfter_;
    t.checking_.merge(g.checking_);
    t.transferring_.merge(g.transferring_);
    t.inProgress_.merge(g.inProgress_);
    {
      StatsInfo::recordsLock rlock(g);
      t.oldDuration_ += g.oldDuration_;
      t.startedTransfers_.insert(t.startedTransfers_.end(), g.startedTransfers_.begin(), g.startedTransfers_.end());
      t.startedCount_.store(t.startedTransfers_.size(), std::memory_order_relaxed);
      t.startsInOrder_ = false;  // the groups' records interleave
      t.oldTimeRanges_.insert(t.oldTimeRanges_.end(), g.oldTimeRanges_.begin(), g.oldTimeRanges_.end());
    }
    std::lock_guard alock(g.average_.mu);
    t.average_.speed += g.average_.speed;
  }
  t.startTime_ = start;
  return sum;
}

void statsGroups::reset() {
  std::lock_guard lock(mu_);
  for (const auto& [name, s] : m_) {
    // Named groups are cleared as well as dropped, because work in flight may still hold a pointer
    // to one.
    s->ResetErrors();
    s->ResetCounters();
  }
  // "global_stats" stays, reset in place: transfers in flight keep
  // counting into the group the command line reads for its exit code.
  for (auto it = m_.begin(); it != m_.end();) {
    it = it->first == globalStats ? std::next(it) : m_.erase(it);
  }
  order_.reset();
}

void statsGroups::del(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  if (it == m_.end()) return;
  it->second->ResetErrors();
  it->second->ResetCounters();
  m_.erase(it);
  // The list stays set when its last name goes, so names() then gives an empty list, not nullopt.
  if (order_) std::erase(*order_, name);
}

}  // namespace ferrow::fs::accounting
