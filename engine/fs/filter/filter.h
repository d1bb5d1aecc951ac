// The filter: which files and directories a run lists, compares and
// transfers. It combines path rules, a modification-time window, size
// limits, metadata rules, a hash partition of names, an explicit files-from
// list that overrides everything else, and marker files that exclude the
// directory holding them.
//
// A built filter is immutable and read by any number of tasks at once.
// Contexts carry filters as published snapshots: Reload builds a new filter
// and publishes it, so a reader sees either the old filter or the new one,
// whole. Changes (AddFile, Add, AddRule, Clear) are for setting up a filter
// before it is shared, as on the private copy AddConfig gives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "fs/filter/rules.h"
#include "fs/parseduration.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::filter {

// An object's metadata, key to value.
using Metadata = std::map<std::string, std::string>;

// The record of the "filter" option block.
struct Options {
  bool DeleteExcluded = false;
  filter::RulesOpt RulesOpt{};
  std::vector<std::string> ExcludeFile{};
  std::vector<std::string> FilesFrom{};
  std::vector<std::string> FilesFromRaw{};
  filter::RulesOpt MetaRules{};
  fs::Duration MinAge = DurationOff;
  fs::Duration MaxAge = DurationOff;
  SizeSuffix MinSize{-1};  // off
  SizeSuffix MaxSize{-1};
  bool IgnoreCase = false;
  std::string HashFilter{};

  bool operator==(const Options&) const = default;

  // The option keys; the path rule lists stand at the top level, the
  // metadata ones get "metadata_" in front.
  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"delete_excluded", &Options::DeleteExcluded, "DeleteExcluded"},
                      Field{"", &Options::RulesOpt, "RulesOpt"},
                      Field{"exclude_if_present", &Options::ExcludeFile, "ExcludeFile"},
                      Field{"files_from", &Options::FilesFrom, "FilesFrom"},
                      Field{"files_from_raw", &Options::FilesFromRaw, "FilesFromRaw"},
                      Field{"metadata", &Options::MetaRules, "MetaRules"},
                      Field{"min_age", &Options::MinAge, "MinAge"},
                      Field{"max_age", &Options::MaxAge, "MaxAge"},
                      Field{"min_size", &Options::MinSize, "MinSize"},
                      Field{"max_size", &Options::MaxSize, "MaxSize"},
                      Field{"ignore_case", &Options::IgnoreCase, "IgnoreCase"},
                      Field{"hash_filter", &Options::HashFilter, "HashFilter"}};
  }
};

// The set of exact remote paths of a files-from list.
using FilesMap = std::unordered_set<std::string>;

class Filter {
 public:
  // Answers whether a file of the remote exists at a path; the absent kinds
  // of error ("object not found", not a regular file, permission denied)
  // give false, any other error is returned.
  using FileExistsFn = std::function<Result<bool>(const Context& ctx, const std::string& path)>;
  using DirFilterFn = std::function<Result<bool>(std::string_view dir)>;

  Options Opt;
  time::Time ModTimeFrom;  // zero: no lower bound (from max_age)
  time::Time ModTimeTo;    // zero: no upper bound (from min_age)

  // Add places one glob into the file rules, the directory rules, or both,
  // with the directory rules derived from a file glob.
  Error Add(bool include, std::string_view glob);
  // AddRule reads one rule line ("+ glob", "- glob", or "!" to clear).
  Error AddRule(std::string_view line);
  // AddFile adds a path to the files-from set and its parents to the
  // listable directories. Never fails.
  Error AddFile(std::string_view file);
  // Files gives the files-from set, null when no files-from option is given.
  const FilesMap* Files() const { return files_ ? &*files_ : nullptr; }
  bool HaveFilesFrom() const { return files_.has_value(); }
  // Clear empties the file, directory and metadata rules; bounds, limits,
  // the files-from set and the hash partition stay.
  void Clear();

  // InActive: the filter can exclude nothing.
  bool InActive() const;
  // IncludeRemote decides a path by the files-from set, the hash partition
  // and the file rules.
  bool IncludeRemote(std::string_view remote) const;
  // Include is the full decision for an object; metadata may be null.
  bool Include(std::string_view remote, int64_t size, const time::Time& modTime, const Metadata* metadata) const;
  // What Include reads beyond path and size, so a caller fetches only that.
  bool NeedsModTime() const { return !ModTimeFrom.IsZero() || !ModTimeTo.IsZero(); }
  bool NeedsMetadata() const { return metaRules_.len() > 0; }

  // IncludeDirectory gives the directory decision for a remote whose files
  // exists answers about.
  DirFilterFn IncludeDirectory(const Context& ctx, FileExistsFn exists) const;
  // DirContainsExcludeFile: one of the exclude_if_present names is a file in dir.
  Result<bool> DirContainsExcludeFile(const Context& ctx, const FileExistsFn& exists, std::string_view dir) const;
  // IsExcludeFile: the base name of an object's path is an exclude_if_present
  // name (a listing holds a marker file when one of its objects is).
  bool IsExcludeFile(std::string_view objectRemote) const;

  // UsesDirectoryFilters: the directory rules can rule out a directory.
  bool UsesDirectoryFilters() const;
  // DumpFilters gives the filter in readable lines.
  std::string DumpFilters() const;

  const rules& FileRules() const { return fileRules_; }
  const rules& DirRules() const { return dirRules_; }
  const rules& MetaRules() const { return metaRules_; }
  uint64_t HashFilterN() const { return hashFilterN_; }
  uint64_t HashFilterK() const { return hashFilterK_; }

 private:
  friend Result<std::shared_ptr<Filter>> NewFilter(const Options& opt, time::Clock& clock);

  Error addDirGlobs(bool include, std::string_view fileGlob);
  bool includeHash(std::string_view remote) const;

  rules fileRules_;
  rules dirRules_;
  rules metaRules_;
  std::optional<FilesMap> files_;
  std::optional<FilesMap> dirs_;
  uint64_t hashFilterN_ = 0;
  uint64_t hashFilterK_ = 0;
};

// NewFilter builds a filter from opt; ages count back from clock's now.
Result<std::shared_ptr<Filter>> NewFilter(const Options& opt, time::Clock& clock = time::SystemClock());
// NewFilter without options builds from the block's record.
Result<std::shared_ptr<Filter>> NewFilter();

// The block's options record, read and written whole.
Options GetOpt();
void SetOpt(Options opt);

// Reload rebuilds the context's filter (the default filter when the context
// carries none) from the block's record and publishes it; on error the old
// filter stays.
Error Reload(const Context& ctx);
// GetConfig gives the context's filter, else the default filter.
std::shared_ptr<const Filter> GetConfig(const Context& ctx);
std::shared_ptr<const Filter> GetConfig();
// SetDefault publishes fi as the filter of every context that carries none.
void SetDefault(std::shared_ptr<const Filter> fi);
// AddConfig gives a new context carrying a private copy of the context's
// filter, and that copy for the caller to change before use.
std::pair<Context, std::shared_ptr<Filter>> AddConfig(const Context& ctx);
// CopyConfig gives dst carrying src's filter (shared: a Reload through either
// reaches both), or dst unchanged when src carries none.
Context CopyConfig(const Context& dst, const Context& src);
// ReplaceConfig gives a new context carrying fi.
Context ReplaceConfig(const Context& ctx, std::shared_ptr<const Filter> fi);
// The use-filter flag: a filter-aware backend applies the filter itself
// while listing for this call.
Context SetUseFilter(const Context& ctx, bool useFilter);
bool GetUseFilter(const Context& ctx);

}  // namespace ferrow::fs::filter
