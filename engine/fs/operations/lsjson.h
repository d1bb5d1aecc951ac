// The listing record of one entry, as every listing shows it to a user or a
// program: the `lsf` lines, the remote-control listing calls and the
// destination-after report are all made from it.
//
//   auto lj = operations::newListJSON(ctx, f, "photos", {.ShowHash = true});
//   auto item = (*lj)->entry(ctx, entry);   // null: the entry is not listed
//   std::string json = item->MarshalJSON();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/crypt/cipher.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/hash/hash.h"
#include "fs/types.h"

namespace ferrow::fs::operations {

// A time and the layout it is written in; the zero time is written "".
struct Timestamp {
  time::Time When;
  std::string Format;

  std::string MarshalJSON() const;
};

// The layout of a listing's times for a remote of that precision: RFC 3339
// with as many fraction digits as the precision holds, trailing zeros kept.
std::string FormatForPrecision(time::Duration precision);

struct ListJSONItem {
  std::string Path;
  std::string Name;
  std::string EncryptedPath;
  std::string Encrypted;
  int64_t Size = 0;
  std::string MimeType;
  Timestamp ModTime;
  bool IsDir = false;
  std::map<std::string, std::string> Hashes;
  std::string ID;
  std::string OrigID;
  std::string Tier;
  bool IsBucket = false;
  fs::Metadata Metadata;

  // The keys in field order; empty optional fields are left out.
  std::string MarshalJSON() const;
};

struct ListJSONOpt {
  bool Recurse = false;
  bool NoModTime = false;
  bool NoMimeType = false;
  bool ShowEncrypted = false;
  bool ShowOrigIDs = false;
  bool ShowHash = false;
  bool DirsOnly = false;
  bool FilesOnly = false;
  bool Metadata = false;
  std::vector<std::string> HashTypes;

  // The keys the remote-control calls read the options under.
  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"recurse", &ListJSONOpt::Recurse, "Recurse"},
                      Field{"noModTime", &ListJSONOpt::NoModTime, "NoModTime"},
                      Field{"noMimeType", &ListJSONOpt::NoMimeType, "NoMimeType"},
                      Field{"showEncrypted", &ListJSONOpt::ShowEncrypted, "ShowEncrypted"},
                      Field{"showOrigIDs", &ListJSONOpt::ShowOrigIDs, "ShowOrigIDs"},
                      Field{"showHash", &ListJSONOpt::ShowHash, "ShowHash"},
                      Field{"dirsOnly", &ListJSONOpt::DirsOnly, "DirsOnly"},
                      Field{"filesOnly", &ListJSONOpt::FilesOnly, "FilesOnly"},
                      Field{"metadata", &ListJSONOpt::Metadata, "Metadata"},
                      Field{"hashTypes", &ListJSONOpt::HashTypes, "HashTypes"}};
  }
};

// The lister of one remote path. Read-only once made.
class listJSON {
 public:
  // The record of one entry, or null when the options leave it out. The
  // error is always empty: problems with one entry are logged.
  Result<std::shared_ptr<ListJSONItem>> entry(const Context& ctx, const DirEntryPtr& entry) const;

  FsPtr fsrc;
  std::string remote;
  std::string format;
  ListJSONOpt opt;
  backend::crypt::CipherPtr cipher;
  std::vector<hash::Type> hashTypes;
  bool dirs = true;
  bool files = true;
  bool canGetTier = false;
  bool isBucket = false;
  bool showHash = false;
};

Result<std::shared_ptr<listJSON>> newListJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote,
                                              const ListJSONOpt& opt);

// ListJSON hands the record of every entry under the path to callback, in
// the walker's order, one call at a time.
Error ListJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote, const ListJSONOpt& opt,
               const std::function<Error(const ListJSONItem&)>& callback);

// StatJSON gives the record of one path (relative to the root), or null
// when there is none.
Result<std::shared_ptr<ListJSONItem>> StatJSON(const Context& ctx, const FsPtr& fsrc, std::string_view remote,
                                               const ListJSONOpt& opt);

}  // namespace ferrow::fs::operations
