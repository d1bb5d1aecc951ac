// The records the app keeps about a profile, their JSON forms, and the
// app's random identifiers. Records are values: a change makes a new record
// through `copyWith`, which offers only the fields that may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/models/datetime.h"

namespace pellumar {

// The engine options of each mode are the run plan's.
enum class SpeedMode { balanced, max };

// The mode's stored name, and the mode of a stored name (`balanced` for a
// name that matches neither).
std::string_view speedModeName(SpeedMode mode);
SpeedMode speedModeFromName(std::string_view name);

// What a pair's card says of a run that began and never ended.
inline constexpr char kRunInterrupted[] = "Stopped before it finished. Run again to back up the rest.";

// The result of the last run of a pair.
struct RunSummary {
  DateTime finished;
  bool ok = false;
  std::string message;
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const RunSummary&) const = default;
};

// One cloud account signed in to.
struct Account {
  std::string id;     // "acct" and 6 identifier symbols
  std::string type;   // the engine backend name: "drive"
  std::string label;  // shown for the account
  bool operator==(const Account&) const = default;
};

// One local folder backed up to one cloud folder.
struct SyncPair {
  std::string id;  // "pair-" and 8 identifier symbols
  std::string name;
  std::string localPath;
  std::string accountId;
  std::string cloudPath;
  bool encrypt = false;
  bool mediaOnly = true;
  bool mirrorDeletes = false;
  std::optional<RunSummary> lastRun;
  // When a run of the pair began that has not stored its summary yet: set
  // as a run starts, cleared when its summary is stored. Still set after
  // the app was closed or killed during a run.
  std::optional<DateTime> runStarted;

  // What a copy may change: the folders and the encryption choice are fixed
  // once the pair exists.
  struct Changes {
    std::optional<std::string> name;
    std::optional<bool> mediaOnly;
    std::optional<bool> mirrorDeletes;
    std::optional<std::optional<RunSummary>> lastRun;
    std::optional<std::optional<DateTime>> runStarted;
  };
  SyncPair copyWith(Changes changes) const;
  // How the last run ended, as the pair's card shows it: a run that began
  // and never stored its summary as stopped at its start time, with
  // kRunInterrupted; otherwise the last summary, or none.
  std::optional<RunSummary> lastRunShown() const;
  bool operator==(const SyncPair&) const = default;
};

// The profile; one file per profile.
struct ProfileData {
  std::string id;  // "p-" and 8 identifier symbols
  std::string name;
  std::vector<Account> accounts;
  std::vector<SyncPair> pairs;
  SpeedMode speed = SpeedMode::balanced;
  int64_t deleteSafetyLimit = 25;

  // What a copy may change: `id` and `name` never change.
  struct Changes {
    std::optional<std::vector<Account>> accounts;
    std::optional<std::vector<SyncPair>> pairs;
    std::optional<SpeedMode> speed;
    std::optional<int64_t> deleteSafetyLimit;
  };
  ProfileData copyWith(Changes changes) const;

  // The first account with this id, or none.
  std::optional<Account> account(std::string_view accountId) const;

  // The profile file's text (two-space indentation, no final line break),
  // and the profile read from it. A read fails with a FormatException that
  // names the key or the byte offset, never the text it read.
  std::string toJsonString() const;
  static ProfileData fromJsonString(std::string_view text);
  bool operator==(const ProfileData&) const = default;
};

// An OAuth token; kept only in the protected store.
struct OAuthToken {
  std::string accessToken;
  std::string refreshToken;
  DateTime expiry;

  // Compact JSON with exactly "access_token", "refresh_token", "expiry".
  std::string toJsonString() const;
  static OAuthToken fromJsonString(std::string_view text);
  bool operator==(const OAuthToken&) const = default;
};

// `length` symbols drawn uniformly from "abcdefghijkmnpqrstuvwxyz23456789"
// with the cryptographic random source.
std::string shortId(int length = 8);
std::string newProfileId();  // "p-" + 8
std::string newPairId();     // "pair-" + 8
std::string newAccountId();  // "acct" + 6

}  // namespace pellumar
