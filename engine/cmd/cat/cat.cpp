/*
 * Adds the cat command, which writes the files under a remote path to standard output. The flag
 * values live in one function-local object that the command line fills in; when the command runs
 * it takes a copy, reports clashing options and turns --head and --tail into the single pair of
 * offset and count that the Cat operation takes. With --discard the data goes to a discarding
 * writer instead.
 */
#include "cmd/cat/cat.h"

#include "base/io/io.h"
#include "base/platform/stdio.h"
#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/log.h"
#include "fs/operations/rcat.h"

namespace ferrow::cmd::cat {

namespace {

struct Flags {
  int64_t head = 0;
  int64_t tail = 0;
  int64_t offset = 0;
  // -1 stands for no count given, which leaves 0 free as a count of its own.
  int64_t count = -1;
  bool discard = false;
  std::string separator;
};

Flags& flags() {
  static Flags f;
  return f;
}

constexpr std::string_view kLong =
    "Sends any files to standard output.\n"
    "\n"
    "You can use it like this to output a single file\n"
    "\n"
    "    ferrow cat remote:path/to/file\n"
    "\n"
    "Or like this to output any file in dir or its subdirectories.\n"
    "\n"
    "    ferrow cat remote:path/to/dir\n"
    "\n"
    "Or like this to output any .txt files in dir or its subdirectories.\n"
    "\n"
    "    ferrow --include \"*.txt\" cat remote:path/to/dir\n"
    "\n"
    "Use the --head flag to print characters only at the start, --tail for\n"
    "the end and --offset and --count to print a section in the middle.\n"
    "Note that if offset is negative it will count from the end, so\n"
    "--offset -1 --count 1 is equivalent to --tail 1.\n"
    "\n"
    "Use the --separator flag to print a separator value between files. Be\n"
    "sure to shell-escape special characters.\n"
    "\n";

}  // namespace

void Register() {
  auto& c = Root().AddCommand({
      .Use = "cat remote:path",
      .Short = "Concatenates any files and sends them to stdout.",
      .Long = std::string(kLong) + std::string(ls::lshelp::Help),
      .Annotations = {{"groups", "Filter,Listing"}},
      .RunE = [](command::Command& cmd, std::span<const std::string> args) -> Error {
        // A copy, so that the changes to offset and count below stay out of the object bound to
        // the flags.
        Flags f = flags();
        const bool rangeGiven = f.offset != 0 || f.count >= 0;
        if ((f.head > 0 && (f.tail > 0 || rangeGiven)) || (f.tail > 0 && rangeGiven)) {
          fs::Fatalf(nullptr, "Can only use one of  --head, --tail or --offset with --count");
        }
        if (f.head > 0) {
          f.offset = 0;
          f.count = f.head;
        }
        if (f.tail > 0) {
          // A negative offset counts from the end and a count of -1 sets no limit, so --tail 5
          // becomes offset -5 and reads to the end.
          f.offset = -f.tail;
          f.count = -1;
        }
        CheckArgs(1, 1, cmd, args);
        auto [fsrc, file] = newFsFileAddFilter(args[0]);
        static io::DiscardWriter discard;
        io::Writer& out = f.discard ? static_cast<io::Writer&>(discard) : platform::Stdout();
        Run(false, false, cmd, [&, fsrc = fsrc]() -> Error {
          return fs::operations::Cat(context::Background(), fsrc, out, f.offset, f.count, f.separator);
        });
      },
  });
  // The flag set is given the addresses of these fields, so they have to outlive this function;
  // the static object in flags() does.
  Flags& f = flags();
  auto& set = c.Flags();
  (void)set.Int64VarP(&f.head, "head", "", 0, "Only print the first N characters");
  (void)set.Int64VarP(&f.tail, "tail", "", 0, "Only print the last N characters");
  (void)set.Int64VarP(&f.offset, "offset", "", 0, "Start printing at offset N (or from end if -ve)");
  (void)set.Int64VarP(&f.count, "count", "", -1, "Only print N characters");
  (void)set.BoolVarP(&f.discard, "discard", "", false, "Discard the output instead of printing");
  (void)set.StringVarP(&f.separator, "separator", "", "", "Separator to use between objects when printing multiple files");
}

}  // namespace ferrow::cmd::cat
