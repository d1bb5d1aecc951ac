/*
 * Builds the table that describes the filter options: name, record field, help text, default and
 * groups. Single options are written out row by row, while the rule options come from one template
 * list expanded twice, for files and for metadata. The table is built on the first call and shared
 * by reference afterwards.
 */
#include "fs/filter/options.h"

#include <string>
#include <vector>

namespace ferrow::fs::filter {
namespace {

Option Row(std::string name, std::string field, std::string help, AnyValue def, std::string groups = "Filter") {
  Option o;
  o.Name = std::move(name);
  o.FieldName = std::move(field);
  o.Help = std::move(help);
  o.Groups = std::move(groups);
  o.Default = std::move(def);
  return o;
}

// An empty list of strings, so that the default still carries the option's type.
AnyValue NoList() { return AnyValue::Of(std::vector<std::string>{}); }

}  // namespace

const fs::Options& OptionsInfo() {
  static const fs::Options table = [] {
    // Age and size defaults are read from a fresh record, so the table follows the record's own
    // initial values.
    const Options defaults;
    fs::Options t = {
        Row("delete_excluded", "DeleteExcluded", "Delete files on dest excluded from sync", AnyValue::Of(false)),
        Row("exclude_if_present", "ExcludeFile", "Exclude directories if filename is present", NoList()),
        Row("files_from", "FilesFrom", "Read list of source-file names from file (use - to read from stdin)",
            NoList()),
        Row("files_from_raw", "FilesFromRaw",
            "Read list of source-file names from file without any processing of lines (use - to read from stdin)",
            NoList()),
        Row("min_age", "MinAge", "Only transfer files older than this in s or suffix ms|s|m|h|d|w|M|y",
            AnyValue::Of(defaults.MinAge)),
        Row("max_age", "MaxAge", "Only transfer files younger than this in s or suffix ms|s|m|h|d|w|M|y",
            AnyValue::Of(defaults.MaxAge)),
        Row("min_size", "MinSize", "Only transfer files bigger than this in KiB or suffix B|K|M|G|T|P",
            AnyValue::Of(defaults.MinSize)),
        Row("max_size", "MaxSize", "Only transfer files smaller than this in KiB or suffix B|K|M|G|T|P",
            AnyValue::Of(defaults.MaxSize)),
        Row("ignore_case", "IgnoreCase", "Ignore case in filters (case insensitive)", AnyValue::Of(false)),
        Row("hash_filter", "HashFilter", "Partition filenames by hash k/n or randomly @/n",
            AnyValue::Of(std::string())),
    };
    struct RuleRow {
      std::string_view name;
      std::string_view field;
      std::string_view help;  // "%s" stands for "file" or "metadata"
    };
    // Six templates, used for two rule sets, give twelve rows.
    const RuleRow ruleRows[] = {
        {"filter", "FilterRule", "Add a %s filtering rule"},
        {"filter_from", "FilterFrom", "Read %s filtering patterns from a file (use - to read from stdin)"},
        {"exclude", "ExcludeRule", "Exclude %ss matching pattern"},
        {"exclude_from", "ExcludeFrom", "Read %s exclude patterns from file (use - to read from stdin)"},
        {"include", "IncludeRule", "Include %ss matching pattern"},
        {"include_from", "IncludeFrom", "Read %s include patterns from file (use - to read from stdin)"},
    };
    // Joins the prefix and the record name to each template: "metadata_" and "MetaRules" turn
    // "exclude" into "metadata_exclude" with the field "MetaRules.ExcludeRule".
    auto addRules = [&](std::string_view keyPrefix, std::string_view record, std::string_view what,
                        std::string_view groups) {
      for (const RuleRow& r : ruleRows) {
        std::string help(r.help);
        // Every help template must contain "%s": if find came back with npos, replace would throw.
        // "Add a %s filtering rule" becomes "Add a file filtering rule".
        help.replace(help.find("%s"), 2, what);
        t.push_back(Row(std::string(keyPrefix) + std::string(r.name), std::string(record) + "." + std::string(r.field),
                        std::move(help), NoList(), std::string(groups)));
      }
    };
    addRules("", "RulesOpt", "file", "Filter");
    addRules("metadata_", "MetaRules", "metadata", "Filter,Metadata");
    // Has to follow addRules, which creates the "filter" row; "metadata_filter" gets no short
    // form.
    t.Get("filter")->ShortOpt = "f";
    return t;
  }();
  return table;
}

}  // namespace ferrow::fs::filter
