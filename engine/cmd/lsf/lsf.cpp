/*
 * Lists a remote as one formatted line per entry, with the columns chosen by a string of format
 * letters. Register adds the command and ties its flags to the single object that flags() returns,
 * so the flag values reach Lsf through that shared state and not as arguments. Lsf walks the
 * format string once to set up two things in step: the formatter that builds each line, and the
 * options that tell the listing which details to collect. The listing then calls back for each
 * item, and the callback writes the line.
 */
#include "cmd/lsf/lsf.h"

#include <memory>

#include "base/platform/stdio.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/config_info.h"
#include "fs/operations/listformat.h"
#include "fs/operations/lsjson.h"
#include "fs/operations/operationsflags/operationsflags.h"

namespace ferrow::cmd::lsf {

namespace {

// A hash kind as a flag value.
class HashValue final : public flagset::Value {
 public:
  // Keeps a bare pointer and does not own it: the target must outlive this value, as Set writes
  // the parsed kind straight into it.
  explicit HashValue(fs::hash::Type* target) : target_(target) {}
  Error Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  std::string Type() const override { return "hashtype"; }

 private:
  fs::hash::Type* target_;
};

// The letters here must match the cases of the switch in Lsf. The blank line at the end sets off
// the shared filtering help that Register appends.
constexpr std::string_view kLong =
    "List the contents of the source path (directories and objects) to\n"
    "standard output in a form which is easy to parse by scripts. By\n"
    "default this will just be the names of the objects and directories,\n"
    "one per line. The directories will have a / suffix.\n"
    "\n"
    "Use the --format option to control what is shown for each file. The\n"
    "letters, in the order the fields are wanted:\n"
    "\n"
    "    p - path\n"
    "    s - size\n"
    "    t - modification time\n"
    "    h - hash\n"
    "    i - ID of object\n"
    "    o - Original ID of underlying object\n"
    "    m - MimeType of object if known\n"
    "    e - encrypted name\n"
    "    T - tier of storage if known, e.g. \"Hot\" or \"Cool\"\n"
    "    M - Metadata of object in JSON blob format, eg {\"key\":\"value\"}\n"
    "\n"
    "The fields are joined by --separator (\";\" by default), or written as\n"
    "CSV records with --csv. --dir-slash appends a \"/\" to directory names,\n"
    "--absolute puts a \"/\" in front of every path, --hash picks the hash\n"
    "that \"h\" shows, and --time-format picks the layout of \"t\" (\"max\"\n"
    "for the most precision the remote keeps).\n"
    "\n";

}  // namespace

// Built on the first call and kept until the program ends, so the field addresses that Register
// hands to the flag set stay valid.
Flags& flags() {
  static Flags f;
  return f;
}

std::string maxTimeFormat(time::Duration precision) {
  return fs::operations::operationsflags::MaxTimeFormat(precision);
}

Error Lsf(const Context& ctx, const fs::FsPtr& fsrc, io::Writer& out) {
  const Flags& f = flags();
  fs::operations::ListFormat list;
  list.SetSeparator(f.separator);
  list.SetCSV(f.csv);
  list.SetDirSlash(f.dirSlash);
  list.SetAbsolute(f.absolute);
  // Modification times and MIME types start switched off; the letters "t" and "m" turn them back
  // on below.
  fs::operations::ListJSONOpt opt{
      .Recurse = f.recurse, .NoModTime = true, .NoMimeType = true, .DirsOnly = f.dirsOnly, .FilesOnly = f.filesOnly};
  std::string_view format = f.format;
  // Columns come out in the order of the letters: "pst" adds path, size, then time. An empty
  // format adds none and is no error.
  while (!format.empty()) {
    auto [c, width] = utf8::DecodeRune(format);
    format.remove_prefix(width);
    switch (c) {
      case 'p':
        list.AddPath();
        break;
      case 't': {
        // Only "max" depends on the remote, through its precision; other text, empty included, is
        // passed on as the layout.
        std::string layout = f.timeFormat == "max" ? maxTimeFormat(fsrc->Precision()) : f.timeFormat;
        list.AddModTime(layout);
        opt.NoModTime = false;
        break;
      }
      case 's':
        list.AddSize();
        break;
      case 'h':
        list.AddHash(f.hashType);
        opt.ShowHash = true;
        // Must name the same kind as the AddHash call above, so that the hash collected is the one
        // the column shows.
        opt.HashTypes = {f.hashType.String()};
        break;
      case 'i':
        list.AddID();
        break;
      case 'o':
        list.AddOrigID();
        opt.ShowOrigIDs = true;
        break;
      case 'm':
        list.AddMimeType();
        opt.NoMimeType = false;
        break;
      case 'e':
        list.AddEncrypted();
        opt.ShowEncrypted = true;
        break;
      case 'T':
        list.AddTier();
        break;
      case 'M':
        list.AddMetadata();
        opt.Metadata = true;
        break;
      default: {
        // Written as a quoted character: 'x'.
        std::string quoted = "'";
        utf8::AppendRune(quoted, c);
        // Returns before the listing starts, so a bad letter anywhere in the format means no entry
        // is printed.
        return errors::New("unknown format character %s", quoted + "'");
      }
    }
  }
  fs::ConfigInfoPtr ci = fs::GetConfig(ctx);
  // Without -R only the top level is listed, unless --max-depth says more.
  Context lctx = ctx;
  // A negative depth counts as not set. With --max-depth 3 and no -R the context goes on unchanged
  // and the 3 stands.
  if (!f.recurse && ci->MaxDepth < 0) {
    auto [c, changed] = fs::AddConfig(ctx);
    changed->MaxDepth = 1;
    lctx = c;
  }
  return fs::operations::ListJSON(lctx, fsrc, "", opt, [&](const fs::operations::ListJSONItem& item) -> Error {
    fs::operations::ListJSONItem shown = item;
    // Directories show -1 whatever size the listing gave; the item is const, hence the copy.
    if (shown.IsDir) shown.Size = -1;
    (void)out.WriteString(list.Format(shown) + "\n");
    return nullptr;
  });
}

void Register() {
  auto& c = Root().AddCommand({
      .Use = "lsf remote:path",
      .Short = "List directories and objects in remote:path formatted for parsing.",
      .Long = std::string(kLong) + std::string(ls::lshelp::Help),
      .Annotations = {{"groups", "Filter,Listing"}},
      .RunE = [](command::Command& cmd, std::span<const std::string> args) -> Error {
        CheckArgs(1, 1, cmd, args);
        auto [fsrc, file] = newFsFileAddFilter(args[0]);
        Run(false, false, cmd, [&cmd, fsrc = fsrc]() -> Error {
          // Has to run before Lsf reads the separator. Changed tells a ";" the user typed from the
          // default ";": --csv alone gives commas, while --csv with --separator ";" keeps the
          // semicolon.
          if (flags().csv && !cmd.Flags().Changed("separator")) flags().separator = ",";
          return Lsf(context::Background(), fsrc, platform::Stdout());
        });
      },
  });
  // The same object Lsf reads when the command runs.
  Flags& f = flags();
  auto& set = c.Flags();
  (void)set.StringVarP(&f.format, "format", "F", "p", "Output format - see  help for details");
  (void)set.StringVarP(&f.timeFormat, "time-format", "t", "",
                       "Specify a custom time format, or 'max' for max precision supported by remote "
                       "(default: 2006-01-02 15:04:05)");
  (void)set.StringVarP(&f.separator, "separator", "s", ";", "Separator for the items in the format");
  (void)set.BoolVarP(&f.dirSlash, "dir-slash", "d", true, "Append a slash to directory names");
  (void)set.Var(std::make_unique<HashValue>(&f.hashType), "hash", "",
                "Use this hash when `h` is used in the format MD5|SHA-1|DropboxHash");
  (void)set.BoolVarP(&f.filesOnly, "files-only", "", false, "Only list files");
  (void)set.BoolVarP(&f.dirsOnly, "dirs-only", "", false, "Only list directories");
  (void)set.BoolVarP(&f.csv, "csv", "", false, "Output in CSV format");
  (void)set.BoolVarP(&f.absolute, "absolute", "", false, "Put a leading / in front of path names");
  (void)set.BoolVarP(&f.recurse, "recursive", "R", false, "Recurse into the listing");
}

}  // namespace ferrow::cmd::lsf
