// Transfer records, the transfer maps and the in-progress map.
#include <algorithm>
#include <utility>

#include "base/encoding/jsontext.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/accounting/stats.h"
#include "fs/log.h"
#include "fs/newfs.h"

namespace ferrow::fs::accounting {

// ---- Records ----

TransferPtr Transfer::newTransferRemoteSize(StatsInfoPtr stats, std::string remote, int64_t size,
                                            bool checking, std::string what, InfoPtr srcFs, InfoPtr dstFs) {
  // stats_ keeps the group alive while the transfer runs. weakStats_ does not, but lets Account
  // find the group again after Done has let stats_ go.
  TransferPtr tr = std::make_shared<Transfer>(token{});
  tr->weakStats_ = stats;
  tr->group_ = stats->Group();
  tr->remote_ = std::move(remote);
  tr->size_ = size;
  tr->checking_ = checking;
  tr->what_ = std::move(what);
  tr->srcFs_ = std::move(srcFs);
  tr->dstFs_ = std::move(dstFs);
  if (tr->srcFs_) tr->srcFsString_ = ConfigString(*tr->srcFs_);
  if (tr->dstFs_) tr->dstFsString_ = ConfigString(*tr->dstFs_);
  // Taken before the move, which leaves stats null. startRecord runs last, so the group receives a
  // record with its fields in place.
  StatsInfo& group = *stats;
  tr->stats_ = std::move(stats);
  group.startRecord(tr);
  return tr;
}

// The first call creates the record's account; a later one hands the new reader to the same
// account. After Reset has taken the account away, the next call creates a fresh one.
AccountPtr Transfer::Account(const Context& ctx, std::unique_ptr<io::ReadCloser> in) {
  std::lock_guard lock(mu_);
  if (acc_) {
    acc_->UpdateReader(ctx, std::move(in));
  } else {
    // A finished record no longer holds its group; one that is gone
    // leaves the bytes to a group of their own.
    StatsInfoPtr s = stats_ ? stats_ : weakStats_.lock();
    if (!s) s = StatsInfo::NewStats(ctx);
    acc_ = Account::newAccountSizeName(ctx, s, std::move(in), size_, remote_);
  }
  acc_->SetChecking(checking_);
  return acc_;
}

namespace {
// A close error is only logged, so it does not turn a good transfer into a failed one.
void closeAccount(const AccountPtr& acc, LogLevel level) {
  if (Error err = acc->Close()) fs::LogLevelPrintf(level, nullptr, "can't close account: %+v\n", err);
}
}  // namespace

// done_ lets only the first call through, whatever error a later one brings. Closing the account
// and counting the record happen outside mu_, and doneRecord comes last, when the end time is
// already set.
void Transfer::Done(const Context& ctx, Error err) {
  StatsInfoPtr s;
  AccountPtr acc;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (!err && !acc_) {
      // Nothing to count or close (a check, or a transfer that read
      // nothing): the record ends here, under one taking of its lock.
      completedAt_ = stats_->now();
      // IsDone reads this flag without the lock. The release store pairs with its acquire load, so
      // a thread that sees true also sees the end time.
      completed_.store(!completedAt_.IsZero(), std::memory_order_release);
      s = std::move(stats_);
      ended = true;
    } else {
      s = stats_;
      acc = acc_;
    }
  }
  if (!ended) {
    if (err) {
      // Snapshot later reports what the group's Error returned, not err itself.
      Error counted = s->Error(err);
      std::lock_guard lock(mu_);
      err_ = counted;
    }
    if (acc) {
      closeAccount(acc, GetConfig(ctx)->StatsLogLevel);
      acc->Done();
    }
    // s holds the group until the record has been counted.
    std::lock_guard lock(mu_);
    completedAt_ = s->now();
    completed_.store(!completedAt_.IsZero(), std::memory_order_release);
    stats_.reset();
  }
  s->doneRecord(*this, !err);
}

// The account is taken out under the lock but ended outside it, so the close does not hold up
// Snapshot. done_ stays untouched, so the record remains open.
void Transfer::Reset(const Context& ctx) {
  AccountPtr acc;
  {
    std::lock_guard lock(mu_);
    acc = std::move(acc_);
  }
  if (acc) {
    acc->Done();
    closeAccount(acc, GetConfig(ctx)->StatsLogLevel);
  }
}

std::pair<time::Time, time::Time> Transfer::TimeRange() {
  std::lock_guard lock(mu_);
  return {startedAt_, completedAt_};
}

bool Transfer::IsDone() { return completed_.load(std::memory_order_acquire); }

TransferSnapshot Transfer::Snapshot() {
  std::lock_guard lock(mu_);
  TransferSnapshot s;
  s.Name = remote_;
  s.Size = size_;
  // An account's size wins over size_. If size_ is 100 and the account reports 40 of 120, the
  // snapshot has Bytes 40 and Size 120.
  if (acc_) std::tie(s.Bytes, s.Size) = acc_->progress();
  s.Checked = checking_;
  s.What = what_.empty() ? "transferring" : what_;
  s.StartedAt = startedAt_;
  s.CompletedAt = completedAt_;
  s.Error = err_;
  s.Group = group_;
  s.SrcFs = srcFsString_;
  s.DstFs = dstFsString_;
  return s;
}

rc::Params Transfer::rcStats() const {
  rc::Params out{{"name", remote_}, {"size", size_}};
  if (srcFs_) out["srcFs"] = srcFsString_;
  if (dstFs_) out["dstFs"] = dstFsString_;
  return out;
}

// ---- Snapshots ----

std::string TransferSnapshot::MarshalJSON() const {
  using jsontext::AppendJSONString;
  using jsontext::Style;
  // The keys are written by hand in this fixed order, and strings go through AppendJSONString for
  // quoting. ToParams gives the same keys, so a change to one has to be made in the other.
  std::string out = "{\"error\":";
  AppendJSONString(out, Error ? Error.Message() : "", Style::kMarshal);
  out += ",\"name\":";
  AppendJSONString(out, Name, Style::kMarshal);
  out += ",\"size\":" + std::to_string(Size);
  out += ",\"bytes\":" + std::to_string(Bytes);
  out += ",\"checked\":";
  out += Checked ? "true" : "false";
  out += ",\"what\":";
  AppendJSONString(out, What, Style::kMarshal);
  out += ",\"started_at\":";
  AppendJSONString(out, StartedAt.RFC3339Nano(), Style::kMarshal);
  out += ",\"completed_at\":";
  AppendJSONString(out, CompletedAt.RFC3339Nano(), Style::kMarshal);
  out += ",\"group\":";
  AppendJSONString(out, Group, Style::kMarshal);
  if (!SrcFs.empty()) {
    out += ",\"srcFs\":";
    AppendJSONString(out, SrcFs, Style::kMarshal);
  }
  if (!DstFs.empty()) {
    out += ",\"dstFs\":";
    AppendJSONString(out, DstFs, Style::kMarshal);
  }
  out += '}';
  return out;
}

rc::Params TransferSnapshot::ToParams() const {
  rc::Params p{{"error", Error ? Error.Message() : std::string()},
               {"name", Name},
               {"size", Size},
               {"bytes", Bytes},
               {"checked", Checked},
               {"what", What},
               {"started_at", StartedAt.RFC3339Nano()},
               {"completed_at", CompletedAt.RFC3339Nano()},
               {"group", Group}};
  if (!SrcFs.empty()) p["srcFs"] = SrcFs;
  if (!DstFs.empty()) p["dstFs"] = DstFs;
  return p;
}

// ---- inProgress ----

void inProgress::set(const std::string& name, AccountPtr acc) {
  std::lock_guard lock(mu_);
  m_[name] = std::move(acc);
}

void inProgress::clear(const std::string& name) {
  std::lock_guard lock(mu_);
  m_.erase(name);
}

AccountPtr inProgress::get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  // The caller gets its own shared pointer, so the account stays usable after clear has removed
  // the entry.
  return it == m_.end() ? nullptr : it->second;
}

void inProgress::merge(inProgress& other) {
  std::lock_guard lock(mu_);
  std::lock_guard lock2(other.mu_);
  // For a name in both maps, the account from other wins.
  for (const auto& [k, v] : other.m_) m_[k] = v;
}

// ---- transferMap ----

void transferMap::add(const TransferPtr& tr) {
  TransferPtr replaced;  // let go after the shard's lock
  Shard& shard = shardOf(tr->Remote());
  std::lock_guard lock(shard.mu);
  // A map holds one record per remote. Adding "a" twice keeps the later record in the old slot,
  // and the count stays at 1.
  for (TransferPtr& item : shard.items) {
    if (item->Remote() == tr->Remote()) {
      replaced = std::exchange(item, tr);
      return;
    }
  }
  shard.items.push_back(tr);
  count_.fetch_add(1, std::memory_order_relaxed);
}

bool transferMap::del(const std::string& remote) {
  TransferPtr removed;  // let go after the shard's lock
  Shard& shard = shardOf(remote);
  std::lock_guard lock(shard.mu);
  for (TransferPtr& item : shard.items) {
    if (item->Remote() != remote) continue;
    removed = std::move(item);
    // The last item fills the gap, so deleting a from [a, b, c] leaves [c, b]. Order within a
    // shard means nothing, since _sortedSlice sorts. If the match is the last item, it is already
    // null here and pop_back drops it.
    item = std::move(shard.items.back());
    shard.items.pop_back();
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool transferMap::contains(const std::string& remote) {
  Shard& shard = shardOf(remote);
  std::lock_guard lock(shard.mu);
  return std::any_of(shard.items.begin(), shard.items.end(),
                     [&](const TransferPtr& item) { return item->Remote() == remote; });
}

// Each shard is copied first and added after its lock is released, because add locks a shard of
// this map. Holding both locks could deadlock with a merge the other way.
void transferMap::merge(transferMap& other) {
  for (Shard& from : other.shards_) {
    std::vector<TransferPtr> items;
    {
      std::lock_guard lock(from.mu);
      items = from.items;
    }
    for (const TransferPtr& tr : items) add(tr);
  }
}

bool transferMap::empty() { return count() == 0; }

int transferMap::count() { return count_.load(std::memory_order_relaxed); }

// Shards are locked one at a time, so the result is not a picture of a single moment. The oldest
// start comes first, and equal times are ordered by remote to keep the output steady.
std::vector<TransferPtr> transferMap::_sortedSlice() {
  std::vector<TransferPtr> s;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    s.insert(s.end(), shard.items.begin(), shard.items.end());
  }
  std::sort(s.begin(), s.end(), [](const TransferPtr& a, const TransferPtr& b) {
    if (int c = a->StartedAt().Compare(b->StartedAt()); c != 0) return c < 0;
    return a->Remote() < b->Remote();
  });
  return s;
}

std::string transferMap::String(const Context& ctx, inProgress& progress, transferMap* exclude) {
  const int n = GetConfig(ctx)->StatsFileNameLength;
  std::vector<std::string> lines;
  for (const TransferPtr& tr : _sortedSlice()) {
    if (exclude != nullptr && exclude->contains(tr->Remote())) continue;
    std::string out;
    if (AccountPtr acc = progress.get(tr->Remote())) {
      out = acc->String();
      if (!tr->What().empty()) out += ", " + tr->What();
    } else {
      const std::string& what = tr->What().empty() ? name_ : tr->What();
      // With no account there is no progress to print, so the line has the name, padded to n, and
      // What, or the map's name_ if What is empty.
      out = strfmt::Sprintf("%*s: %s", n, shortenName(tr->Remote(), n), what);
    }
    lines.push_back(" * " + out);
  }
  return strfmt::Join(lines, "\n");
}

std::pair<int64_t, int64_t> transferMap::progress(StatsInfo& s) {
  int64_t bytes = 0, size = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const TransferPtr& tr : shard.items) {
      if (AccountPtr acc = s.InProgress().get(tr->Remote())) {
        auto [b, sz] = acc->progress();
        // A negative count or size keeps the account out of both sums. 40 of 100 beside 30 of -1
        // gives 40 of 100, not 70 of 99.
        if (b >= 0 && sz >= 0) {
          bytes += b;
          size += sz;
        }
      }
    }
  }
  return {bytes, size};
}

std::vector<std::string> transferMap::remotes() {
  std::vector<std::string> out;
  for (const TransferPtr& tr : _sortedSlice()) out.push_back(tr->Remote());
  return out;
}

rc::List transferMap::rcStats(inProgress& progress) {
  rc::List out;
  for (const TransferPtr& tr : _sortedSlice()) {
    rc::Params item = tr->rcStats();
    // A record without an account is still listed, with just the keys from Transfer::rcStats.
    if (AccountPtr acc = progress.get(tr->Remote())) acc->rcStats(item);
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace ferrow::fs::accounting
