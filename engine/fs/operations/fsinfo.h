// Operations on a remote as a whole and on storage classes: changing the
// storage tier of one file or of every file, making or removing a public
// link, and the description of a remote the remote-control interface
// gives.
//
//   if (Error err = operations::SetTier(ctx, f, "Archive")) return err;
//   auto url = operations::PublicLink(ctx, f, "photos", fs::DurationOff, false);
//   std::string json = operations::GetFsInfo(f).MarshalJSON();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// SetTierFile moves one object to the storage tier: "remote object does
// not implement SetTier" when the object has no tiers; a failure of the
// remote is logged and returned.
Error SetTierFile(const Context& ctx, const ObjectPtr& o, std::string_view tier);

// SetTier moves every object of f (filters and --max-depth applied) to the
// tier. Objects that fail are only logged; the result is the listing's.
Error SetTier(const Context& ctx, const FsPtr& f, std::string_view tier);

// PublicLink makes a link to the path that anyone may open, valid for
// expire, or with unlink removes it: "%v doesn't support public links"
// when f has none.
Result<std::string> PublicLink(const Context& ctx, const FsPtr& f, std::string_view remote, time::Duration expire,
                               bool unlink);

// The description of a remote.
struct FsInfo {
  std::string Name;
  std::string Root;
  std::string String;
  time::Duration Precision;
  std::vector<std::string> Hashes;  // the kinds' names in bit order
  std::map<std::string, bool> Features;
  std::shared_ptr<const fs::MetadataInfo> MetadataInfo;  // null when the backend has none

  // The keys are the field names; Precision in whole nanoseconds, Hashes
  // never null, MetadataInfo null when absent.
  std::string MarshalJSON() const;
};

// GetFsInfo describes f; the metadata description comes from the backend
// its configuration string names.
FsInfo GetFsInfo(const FsPtr& f);

}  // namespace ferrow::fs::operations
