// The text stats block and the JSON stats object of a group.
#include <nlohmann/json.hpp>

#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/accounting/stats.h"
#include "fs/log.h"
#include "fs/parseduration.h"
#include "fs/sizesuffix.h"
#include "lib/terminal/terminal.h"

namespace ferrow::fs::accounting {

namespace {

// The whole seconds left, or nullopt when unknown.
std::optional<int64_t> etaOf(int64_t done, int64_t total, double speed) {
  // A total of 0 or less, a negative count or a speed of 0 gives no estimate, and the speed test
  // also keeps a zero divisor away from etaSeconds.
  if (total <= 0 || done < 0 || speed <= 0) return std::nullopt;
  const int64_t remaining = total - done;
  // More done than the total means the total is out of date, so there is no estimate rather than a
  // negative one.
  if (remaining < 0) return std::nullopt;
  return etaSeconds(static_cast<double>(remaining), speed);
}

// Shows "-" for an unknown time and for one at or past the cap. The cap test has to come before
// the multiplication: seconds times 1,000,000,000 must still fit in an int64_t of nanoseconds.
std::string etaString(int64_t done, int64_t total, double speed) {
  std::optional<int64_t> secs = etaOf(done, total, speed);
  if (!secs || *secs >= kMaxETASeconds) return "-";
  return fs::Duration(*secs * time::Second.Nanoseconds()).ShortReadableString();
}

// Unlike etaString, a capped time is still given as a number here; only an unknown one becomes
// null.
rc::Value etaJSON(int64_t done, int64_t total, double speed) {
  std::optional<int64_t> secs = etaOf(done, total, speed);
  if (!secs) return nullptr;
  return static_cast<double>(*secs);
}

// Rounds half up by adding 0.5 before the cast: 2 of 3 gives 66.67 + 0.5, cut to 67. The product
// is formed in double, so a large byte count times 100 can't overflow. The result isn't clamped
// and passes 100 when done exceeds total.
std::string percent(int64_t done, int64_t total) {
  if (done < 0 || total <= 0) return "-";
  return strfmt::Sprintf("%d%%", static_cast<int64_t>(static_cast<double>(done) * 100.0 / static_cast<double>(total) + 0.5));
}

std::string byteText(int64_t n) { return SizeSuffix(n).ByteUnit(); }

// Minutes and above in the readable form, then the seconds to a tenth.
std::string elapsedText(time::Duration elapsed) {
  // Splits the time so that each part is formatted on its own: 65.2 s becomes 1m and a rest of 5.2
  // s.
  const time::Duration minutes = elapsed.Truncate(time::Minute);
  // The trailing zeros and the "s" are stripped next, so that the seconds can follow directly.
  // Below one minute nothing is left, and 5.2 s doesn't start with a zero.
  std::string head = fs::Duration(minutes).ReadableString();
  while (!head.empty() && (head.back() == '0' || head.back() == 's')) head.pop_back();
  // Cut to a tenth before printing, because %.1f rounds: 59.96 s would otherwise show as 60.0
  // rather than 59.9. The caller's format adds the final "s".
  const time::Duration rest = (elapsed - minutes).Truncate(100 * time::Millisecond);
  return head + strfmt::Sprintf("%.1f", rest.Seconds());
}

// Each As call gives a null pointer when the value holds another type, so the first match decides.
// Lists and maps recurse, and a value that matches nothing becomes JSON null.
nlohmann::json toJSON(const rc::Value& v) {
  if (const bool* b = v.AsBool()) return *b;
  if (const int64_t* i = v.AsInt()) return *i;
  if (const double* f = v.AsFloat()) return *f;
  if (const std::string* s = v.AsString()) return *s;
  if (const rc::List* l = v.AsList()) {
    nlohmann::json a = nlohmann::json::array();
    for (const rc::Value& e : *l) a.push_back(toJSON(e));
    return a;
  }
  if (const rc::Params* p = v.AsParams()) {
    nlohmann::json o = nlohmann::json::object();
    // The default nlohmann object keeps its keys sorted, which fixes the order of the keys in the
    // log line.
    for (const auto& [k, e] : *p) o[k] = toJSON(e);
    return o;
  }
  return nullptr;
}

}  // namespace

std::string StatsInfo::String() {
  // One set of figures, taken before mu_ is locked, feeds the bytes, percentage, speed and ETA, so
  // these agree with each other within the text.
  const transferStats ts = calculateTransferStats();
  std::string out;
  const bool oneLine = ci_->StatsOneLine;
  {
    std::shared_lock lock(mu_);
    const time::Time t = now();
    const time::Duration elapsed = t.Sub(startTime_);
    // The bit rate is the byte rate times 8: 125 bytes a second shows as 1000 bit/s. The casts
    // drop any fraction.
    const std::string speedText = ci_->DataRateUnit == "bits"
                                      ? SizeSuffix(static_cast<int64_t>(ts.speed * 8)).BitRateUnit()
                                      : SizeSuffix(static_cast<int64_t>(ts.speed)).ByteRateUnit();
    std::string prefix, suffix;
    if (oneLine) {
      std::vector<std::string> parts;
      // The counts appear only while something is queued. With three queued and none finished the
      // suffix is " (xfr#0/3)"; with an empty queue it is left out.
      if (ts.totalTransfers > 0 && transferQueue_ > 0) {
        parts.push_back(strfmt::Sprintf("xfr#%d/%d", ts.transfers, ts.totalTransfers));
      }
      if (ts.totalChecks > 0 && checkQueue_ > 0) parts.push_back(strfmt::Sprintf("chk#%d/%d", ts.checks, ts.totalChecks));
      if (!parts.empty()) suffix = strfmt::Sprintf(" (%s)", strfmt::Join(parts, ", "));
      if (ci_->StatsOneLineDate) prefix = t.Local().Format(ci_->StatsOneLineDateFormat);
    } else {
      out += "\nTransferred:   \t";
    }
    const std::string eta = etaString(ts.bytes, ts.totalBytes, ts.speed);
    // Shared by both layouts: prefix and suffix stay empty in the block, and the single line gets
    // no newline.
    out += strfmt::Sprintf("%s%13s / %s, %s, %s, ETA %s%s", prefix, byteText(ts.bytes), byteText(ts.totalBytes),
                           percent(ts.bytes, ts.totalBytes), speedText, eta, suffix);
    // Building the text has this side effect, so each call to String also updates the terminal
    // title when the option is on.
    if (ci_->ProgressTerminalTitle) lib::terminal::WriteTerminalTitle("ETA: " + eta);
    if (!oneLine) {
      out += '\n';
      // The gravest note wins: a fatal error hides the retry hint, even if other errors could be
      // retried.
      if (errors_ != 0) {
        const char* note = fatalError_ ? " (fatal error encountered)"
                           : retryError_ ? " (retrying may help)"
                                         : " (no need to retry)";
        out += strfmt::Sprintf("Errors:        %10d%s\n", errors_, note);
      }
      if (ts.checks != 0 || ts.totalChecks != 0 || listed_ != 0) {
        out += strfmt::Sprintf("Checks:        %10d / %d, %s, Listed %d\n", ts.checks, ts.totalChecks,
                               percent(ts.checks, ts.totalChecks), listed_.load());
      }
      if (deletes_ != 0 || deletedDirs_ != 0) {
        out += strfmt::Sprintf("Deleted:       %10d (files), %d (dirs), %s (freed)\n", deletes_, deletedDirs_,
                               byteText(deletesSize_));
      }
      if (renames_ != 0) out += strfmt::Sprintf("Renamed:       %10d\n", renames_);
      if (ts.transfers != 0 || ts.totalTransfers != 0) {
        out += strfmt::Sprintf("Transferred:   %10d / %d, %s\n", ts.transfers, ts.totalTransfers,
                               percent(ts.transfers, ts.totalTransfers));
      }
      if (serverSideCopies_ != 0 || serverSideCopyBytes_ != 0) {
        out += strfmt::Sprintf("Server Side Copies:%6d @ %s\n", serverSideCopies_, byteText(serverSideCopyBytes_));
      }
      if (serverSideMoves_ != 0 || serverSideMoveBytes_ != 0) {
        out += strfmt::Sprintf("Server Side Moves:%7d @ %s\n", serverSideMoves_, byteText(serverSideMoveBytes_));
      }
      out += strfmt::Sprintf("Elapsed time:  %10ss\n", elapsedText(elapsed));
    }
  }
  // mu_ is released by now, so the two lists are formatted without holding it.
  if (!oneLine) {
    if (!checking_.empty()) {
      out += strfmt::Sprintf("Checking:\n%s\n", checking_.String(ctx_, inProgress_, &transferring_));
    }
    if (!transferring_.empty()) {
      out += strfmt::Sprintf("Transferring:\n%s\n", transferring_.String(ctx_, inProgress_, nullptr));
    }
  }
  return out;
}

rc::Params StatsInfo::RemoteStats(bool short_form) {
  const transferStats ts = calculateTransferStats();
  rc::Params out;
  {
    std::shared_lock lock(mu_);
    out["totalChecks"] = ts.totalChecks;
    out["totalTransfers"] = ts.totalTransfers;
    out["totalBytes"] = ts.totalBytes;
    out["transferTime"] = ts.transferTime;
    out["speed"] = ts.speed;
    out["bytes"] = ts.bytes;
    out["errors"] = errors_;
    out["fatalError"] = fatalError_;
    out["retryError"] = retryError_;
    out["checks"] = ts.checks;
    out["transfers"] = ts.transfers;
    out["deletes"] = deletes_;
    out["deletedDirs"] = deletedDirs_;
    out["renames"] = renames_;
    out["listed"] = listed_.load();
    out["elapsedTime"] = now().Sub(startTime_).Seconds();
    out["serverSideCopies"] = serverSideCopies_;
    out["serverSideCopyBytes"] = serverSideCopyBytes_;
    out["serverSideMoves"] = serverSideMoves_;
    out["serverSideMoveBytes"] = serverSideMoveBytes_;
    out["eta"] = etaJSON(ts.bytes, ts.totalBytes, ts.speed);
    // The key is left out, not set to null, when there is no error to report.
    if (errors_ > 0 && lastError_) out["lastError"] = lastError_.Message();
  }
  // An empty list leaves its key out as well, so readers must test for the key even in the long
  // form.
  if (!short_form) {
    if (!checking_.empty()) out["checking"] = checking_.remotes();
    if (!transferring_.empty()) out["transferring"] = transferring_.rcStats(inProgress_);
  }
  return out;
}

nlohmann::json StatsJSON(const rc::Params& stats) { return toJSON(rc::Value(stats)); }

void StatsInfo::Log() {
  const LogLevel level = ci_->StatsLogLevel;
  if (ci_->UseJSONLog) {
    // The object travels as the attribute "stats" and adds nothing to the message text. String and
    // RemoteStats each take their own figures, so the two can differ slightly while transfers run.
    fs::LogLevelPrintf(level, nullptr, "%v%v\n", String(), LogValueHide("stats", StatsJSON(RemoteStats(false))));
  } else {
    fs::LogLevelPrintf(level, nullptr, "%v\n", String());
  }
}

}  // namespace ferrow::fs::accounting
