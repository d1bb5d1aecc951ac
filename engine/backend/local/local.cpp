// Registration, options and construction of the local remote, its root,
// disk usage, hash kinds, precision and backend command.
#include "backend/local/local.h"


#include <cerrno>

#include "backend/local/object.h"
#include "backend/local/windows.h"
#include "base/errors/syscall.h"
#include "base/path/path.h"
#include "base/platform/dirs.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "base/strfmt/strings.h"
#include "base/time/clock.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/newfs.h"
#include "fs/registry.h"
#include "lib/file/file.h"

namespace ferrow::backend::local {

using fs::config::configstruct::AnyValue;

// Connects the local disk to the fs registry and builds an Fs for a path given by the user.
// Register publishes the options, metadata help and a factory that calls Fs::NewFs. NewFs turns
// the config map into Options, cleans the root, stores both forms of it through setRoot, fills in
// the features and then looks at the disk to see whether the root names a file. Because setRoot
// and lstat read opt_, the options have to be in place before either runs. Precision is measured
// on first use and kept, while the mode and error helpers at the top hold no state.
bool IsLinkMode(uint32_t mode) { return (mode & 0x08080000) != 0; }
// The two masks differ only in 0x08000000, so with linksTranslated a mode that carries this bit
// still counts as regular. NewFs depends on that to accept a link as a file root. The other bit
// IsLinkMode tests, 0x00080000, is in both masks and rules a mode out either way.
bool IsRegularMode(uint32_t mode, bool linksTranslated) {
  return (mode & (linksTranslated ? 0x87280000 : 0x8F280000)) == 0;
}
// These three bits are also part of both masks in IsRegularMode, so a special mode is never a
// regular one, whatever linksTranslated says.
bool IsSpecialMode(uint32_t mode) { return (mode & 0x07000000) != 0; }

// Builds the kind letters first and the nine permission characters after them. A directory with
// 0755 gives "drwxr-xr-x" and a plain file with 0644 gives "-rw-r--r--". Each matching kind adds
// its own letter, so a mode with both device bits starts with "Dc" and the result is longer than
// ten characters.
std::string ModeString(uint32_t mode) {
  std::string out;
  static constexpr std::pair<uint32_t, char> kinds[] = {
      {platform::FileModeDir, 'd'},       {platform::FileModeSymlink, 'L'},
      {platform::FileModeDevice, 'D'},    {platform::FileModeNamedPipe, 'p'},
      {platform::FileModeSocket, 'S'},    {platform::FileModeCharDevice, 'c'},
      {platform::FileModeIrregular, '?'}};
  for (auto [bit, c] : kinds) {
    if (mode & bit) out += c;
  }
  // The dash stands for a mode in which no bit of the table is set, so the permission part never
  // starts the string.
  if (out.empty()) out = "-";
  static constexpr char rwx[] = "rwxrwxrwx";
  // Position i tests bit 8 - i, so i = 0 reads 0400 (owner read) and i = 8 reads 0001 (execute for
  // others).
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

Error PathError(std::string op, std::string_view path, int errnum) {
  return errors::Make<lib::file::PathError>(std::move(op), std::string(path), errnum);
}

// Accepts an errno from a system call as well as the fs sentinel, so callers need not know which
// layer refused the access.
bool IsPermission(const Error& err) {
  int e = errors::ErrnoOf(err);
  return e == EACCES || e == EPERM || Is(err, fs::ErrorAccessDenied);
}

bool IsNotExist(const Error& err) { return errors::ErrnoOf(err) == ENOENT || Is(err, lib::file::ErrNotExist); }

// Runs call once and, if it was refused on a file without owner write permission, clears that
// state and runs it a second time. The call must report 0 for success or an errno, and must be fit
// to run again after a refusal. Whenever no second attempt is made, the result of the first one is
// returned.
int WithReadOnlyCleared(std::string_view path, const std::function<int()>& call) {
  const int e = call();
  if (e != EACCES && e != EPERM) return e;
  // Only an attribute can be cleared (ClearReadOnly changes nothing on a
  // POSIX system); a file whose mode is writable was refused for another
  // reason.
  auto info = platform::Lstat(path);
  // A mode of 0444 has no 0200 bit and goes on to ClearReadOnly, while 0644 has it and returns the
  // first error. Lstat looks at the path itself, so for a symlink it is the link's mode that
  // counts, not the target's.
  if (!info || (info->mode & 0200) != 0 || platform::ClearReadOnly(path) != 0) return e;
  const int again = call();
  // The recorded permissions are put back only when the retry failed too, so a refused operation
  // does not leave the file writable. The result of this Chmod is ignored, because the retry's
  // errno is what the caller needs.
  if (again != 0) platform::Chmod(path, info->mode & platform::FileModePerm);
  return again;
}

namespace {

// Options are appended in the order in which they are built here. The entries that need examples
// or a default other than false are written out in full, and the rest go through the flag helper.
fs::Options MakeOptions() {
  fs::Options o;
  // Gives a boolean that is off by default and marked advanced. Callers that need NoPrefix or a
  // short form change the returned option before pushing it.
  auto flag = [](std::string name, std::string help) {
    return fs::Option{.Name = std::move(name), .Help = std::move(help), .Default = AnyValue::Of(false), .Advanced = true};
  };
  fs::Option nounc{.Name = "nounc",
                   .Help = "Disable UNC (long path names) conversion on Windows.",
                   .Default = AnyValue::Of(false),
                   .Examples = {{.Value = "true", .Help = "Disables long file names."}}};
  o.push_back(std::move(nounc));
  auto copyLinks = flag("copy_links", "Follow symlinks and copy the pointed to item.");
  // Without the prefix the flag is --copy-links, the spelling used in NewFs's error message.
  // Options that keep the prefix appear as, for instance, --local-no-clone.
  copyLinks.NoPrefix = true;
  copyLinks.ShortOpt = "L";
  o.push_back(std::move(copyLinks));
  o.push_back(flag("links", "Translate symlinks to/from regular files with a '.ferrowlink' extension for the local backend."));
  auto skipLinks = flag("skip_links",
                        "Don't warn about skipped symlinks.\n\n"
                        "This flag disables warning messages on skipped symlinks or junction\n"
                        "points, as you explicitly acknowledge that they should be skipped.");
  skipLinks.NoPrefix = true;
  o.push_back(std::move(skipLinks));
  o.push_back(flag("zero_size_links",
                   "Assume the Stat size of links is zero (and read them instead) (deprecated).\n\n"
                   "ferrow used to use the Stat size of links as the link size, but this fails in quite a few places:\n\n"
                   "- Windows\n- On some virtual filesystems (such as LucidLink)\n- Android\n\n"
                   "So ferrow now always reads the link."));
  o.push_back(flag("unicode_normalization",
                   "Apply unicode NFC normalization to paths and filenames.\n\n"
                   "This flag can be used to normalize file names into unicode NFC form\n"
                   "that are read from the local filesystem.\n\n"
                   "ferrow does not normally touch the encoding of file names it reads from\n"
                   "the file system.\n\n"
                   "This can be useful when using macOS as it normally provides decomposed (NFD)\n"
                   "unicode which in some language (eg Korean) doesn't display properly on\n"
                   "some OSes.\n\n"
                   "Note that ferrow compares filenames with unicode normalization in the sync\n"
                   "routine so this flag shouldn't normally be used."));
  o.push_back(flag("no_check_updated",
                   "Don't check to see if the files change during upload.\n\n"
                   "Normally ferrow checks the size and modification time of files as they\n"
                   "are being uploaded and aborts with a message which starts \"can't copy -\n"
                   "source file is being updated\" if the file changes during upload.\n\n"
                   "However on some file systems this modification time check may fail (e.g.\n"
                   "Glusterfs #2206) so this check can be disabled with this flag.\n\n"
                   "If this flag is set, ferrow will use its best efforts to transfer a\n"
                   "file which is being updated. If the file is only having things\n"
                   "appended to it (e.g. a log) then ferrow will transfer the log file with\n"
                   "the size it had the first time ferrow saw it.\n\n"
                   "If the file is being modified throughout (not just appended to) then\n"
                   "the transfer may fail with a hash check failure.\n\n"
                   "In detail, once the file has had stat() called on it for the first\n"
                   "time we:\n\n"
                   "- Only transfer the size that stat gave\n"
                   "- Only checksum the size that stat gave\n"
                   "- Don't update the stat info for the file\n\n"
                   "**NB** do not use this flag on a Windows Volume Shadow (VSS). For some\n"
                   "unknown reason, files in a VSS sometimes show different sizes from the\n"
                   "directory listing (where the initial stat value comes from on Windows)\n"
                   "and when stat is called on them directly. Other copy tools always use\n"
                   "the direct stat value and setting this flag will disable that."));
  auto oneFs = flag("one_file_system", "Don't cross filesystem boundaries (unix/macOS only).");
  oneFs.NoPrefix = true;
  oneFs.ShortOpt = "x";
  o.push_back(std::move(oneFs));
  // Shared by the two case options below, which override the same default. NewFs settles what
  // happens when both are set.
  const std::string caseHelp =
      "\n\nNormally the local backend declares itself as case insensitive on\n"
      "Windows/macOS and case sensitive for everything else.  Use this flag\n"
      "to override the default choice.";
  o.push_back(flag("case_sensitive", "Force the filesystem to report itself as case sensitive." + caseHelp));
  o.push_back(flag("case_insensitive", "Force the filesystem to report itself as case insensitive." + caseHelp));
  o.push_back(flag("no_clone",
                   "Disable reflink cloning for server-side copies.\n\n"
                   "Normally, for local-to-local transfers, ferrow will \"clone\" the file when\n"
                   "possible, and fall back to \"copying\" only when cloning is not supported.\n\n"
                   "Cloning creates a shallow copy (or \"reflink\") which initially shares blocks with\n"
                   "the original file. Unlike a \"hardlink\", the two files are independent and\n"
                   "neither will affect the other if subsequently modified.\n\n"
                   "Cloning is usually preferable to copying, as it is much faster and is\n"
                   "deduplicated by default (i.e. having two identical files does not consume more\n"
                   "storage than having just one.)  However, for use cases where data redundancy is\n"
                   "preferable, --local-no-clone can be used to disable cloning and force \"deep\" copies.\n\n"
                   "Currently, cloning is only supported when using APFS on macOS (support for other\n"
                   "platforms may be added in the future.)"));
  o.push_back(flag("no_preallocate",
                   "Disable preallocation of disk space for transferred files.\n\n"
                   "Preallocation of disk space helps prevent filesystem fragmentation.\n"
                   "However, some virtual filesystem layers (such as Google Drive File\n"
                   "Stream) may incorrectly set the actual file size equal to the\n"
                   "preallocated space, causing checksum and file size checks to fail.\n"
                   "Use this flag to disable preallocation."));
  o.push_back(flag("no_sparse",
                   "Disable sparse files for multi-thread downloads.\n\n"
                   "On Windows platforms ferrow will make sparse files when doing\n"
                   "multi-thread downloads. This avoids long pauses on large files where\n"
                   "the OS zeros the file. However sparse files may be undesirable as they\n"
                   "cause disk fragmentation and can be slow to work with."));
  o.push_back(flag("no_set_modtime",
                   "Disable setting modtime.\n\n"
                   "Normally ferrow updates modification time of files after they are done\n"
                   "uploading. This can cause permissions issues on Linux platforms when\n"
                   "the user ferrow is running as does not own the file uploaded, such as\n"
                   "when copying to a CIFS mount owned by another user. If this option is\n"
                   "enabled, ferrow will no longer update the modtime after copying a file."));
  o.push_back(fs::Option{
      .Name = "time_type",
      .Help = "Set what kind of time is returned.\n\n"
              "Normally ferrow does all operations on the mtime or Modification time.\n\n"
              "If you set this flag then ferrow will return the Modified time as whatever\n"
              "you set here. So if you use \"ferrow lsl --local-time-type ctime\" then\n"
              "you will see ctimes in the listing.\n\n"
              "If the OS doesn't support returning the time_type specified then ferrow\n"
              "will silently replace it with the modification time which all OSes support.\n\n"
              "- mtime is supported by all OSes\n"
              "- atime is supported on all OSes except: plan9, js\n"
              "- btime is only supported on: Windows, macOS, freebsd, netbsd\n"
              "- ctime is supported on all Oses except: Windows, plan9, js\n\n"
              "Note that setting the time will still set the modified time so this is\n"
              "only useful for reading.",
      .Default = AnyValue::Of(TimeTypeEnum()),
      .Examples = {{.Value = "mtime", .Help = "The last modification time."},
                   {.Value = "atime", .Help = "The last access time."},
                   {.Value = "btime", .Help = "The creation time."},
                   {.Value = "ctime", .Help = "The last status change time."}},
      .Advanced = true});
  // The default empty list does not mean no checksums: Hashes reads it as every supported kind.
  o.push_back(fs::Option{.Name = "hashes",
                         .Help = "Comma separated list of supported checksum types.",
                         .Default = AnyValue::Of(fs::CommaSepList()),
                         .Advanced = true});
  o.push_back(fs::Option{.Name = "encoding",
                         .Help = "The encoding for the backend.\n\n"
                                 "See the [encoding section in the overview](/overview/#encoding) for more info.",
                         .Default = AnyValue::Of(kDefaultEncoding),
                         .Advanced = true});
  return o;
}

std::shared_ptr<const fs::MetadataInfo> MakeMetadataInfo() {
  auto info = std::make_shared<fs::MetadataInfo>();
  const std::string example = "2006-01-02T15:04:05.999999999Z07:00";
  info->System = {
      {"mode", {"File type and mode", "octal, unix style", "0100664", false}},
      {"uid", {"User ID of owner", "decimal number", "500", false}},
      {"gid", {"Group ID of owner", "decimal number", "500", false}},
      {"rdev", {"Device ID (if special file)", "hexadecimal", "1abc", false}},
      {"atime", {"Time of last access", "RFC 3339", example, false}},
      {"mtime", {"Time of last modification", "RFC 3339", example, false}},
      {"btime", {"Time of file birth (creation)", "RFC 3339", example, false}},
  };
  info->Help =
      "Depending on which OS is in use the local backend may return only some\n"
      "of the system metadata. Setting system metadata is supported on all\n"
      "OSes but setting user metadata is only supported on linux, freebsd,\n"
      "netbsd, macOS and Solaris. It is **not** supported on Windows yet.\n\n"
      "User metadata is stored as extended attributes (which may not be\n"
      "supported by all file systems) under the \"user.*\" prefix.\n\n"
      "Metadata is supported on files and directories.\n";
  return info;
}

bool IsSuffixed(std::string_view root) { return root.size() >= kLinkSuffix.size() && root.ends_with(kLinkSuffix); }

// A compile-time constant, but used in ordinary conditionals, so the Windows and POSIX arms are
// both compiled on every platform and must both build there.
constexpr bool kOnWindows = platform::kFileNameRules == platform::FileNameRules::kWindows;

// Adapts AbsolutePath to the callback that windows::CleanRootPath is given. The error code is
// dropped, and the callback's user learns only that no absolute path could be made.
std::optional<std::string> WindowsFullPath(std::string_view p) {
  auto abs = platform::AbsolutePath(p);
  if (!abs) return std::nullopt;
  return *abs;
}

// cleanRootPath on POSIX: the path encoded segment by segment and
// made absolute; the long-path form is a Windows matter.
std::string CleanRootPath(std::string_view root, const lib::encoder::MultiEncoder& enc) {
  std::string rest(root);
  // With the Standard encoder the names are already in the wanted form, so the split and rejoin
  // are skipped.
  if (!(enc == lib::encoder::Standard)) {
    std::vector<std::string> parts;
    bool changed = false;
    for (std::string_view part : strfmt::Split(rest, "/")) {
      std::string p(part);
      // The dot segments have to reach AbsolutePath as they are. An encoder that rewrote them
      // would turn a step up the tree into an ordinary file name.
      if (p != "." && p != "..") {
        std::string e = enc.FromStandardName(p);
        if (e != p) {
          p = std::move(e);
          changed = true;
        }
      }
      parts.push_back(std::move(p));
    }
    if (changed) rest = strfmt::Join(parts, "/");
  }
  // If no absolute path can be made, the encoded path is used as it stands, so the root may then
  // still be relative.
  if (auto abs = platform::AbsolutePath(rest)) return *abs;
  return rest;
}

}  // namespace

// Can be called repeatedly and from several threads. The first call registers the backend, and
// concurrent callers wait until that has finished.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::RegInfo info;
    info.Name = "local";
    info.Description = "Local Disk";
    info.NewFs = [](const Context& ctx, std::string_view name, std::string_view root,
                    fs::config::configmap::Mapper& m) { return Fs::NewFs(ctx, name, root, m); };
    *info.Options = MakeOptions();
    info.CommandHelp = {{.Name = "noop",
                         .Short = "A null operation for testing backend commands",
                         .Long = "This is a test command which has some options\nyou can try to change the output.",
                         .Opts = {{"echo", "echo the input arguments"},
                                  {"error", "return an error based on option value"}}}};
    info.MetadataInfo = MakeMetadataInfo();
    fs::Register(std::move(info));
  });
}

// Has three outcomes: a plain error for bad options or a badly named link, the Fs itself, or a
// PathIsFile error that carries a usable Fs when the root names a file. Callers must tell that
// last case from a real failure.
Result<fs::FsPtr> Fs::NewFs(const Context& ctx, std::string_view name, std::string_view root,
                            fs::config::configmap::Mapper& m) {
  auto ci = fs::GetConfig(ctx);
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  if (platform::kFileNameRules != platform::FileNameRules::kWindows) {
    // A name of bytes that are not UTF-8 (Latin-1 from an old camera or a
    // zip archive) is listed with those bytes; a disk that holds any byte
    // is given them back as they are, not their escapes, or the name it
    // listed would not be found, and what it writes would not be the
    // name's own.
    opt.Enc = lib::encoder::MultiEncoder(opt.Enc.Bits() & ~lib::encoder::InvalidUtf8.Bits());
  }
  // The global links setting switches translation on for this backend as well. It has to be merged
  // before the check below, or the global setting together with copy_links would slip past it.
  if (ci->Links) opt.TranslateSymlinks = true;
  if (opt.TranslateSymlinks && opt.FollowSymlinks) {
    return Unexpected(errors::New("can't use -l/--links with -L/--copy-links"));
  }
  std::shared_ptr<Fs> f(new Fs());
  f->name_ = std::string(name);
  // Must come before setRoot and lstat, since the first encodes with opt_.Enc and the second
  // chooses its system call by opt_.FollowSymlinks.
  f->opt_ = opt;
  f->findPlainBytes();
  f->setRoot(kOnWindows ? windows::CleanRootPath(root, opt.NoUNC, opt.Enc, WindowsFullPath)
                        : CleanRootPath(root, opt.Enc));
  // Windows volumes are case insensitive; here names differ by case unless
  // the user says otherwise.
  f->features_.CaseInsensitive = (kOnWindows || opt.CaseInsensitive) && !opt.CaseSensitive;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.IsLocal = true;
  f->features_.SlowHash = true;
  f->features_.ReadMetadata = true;
  f->features_.WriteMetadata = true;
  f->features_.ReadDirMetadata = true;
  f->features_.WriteDirMetadata = true;
  f->features_.WriteDirSetModTime = true;
  f->features_.DirModTimeUpdatesOnWrite = true;
  f->features_.FilterAware = true;
  f->features_.PartialUploads = true;
  f->features_.Fill(ctx, f);
  // Done after Fill so that whatever Fill puts into Copy does not outlive the option.
  if (opt.NoClone) f->features_.Copy = nullptr;

  // A failure here is not an error. A root that does not exist yet, or cannot be read, falls
  // through to the end and still yields an Fs, so a destination can be named before it is created.
  auto info = f->lstat(f->root_);
  const bool suffixed = IsSuffixed(f->root_);
  // The suffixed name is looked up as it stands first, so a real file whose name ends in the
  // suffix takes precedence. Only ENOENT leads to the second lookup; any other error leaves info
  // failed.
  if (suffixed && opt.TranslateSymlinks && !info && info.error() == ENOENT) {
    // Here "/a/x.ferrowlink" is looked up as "/a/x", the link's name on disk. Only the lookup uses
    // the shortened path; root_ keeps the suffix.
    info = f->lstat(f->root_.substr(0, f->root_.size() - kLinkSuffix.size()));
  }
  if (info && IsRegularMode(info->mode, opt.TranslateSymlinks)) {
    // Translation excludes following, so lstat reported the link itself and its symlink bit is
    // visible here. A link at "/a/x" must then be addressed with the suffix, the name under which
    // translation presents it.
    if (!suffixed && opt.TranslateSymlinks && (info->mode & platform::FileModeSymlink)) {
      return Unexpected(errors::New("need \".ferrowlink\" suffix to refer to symlink when using -l/--links"));
    }
    // The root moves from the file to the directory that dirOnDisk gives for it, and this must
    // happen before f is wrapped, so that whoever unpacks the error gets an Fs rooted at a
    // directory.
    f->setRoot(dirOnDisk(f->root_));
    return Unexpected(fs::PathIsFile(f));
  }
  return fs::FsPtr(f);
}

// With links followed, a link reports its target's mode and a dangling one fails with ENOENT.
// Otherwise the link itself is described. Errors come back as plain errno values, which NewFs
// compares directly.
platform::SysResult<platform::FileInfo> Fs::lstat(std::string_view path) const {
  return opt_.FollowSymlinks ? platform::Stat(path) : platform::Lstat(path);
}

// Keeps the two forms of the root in step: root_ is the encoded path handed to system calls,
// standardRoot_ the decoded one shown by Root and String. Assigning root_ directly would leave the
// shown path stale.
void Fs::setRoot(std::string root) {
  root_ = std::move(root);
  standardRoot_ = opt_.Enc.ToStandardPath(strfmt::ReplaceAll(root_, "\\", "/"));
}

std::string Fs::Root() const { return standardRoot_; }

std::string Fs::String() const { return "Local file system at " + Root(); }

// Unknown names are logged and skipped, so one bad entry does not disable the others. A list made
// up entirely of unknown names gives an empty set, not the fallback to all supported kinds.
fs::hash::Set Fs::Hashes() const {
  if (opt_.Hashes.Items().empty()) return fs::hash::Supported();
  fs::hash::Set set;
  for (const auto& name : opt_.Hashes.Items()) {
    fs::hash::Type t;
    // Set returns an error, so a true value here means the name was not recognised and t must not
    // be added.
    if (t.Set(name)) {
      fs::Infof(nullptr, "Invalid token %q in hash string %q", name, strfmt::Join(opt_.Hashes.Items(), ","));
      continue;
    }
    set.Add(t);
  }
  return set;
}

// Tries 1ns, 10ns and so on up to 100ms, and returns the first step that survives being written
// and read back. On a file system that keeps microseconds, 1ns, 10ns and 100ns are lost, and
// 1000ns comes back equal, giving 1us. A failing callback ends the search, and the answer is then
// one second, as it is when no step survives.
time::Duration ProbePrecision(time::Time now, const std::function<Error(time::Time)>& setTimes,
                              const std::function<Result<time::Time>()>& readModTime) {
  // Dropping the fraction of the current time leaves d as the only part below a second. Otherwise
  // leftover digits of now could be rounded away and spoil the comparison.
  const time::Time base = time::Time::Unix(now.UnixSeconds());
  for (time::Duration d = time::Nanosecond; d < time::Second; d = time::Duration(d.Nanoseconds() * 10)) {
    const time::Time t = base.Add(d);
    if (setTimes(t)) break;
    auto got = readModTime();
    if (!got) break;
    if (got->Equal(t)) return d;
  }
  return time::Second;
}

// The measurement runs at most once per Fs, and concurrent callers wait for it, so precision_ is
// not read before it is set. With modification times switched off there is nothing to measure, and
// no file is created.
time::Duration Fs::Precision() const {
  if (opt_.NoSetModTime) return fs::ModTimeUnsupported;
  std::call_once(precisionOk_, [this] {
    // Set first because the early returns below leave the lambda without a measurement, and
    // call_once will not run it again.
    precision_ = time::Second;
    // The probe file goes to the temporary directory, so nothing is created under root_.
    // CreateTemp replaces the X characters in tmpl with the name it chose, and the later calls use
    // that name.
    std::string tmpl = path::Join({platform::TempDir(), "ferrow-precision-XXXXXX"});
    auto fd = platform::CreateTemp(tmpl);
    if (!fd) return;
    // The probe works by path and needs no open descriptor. If closing fails, the file is removed
    // here, since the Unlink at the end is not reached.
    if (platform::Close(*fd) != 0) {
      platform::Unlink(tmpl);
      return;
    }
    precision_ = ProbePrecision(
        time::SystemClock().Now(),
        [&](time::Time t) -> Error {
          int e = platform::SetTimes(tmpl, t, t, false);
          return e ? PathError("chtimes", tmpl, e) : nullptr;
        },
        [&]() -> Result<time::Time> {
          auto info = platform::Stat(tmpl);
          if (!info) return Unexpected(PathError("stat", tmpl, info.error()));
          return info->mtime;
        });
    // Reached whether or not a step matched, because ProbePrecision turns callback failures into
    // its one-second answer.
    platform::Unlink(tmpl);
  });
  return precision_;
}

Result<std::shared_ptr<fs::Usage>> Fs::About(const Context&) {
  // System calls take paths that end at the first NUL byte, so such a root could be cut short and
  // the figures of another directory reported. It is refused with EINVAL instead.
  if (root_.find('\0') != std::string::npos) {
    return Unexpected(errors::New("failed to read disk usage: %w", errors::FromErrno(EINVAL)));
  }
  auto space = platform::DiskFree(root_);
  if (!space) return Unexpected(errors::New("failed to read disk usage: %w", errors::FromErrno(space.error())));
  auto usage = std::make_shared<fs::Usage>();
  usage->Total = static_cast<int64_t>(space->total);
  // Used counts from all free blocks, while Free below reports those available to the caller. With
  // total 100, free 30 and available 25, Used is 70 and Free is 25; the missing 5 are free but
  // held back, so the two need not add up to Total.
  usage->Used = static_cast<int64_t>(space->total - space->free);
  usage->Free = static_cast<int64_t>(space->available);
  return usage;
}

// Knows the single command noop. Its options count by being present, and with neither of them the
// result is an empty std::any, which is a success.
Result<std::any> Fs::Command(const Context&, std::string_view name, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& opt) {
  if (name != "noop") return Unexpected(fs::ErrorBackendCommandUnknown);
  // Looked at before echo, so when both options are given the error wins.
  if (auto it = opt.find("error"); it != opt.end()) {
    // Text is used because New reads format verbs such as %w in its message, and this string comes
    // from the user.
    return Unexpected(errors::Text(it->second.empty() ? "unspecified error" : it->second));
  }
  if (opt.contains("echo")) {
    std::map<std::string, std::any> out;
    out["name"] = std::string(name);
    out["arg"] = args;
    out["opt"] = opt;
    return std::any(std::move(out));
  }
  return std::any();
}

}  // namespace ferrow::backend::local
