// The process-wide registry of named stats groups and its remote-control
// calls. Every operation reports to the group of its call context: a
// remote-control job to its own, everything else to "global_stats".
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "fs/accounting/stats.h"

namespace ferrow::fs::accounting {

inline constexpr std::string_view globalStats = "global_stats";

// The context key under which a call carries its group's name.
extern const ContextKey<std::string> statsGroupCtx;
// WithStatsGroup gives a context whose operations report to the named group.
Context WithStatsGroup(const Context& ctx, std::string name);

// Stats gives the group named in ctx, else "global_stats"; made on first use.
StatsInfoPtr Stats(const Context& ctx);
// GlobalStats gives "global_stats".
StatsInfoPtr GlobalStats();
// StatsGroup gives the registered group of that name, making and
// registering it when there is none.
StatsInfoPtr StatsGroup(const Context& ctx, const std::string& name);
// NewStatsGroup makes a group with its averaging task running and
// registers it under name.
StatsInfoPtr NewStatsGroup(const Context& ctx, const std::string& name);

class statsGroups {
 public:
  void set(const Context& ctx, const std::string& name, StatsInfoPtr s);
  StatsInfoPtr get(const std::string& name);
  // The registered names but "global_stats", oldest first; nullopt before
  // any named group was registered (since start or the last reset).
  std::optional<std::vector<std::string>> names();
  // A temporary group holding the sum of all registered groups.
  StatsInfoPtr sum(const Context& ctx);
  // Resets every group; named groups leave the registry, "global_stats"
  // stays registered, reset in place.
  void reset();
  void del(const std::string& name);

 private:
  friend StatsInfoPtr StatsGroup(const Context& ctx, const std::string& name);
  void setLocked(const Context& ctx, const std::string& name, StatsInfoPtr s);

  // Shared by the look-ups of every file's work, taken alone to change.
  std::shared_mutex mu_;
  std::unordered_map<std::string, StatsInfoPtr> m_;
  std::optional<std::vector<std::string>> order_;
};

// The process's registry.
statsGroups& groups();

}  // namespace ferrow::fs::accounting
