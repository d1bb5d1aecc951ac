/*
 * Ties the report options of the command line to a LoggerOpt and turns the parsed names into open
 * writers. AddLoggerFlags has to run before parsing, since it binds each option to a field of opt
 * or names. ConfigureLoggers runs after parsing: it settles the time layout and list format,
 * creates the lister for the destination, and then gives each requested report a writer in opt.
 * The function it returns shares ownership of the opened files and closes them once the run is
 * over.
 */
#include "fs/operations/operationsflags/operationsflags.h"

#include <memory>
#include <vector>

#include "base/platform/stdio.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/file/file.h"

namespace ferrow::fs::operations::operationsflags {

namespace {

namespace flags = fs::config::flags;

// A hash kind as a flag value.
class HashValue final : public flagset::Value {
 public:
  // The target is borrowed, not owned, so it has to live as long as the flag. Parsing is left to
  // hash::Type, whose error for a bad name is passed on by Set.
  explicit HashValue(hash::Type* target) : target_(target) {}
  Error Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  std::string Type() const override { return "hashtype"; }

 private:
  hash::Type* target_;
};

// Standard output as a shared writer that is never closed.
WriterPtr StdoutWriter() {
  // The empty deleter keeps the release of the last pointer from destroying a stream that this
  // pointer does not own.
  return WriterPtr(&platform::Stdout(), [](io::Writer*) {});
}

// MaxTimeFormat appends its fraction digits to this layout, so it has to end with the seconds.
constexpr std::string_view kDefaultLayout = "2006-01-02 15:04:05";

}  // namespace

// The defaults quoted in this text are set in AddLoggerFlags, so a changed default has to be
// changed in both places.
const std::string_view Help = R"(
**Reports**

The flags below write a report of what the command found for each file,
one file name a line. Each names a file to write, or "-" for standard
output; the file is created, or emptied when it exists.

- `--match` lists the files that are identical on both sides.
- `--differ` lists the files on both sides that are not identical.
- `--missing-on-dst` lists the files that are only on the source.
- `--missing-on-src` lists the files that are only on the destination.
- `--error` lists the files that could not be read or hashed.
- `--combined` lists every file, each name after a sign and a space:
  `=` identical, `*` different, `+` only on the source, `-` only on the
  destination, `!` an error.
- `--dest-after` lists what is on the destination once the command has
  run, in the line format of the options that follow.

The line format of `--dest-after` is set as for the `lsf` command:
`--format`/`-F` (default "p", the path), `--separator`/`-s` (default
";"), `--timeformat`/`-t` (a time layout, or "max" for the precision the
destination keeps), `--hash` (the hash of the `h` column), `--dir-slash`,
`--files-only` (the default), `--dirs-only`, `--csv` and `--absolute`.

With `--no-traverse` the destination is not listed, so `--combined`
names no files that are only on the destination, `--missing-on-src` is
empty and `--dest-after` is incomplete.
)";

// A name of "-" counts as set, because it asks for a report too. A new report name has to be added
// to this list and to the table in ConfigureLoggers.
bool AddLoggerFlagsOptions::AnySet() const {
  for (const std::string* n : {&Combined, &MissingOnSrc, &MissingOnDst, &Match, &Differ, &ErrFile, &DestAfter}) {
    if (!n->empty()) return true;
  }
  return false;
}

void AddLoggerFlags(flagset::FlagSet& set, LoggerOpt& opt, AddLoggerFlagsOptions& names) {
  flags::StringVarP(set, &names.Combined, "combined", "", "", "Make a combined report of changes to this file", "Sync");
  flags::StringVarP(set, &names.MissingOnSrc, "missing-on-src", "", "",
                    "Report all files missing from the source to this file", "Sync");
  flags::StringVarP(set, &names.MissingOnDst, "missing-on-dst", "", "",
                    "Report all files missing from the destination to this file", "Sync");
  flags::StringVarP(set, &names.Match, "match", "", "", "Report all matching files to this file", "Sync");
  flags::StringVarP(set, &names.Differ, "differ", "", "", "Report all non-matching files to this file", "Sync");
  flags::StringVarP(set, &names.ErrFile, "error", "", "",
                    "Report all files with errors (hashing or reading) to this file", "Sync");
  flags::StringVarP(set, &names.DestAfter, "dest-after", "", "", "Report all files that exist on the dest post-sync",
                    "Sync");
  flags::StringVarP(set, &opt.Format, "format", "F", "p", "Output format - see lsf help for details", "Sync");
  flags::StringVarP(set, &opt.TimeFormat, "timeformat", "t", "",
                    "Specify a custom time format, or 'max' for max precision "
                    "supported by remote "
                    "(default: 2006-01-02 15:04:05)",
                    "");
  flags::StringVarP(set, &opt.Separator, "separator", "s", ";", "Separator for the items in the format", "Sync");
  flags::BoolVarP(set, &opt.DirSlash, "dir-slash", "d", true, "Append a slash to directory names", "Sync");
  // The default is stored in the target directly, because HashValue has no default of its own and
  // reads its text through the pointer.
  opt.HashType = hash::MD5;
  flags::FVarP(set, std::make_unique<HashValue>(&opt.HashType), "hash", "",
               "Use this hash when `h` is used in the format MD5|SHA-1|DropboxHash", "Sync");
  flags::BoolVarP(set, &opt.FilesOnly, "files-only", "", true, "Only list files", "Sync");
  flags::BoolVarP(set, &opt.DirsOnly, "dirs-only", "", false, "Only list directories", "Sync");
  flags::BoolVarP(set, &opt.Csv, "csv", "", false, "Output in CSV format", "Sync");
  flags::BoolVarP(set, &opt.Absolute, "absolute", "", false, "Put a leading / in front of path names", "Sync");
}

std::string MaxTimeFormat(time::Duration precision) {
  int digits = 9;
  // Starts at nine digits and drops one for each power of ten of nanoseconds that the precision
  // exceeds. For 2ms, which is 2,000,000ns, the limits 1 to 1,000,000 are passed, seven in all,
  // and two digits remain. One second passes nine limits and leaves none; the test on digits ends
  // the loop there for coarser precisions as well.
  for (time::Duration limit = time::Nanosecond; digits > 0 && precision > limit; limit = limit * 10) digits--;
  std::string layout(kDefaultLayout);
  if (digits > 0) layout += "." + std::string(static_cast<std::size_t>(digits), '0');
  return layout;
}

Result<std::function<void()>> ConfigureLoggers(const Context& ctx, const FsPtr& fdst, const flagset::FlagSet* flags,
                                               LoggerOpt& opt, const AddLoggerFlagsOptions& names) {
  // The word max is replaced by a real layout before the list format is set up from opt.
  if (opt.TimeFormat == "max") opt.TimeFormat = MaxTimeFormat(fdst->Precision());
  SetListFormat(opt, ctx, flags);
  // The lister is created before any report file is opened, so a failure here leaves no file to
  // close and no existing report emptied.
  auto lj = newListJSON(ctx, fdst, "", opt.JSONOpt);
  if (!lj) return Unexpected(lj.error());
  opt.LJ = *lj;

  // The list is shared with the close function, which outlives this call. Clearing it makes a
  // second call of that function do nothing. The writers in opt also hold the files, so after
  // closing they still point at closed files and must not be written to.
  auto opened = std::make_shared<std::vector<std::shared_ptr<lib::file::File>>>();
  auto closeAll = [opened] {
    for (const auto& f : *opened) {
      // A failed close is logged and the loop goes on, so the remaining files are still closed.
      if (Error err = f->Close()) Errorf(nullptr, "Failed to close report output: %v", err);
    }
    opened->clear();
  };
  struct Target {
    const std::string* name;
    WriterPtr* writer;
  };
  for (const Target& t : {Target{&names.Combined, &opt.Combined}, Target{&names.MissingOnSrc, &opt.MissingOnSrc},
                          Target{&names.MissingOnDst, &opt.MissingOnDst}, Target{&names.Match, &opt.Match},
                          Target{&names.Differ, &opt.Differ}, Target{&names.ErrFile, &opt.Error},
                          Target{&names.DestAfter, &opt.DestAfter}}) {
    // Clearing the writer first drops one left from an earlier use of opt. A report without a name
    // therefore ends up with a null writer, which the checks after the loop rely on.
    t.writer->reset();
    if (t.name->empty()) continue;
    // Standard output is not added to the opened list, so the close function leaves it alone.
    if (*t.name == "-") {
      *t.writer = StdoutWriter();
      continue;
    }
    auto f = lib::file::OpenFile(*t.name, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f) {
      // Files opened so far stay on disk; their descriptors do not leak.
      closeAll();
      return Unexpected(f.error());
    }
    std::shared_ptr<lib::file::File> file = std::move(*f);
    opened->push_back(file);
    *t.writer = file;
  }

  // The checks test the writers, which are null for reports nobody asked for, so a warning appears
  // just for a requested report.
  if (GetConfig(ctx)->NoTraverse) {
    if (opt.Combined)
      LogPrint(LogLevelWarning, nullptr, "--no-traverse does not list any deletes (-) in --combined output\n");
    if (opt.MissingOnSrc)
      LogPrint(LogLevelWarning, nullptr, "--no-traverse makes --missing-on-src produce empty output\n");
    if (opt.DestAfter)
      LogPrint(LogLevelWarning, nullptr, "--no-traverse makes --dest-after produce incomplete output\n");
  }
  return std::function<void()>(closeAll);
}

}  // namespace ferrow::fs::operations::operationsflags
