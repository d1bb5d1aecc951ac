// The remote-control calls of the stats groups and of the bandwidth limit.
#include "fs/accounting/rc.h"

#include "base/errors/new.h"
#include "fs/accounting/stats_groups.h"
#include "fs/accounting/token_bucket.h"
#include "fs/rc/registry.h"

namespace ferrow::fs::accounting {

namespace {

// The group parameter: empty when absent, the accessor's error when it is
// not a text.
Result<std::string> groupParam(const rc::Params& in) {
  // An absent key and an empty text give the same empty result, so callers need only test empty()
  // to tell all groups from one.
  if (!in.Contains("group")) return std::string();
  return in.GetString("group");
}

Result<rc::Params> rcGroupList(const Context&, const rc::Params&) {
  std::optional<std::vector<std::string>> names = groups().names();
  rc::Params out;
  // names() without a value becomes null, as after a reset of all groups. Once groups were made
  // and then deleted, the value is an empty list instead, so a client must accept both.
  out["groups"] = names ? rc::Value(*names) : rc::Value(nullptr);
  return out;
}

Result<rc::Params> rcStats(const Context& ctx, const rc::Params& in) {
  Result<std::string> group = groupParam(in);
  if (!group) return Unexpected(group.error());
  Result<bool> brief = in.GetBool("short");
  // An absent short, or one that GetBool cannot read, counts as false: unlike group, it does not
  // fail the call.
  const bool short_form = brief.has_value() && *brief;
  // StatsGroup makes a group it does not know, so asking for job/7 before that job has begun gives
  // zeros and adds job/7 to core/group-list.
  StatsInfoPtr s = group->empty() ? groups().sum(ctx) : StatsGroup(ctx, *group);
  return s->RemoteStats(short_form);
}

Result<rc::Params> rcTransferred(const Context& ctx, const rc::Params& in) {
  Result<std::string> group = groupParam(in);
  if (!group) return Unexpected(group.error());
  StatsInfoPtr s = group->empty() ? groups().sum(ctx) : StatsGroup(ctx, *group);
  rc::List list;
  // Transferred() copies the finished records into snapshots under the records lock, so the
  // conversion here runs without it and a transfer ending meanwhile does not change the list. With
  // none finished, the reply is an empty list.
  for (const TransferSnapshot& t : s->Transferred()) list.emplace_back(t.ToParams());
  rc::Params out;
  out["transferred"] = std::move(list);
  return out;
}

Result<rc::Params> rcResetStats(const Context&, const rc::Params& in) {
  Result<std::string> group = groupParam(in);
  if (!group) return Unexpected(group.error());
  if (group->empty()) {
    // This resets the registry and not one group's counters: the groups are forgotten as well, and
    // core/group-list answers null afterwards.
    groups().reset();
    return rc::Params();
  }
  // get() only looks up, where StatsGroup would make the group: a mistyped name gives an error and
  // leaves no new group behind.
  StatsInfoPtr s = groups().get(*group);
  if (!s) return Unexpected(errors::New("group %q not found", *group));
  s->ResetErrors();
  // Both resets take the group's mutex, so they run one after the other. This one also clears the
  // list of started records, running ones included, and restarts the speed average from zero; the
  // group itself stays listed.
  s->ResetCounters();
  return rc::Params();
}

Result<rc::Params> rcDeleteStats(const Context&, const rc::Params& in) {
  Result<std::string> group = groupParam(in);
  if (!group) return Unexpected(group.error());
  // Without a name nothing is deleted, and the call succeeds just as it does for an unknown name.
  if (!group->empty()) groups().del(*group);
  return rc::Params();
}

}  // namespace

// The handlers that work on groups ask groups() anew on each call, so the calls can be added
// before any group exists.
void RegisterAccountingCalls() {
  rc::Add({.Path = "core/group-list",
           .Fn = rcGroupList,
           .Title = "Returns list of stats.",
           .Help = R"(Lists the stats groups held in memory now.

Result:

- groups: the names of the groups, oldest first (null when no group was
  made since the start or the last reset)
)"});
  rc::Add({.Path = "core/stats",
           .Fn = rcStats,
           .Title = "Returns stats about current transfers.",
           .Help = R"(Gives the stats of one group, or without a group the sum of all groups:

    ferrow rc core/stats group=job/1

Parameters:

- group: the stats group (string, optional)
- short: true leaves out the transferring and checking lists (boolean, optional)

Result:

- bytes: bytes transferred
- checks, transfers, deletes, renames: files checked, transferred, deleted, renamed
- deletedDirs: directories deleted
- listed: directory entries listed
- errors: errors counted; lastError: the text of the last one
- fatalError: whether a fatal error was counted
- retryError: whether an error was counted that a retry may fix
- serverSideCopies, serverSideCopyBytes, serverSideMoves, serverSideMoveBytes:
  copies and moves done by the remote itself, and their bytes
- speed: the averaged speed in bytes per second
- eta: the seconds left, null when they cannot be told
- totalBytes, totalChecks, totalTransfers: the totals including queued work
- elapsedTime: seconds since the group started
- transferTime: seconds during which transfers ran
- transferring: the transfers in progress, each with bytes (bytes read),
  eta (seconds left), name, percentage, speed (mean bytes per second since
  the first byte), speedAvg (averaged bytes per second) and size
- checking: the names of the checks in progress

transferring, checking and lastError are there only when they hold data.
)"});
  // The bound applies to started records, so running ones use up places too: with --transfers at 4
  // it is 104, and a new start beyond that lets the oldest finished record go.
  rc::Add({.Path = "core/transferred",
           .Fn = rcTransferred,
           .Title = "Returns stats about completed transfers.",
           .Help = R"(Gives the completed checks and transfers of one group, or without a
group those of all groups. Only the last 100 completed transfers (plus the
--transfers option) are kept.

Parameters:

- group: the stats group (string, optional)

Result:

- transferred: one record per completed check or transfer, failed ones
  included: error (empty on success), name, size, bytes, checked (a check,
  not a transfer), what (transferring, checking, deleting, ...), started_at
  and completed_at (RFC 3339), group, and srcFs and dstFs when known
)"});
  rc::Add({.Path = "core/stats-reset",
           .Fn = rcResetStats,
           .Title = "Reset stats.",
           .Help = R"(Clears the counters, errors and completed transfers of every group, or
of the one group named.

Parameters:

- group: the stats group (string, optional)
)"});
  rc::Add({.Path = "core/stats-delete",
           .Fn = rcDeleteStats,
           .Title = "Delete stats group.",
           .Help = R"(Deletes the stats group named.

Parameters:

- group: the stats group (string)
)"});
  // The suffixes are binary: 1M is 1024 * 1024 = 1048576 and 100k is 100 * 1024 = 102400. In a
  // pair the upload rate becomes Tx and the download rate Rx, and bytesPerSecond repeats the Tx
  // figure, as the 1M:100k example shows.
  rc::Add({.Path = "core/bwlimit",
           .Fn = rcBwlimit,
           .Title = "Set the bandwidth limit.",
           .Help = R"(Sets the bandwidth limit to the rate given: one limit for both
directions, or an upload:download pair. Without rate the limit in force is
only reported. The rate has the form of --bwlimit, with exactly one entry.

    ferrow rc core/bwlimit rate=off
    {"bytesPerSecond": -1, "bytesPerSecondRx": -1, "bytesPerSecondTx": -1, "rate": "off"}

    ferrow rc core/bwlimit rate=1M
    {"bytesPerSecond": 1048576, "bytesPerSecondRx": 1048576, "bytesPerSecondTx": 1048576, "rate": "1Mi"}

    ferrow rc core/bwlimit rate=1M:100k
    {"bytesPerSecond": 1048576, "bytesPerSecondRx": 102400, "bytesPerSecondTx": 1048576, "rate": "1Mi:100Ki"}

    ferrow rc core/bwlimit
    {"bytesPerSecond": 1048576, "bytesPerSecondRx": 102400, "bytesPerSecondTx": 1048576, "rate": "1Mi:100Ki"}

rate comes back as readable text, bytesPerSecond (and its Tx and Rx forms)
as numbers, -1 where there is no limit.
)"});
}

}  // namespace ferrow::fs::accounting
