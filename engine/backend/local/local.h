// The local disk as a remote: a folder of the local file system with its
// files, folders and (as link files) symbolic links.
//
//   backend::local::Register();
//   auto f = fs::NewFs(ctx, "/home/me/photos");
//
// Remote paths are in the engine's standard encoding; on the disk each
// segment is in the backend encoding (option "encoding"), so names the
// disk cannot hold are stored as look-alike characters and listed back in
// the standard form. What a name cannot hold is the platform's matter: on
// Windows a*b?.txt or a trailing space or period, on POSIX only "/", the
// bare "." and "..", and bytes that are not UTF-8.
//
// With links translated (-l/--links) a symbolic link is shown as a file
// named like the link plus ".ferrowlink" whose contents are the link's
// target; writing such a file makes the link again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/errors/errors.h"
#include "base/platform/files.h"
#include "base/platform/path.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_list.h"
#include "fs/enum.h"
#include "fs/features.h"
#include "fs/types.h"
#include "lib/encoder/encoder.h"

namespace ferrow::lib::file {
class File;
}

namespace ferrow::backend::local {

inline constexpr std::string_view kLinkSuffix = ".ferrowlink";

// The kinds of time the remote reports as an entry's modification time.
struct timeTypeChoices {
  static constexpr std::array<std::string_view, 4> Choices() { return {"mtime", "atime", "btime", "ctime"}; }
};
using TimeTypeEnum = fs::Enum<timeTypeChoices>;
inline constexpr uint8_t kTimeTypeMtime = 0, kTimeTypeAtime = 1, kTimeTypeBtime = 2, kTimeTypeCtime = 3;

// What a Windows volume cannot hold in a name: Slash, LtGt, DoubleQuote,
// Colon, Question, Asterisk, Pipe, BackSlash, Ctl, RightSpace, RightPeriod,
// InvalidUtf8, Dot.
inline constexpr uint64_t kWindowsEncodingBits = 0x361278e;
// What a POSIX name cannot hold: Slash, InvalidUtf8, Dot.
inline constexpr uint64_t kPosixEncodingBits = 0x3000002;
inline const lib::encoder::MultiEncoder kWindowsEncoding{kWindowsEncodingBits};
inline const lib::encoder::MultiEncoder kPosixEncoding{kPosixEncodingBits};
// The default encoding: the one of the platform's file names.
inline const lib::encoder::MultiEncoder kDefaultEncoding{
    platform::kFileNameRules == platform::FileNameRules::kWindows ? kWindowsEncodingBits : kPosixEncodingBits};

struct Options {
  bool FollowSymlinks = false;
  bool TranslateSymlinks = false;
  bool SkipSymlinks = false;
  bool UTFNorm = false;
  bool NoCheckUpdated = false;
  bool NoUNC = false;
  bool OneFileSystem = false;
  bool CaseSensitive = false;
  bool CaseInsensitive = false;
  bool NoPreAllocate = false;
  bool NoSparse = false;
  bool NoSetModTime = false;
  TimeTypeEnum TimeType;
  fs::CommaSepList Hashes;
  lib::encoder::MultiEncoder Enc = kDefaultEncoding;
  bool NoClone = false;

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"copy_links", &Options::FollowSymlinks, "FollowSymlinks"},
                      Field{"links", &Options::TranslateSymlinks, "TranslateSymlinks"},
                      Field{"skip_links", &Options::SkipSymlinks, "SkipSymlinks"},
                      Field{"unicode_normalization", &Options::UTFNorm, "UTFNorm"},
                      Field{"no_check_updated", &Options::NoCheckUpdated, "NoCheckUpdated"},
                      Field{"nounc", &Options::NoUNC, "NoUNC"},
                      Field{"one_file_system", &Options::OneFileSystem, "OneFileSystem"},
                      Field{"case_sensitive", &Options::CaseSensitive, "CaseSensitive"},
                      Field{"case_insensitive", &Options::CaseInsensitive, "CaseInsensitive"},
                      Field{"no_preallocate", &Options::NoPreAllocate, "NoPreAllocate"},
                      Field{"no_sparse", &Options::NoSparse, "NoSparse"},
                      Field{"no_set_modtime", &Options::NoSetModTime, "NoSetModTime"},
                      Field{"time_type", &Options::TimeType, "TimeType"},
                      Field{"hashes", &Options::Hashes, "Hashes"},
                      Field{"encoding", &Options::Enc, "Enc"},
                      Field{"no_clone", &Options::NoClone, "NoClone"}};
  }
};

// Tests of a mode (engine bits, base/platform).
bool IsLinkMode(uint32_t mode);                         // a link or a reparse point
bool IsRegularMode(uint32_t mode, bool linksTranslated);  // a plain file (or a link shown as a file)
bool IsSpecialMode(uint32_t mode);                      // device, named pipe or socket
inline bool IsDirMode(uint32_t mode) { return (mode & platform::FileModeDir) != 0; }
// ModeString gives the symbolic form of a mode: "-rw-r--r--", "drwxr-xr-x".
std::string ModeString(uint32_t mode);

// Where the tests reach what running as root or on this platform cannot
// show: each seam, when set, is asked before (or instead of) the call.
struct Seams {
  // Asked before a folder is opened for listing and before a file is
  // opened; an error stands for the open's failure.
  std::function<Error(std::string_view path)> OpenDir;
  std::function<Error(std::string_view path)> OpenFile;
  // Replaces reserving disk space for a file being written.
  std::function<Error(std::string_view path, int64_t size)> PreAllocate;
  // Replaces deleting a file, and tells a failure that another program
  // holds the file (which deleting waits out).
  std::function<Error(std::string_view path)> RemoveFile;
  std::function<bool(const Error&)> IsSharingViolation;
  // Replaces one move of bytes inside the kernel between two open files
  // (platform::CopyFileRange): the bytes moved or the errno of a failure.
  std::function<platform::SysResult<int64_t>(int in, int out, std::size_t n)> CopyFileRange;
};

// Register adds the "local" backend to the registry.
void Register();

class Object;

class Fs final : public fs::Fs,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::MkdirMetadataer,
                 public fs::PutStreamer,
                 public fs::DirSetModTimer,
                 public fs::Abouter,
                 public fs::OpenWriterAter,
                 public fs::Commander,
                 public std::enable_shared_from_this<Fs> {
 public:
  // NewFs makes the remote of root; a root naming a file gives the remote of
  // its folder with fs::ErrorPathIsFile (as fs::PathIsFile).
  static Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                                 fs::config::configmap::Mapper& m);

  // Info
  const fs::Features* Features() const override { return &features_; }
  fs::hash::Set Hashes() const override;
  std::string Name() const override { return name_; }
  time::Duration Precision() const override;
  std::string Root() const override;
  std::string String() const override;
  std::string_view TypeName() const override { return "*local.Fs"; }

  // Fs
  Result<fs::DirEntries> List(const Context& ctx, std::string_view dir) override;
  Error Mkdir(const Context& ctx, std::string_view dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, std::string_view remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, std::string_view dir) override;

  // Optional operations.
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, std::string_view srcRemote,
                std::string_view dstRemote) override;
  Result<fs::DirectoryPtr> MkdirMetadata(const Context& ctx, std::string_view dir,
                                         const fs::Metadata& metadata) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Error DirSetModTime(const Context& ctx, std::string_view dir, time::Time t) override;
  Result<std::shared_ptr<fs::Usage>> About(const Context& ctx) override;
  Result<std::unique_ptr<fs::WriterAtCloser>> OpenWriterAt(const Context& ctx, std::string_view remote,
                                                           int64_t size) override;
  Result<std::any> Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& opt) override;

  const Options& Opt() const { return opt_; }
  // The root as kept: absolute, in the backend encoding.
  const std::string& LocalRoot() const { return root_; }
  // LocalPath gives the path on the disk of a remote path; a segment that
  // would be "." or ".." on the disk is refused.
  Result<std::string> LocalPath(std::string_view remote) const;
  // CheckNoLinks fails when the path below the root goes through a
  // symbolic link, or is one, that the listings of this remote leave out:
  // any link unless links are followed (copy_links); with links shown as
  // link files (links), the link file itself is its own entry.
  Error CheckNoLinks(std::string_view remote) const;
  // The test seams of this remote; set them before using it.
  Seams& TestSeams() { return seams_; }

 private:
  friend class Object;
  friend class Directory;
  friend class localOpenFile;
  Fs() = default;

  // The information call of entries: the link itself, or with copy_links
  // what it points to.
  platform::SysResult<platform::FileInfo> lstat(std::string_view path) const;
  // cleanRemote gives the remote path of the entry name in the folder dir.
  // When that remote stands for another name on the disk (the name holds
  // what the standard form cannot tell from that name), other is set to
  // that name.
  std::string cleanRemote(std::string_view dir, std::string_view name, std::string* other = nullptr) const;
  // nameOfAnother is the error of a listed entry (kind "object" or
  // "directory") that is left out because its remote stands for another
  // name on the disk: a duplicate when that name is in the folder too.
  Error nameOfAnother(std::string_view kind, std::string_view dir, std::string_view fsDirPath, std::string_view name,
                      std::string_view remote, std::string_view other) const;
  // Finds the bytes that the names' encoding and normal form leave alone
  // in either direction, inside a name and at its ends.
  void findPlainBytes();
  // Whether name is the same on the disk as in the remote: ASCII of those
  // bytes alone. Such a name needs no encoding either way.
  bool plainName(std::string_view name) const;
  Result<std::shared_ptr<Object>> newObject(std::string_view remote);
  // The same with the path on the disk known (a listed entry's: its
  // folder's path and its name); an empty one stands for the root's
  // followed by remote, which remote must then give as it is.
  std::shared_ptr<Object> newObjectAt(std::string_view remote, std::string localPath);
  // The path on the disk of name in the folder at dirPath (a LocalPath).
  Result<std::string> localPathIn(std::string_view dirPath, std::string_view name) const;
  // dir and below it name, a name already as the disk has it.
  static std::string joinOnDisk(std::string_view dir, std::string_view name);
  // The folder of a path on the disk; on Windows either separator ends a
  // segment, and the root of a volume (C:\ or \\?\C:\) is its own folder.
  static std::string dirOnDisk(std::string_view path);
  // checkNoLinks fails when a folder of path below the root (path itself
  // too with last set) is a symbolic link, unless links are followed. With
  // foldersThere given, it tells whether the walk found every folder of
  // path, at least one below the root, as a folder (none needs making).
  Error checkNoLinks(std::string_view path, bool last, bool* foldersThere = nullptr) const;
  // linkRefused is the error of a write that would go through the link at
  // path.
  static Error linkRefused(std::string_view path);
  Error mkdirAll(std::string_view path) const;
  Error removeFile(const Context& ctx, std::string_view path) const;
  // preAllocate reserves size bytes for f, a file being written below the
  // root (the test seam's call when set). The cluster size is read from the
  // first file and kept: the files of one remote are written to one file
  // system, and the size only rounds what the system rounds anyway.
  Error preAllocate(std::string_view path, int64_t size, lib::file::File& f) const;
  // setRoot keeps the root and the standard form Root() gives, asked for
  // every entry compared.
  void setRoot(std::string root);

  std::string name_;
  std::string root_;
  std::string standardRoot_;
  Options opt_;
  std::array<bool, 256> plainInside_{};  // as findPlainBytes finds them
  std::array<bool, 256> plainAtEnds_{};
  fs::Features features_;
  mutable std::once_flag precisionOk_;
  mutable time::Duration precision_;
  mutable std::mutex warnedMu_;
  mutable std::set<std::string, std::less<>> warned_;
  Seams seams_;
  mutable std::atomic<int64_t> cluster_{0};  // 0 until read
};

// ProbePrecision finds how finely a store keeps modification times: for
// 1 ns, 10 ns ... 100 ms in turn, setTimes(t) with t the whole second of now
// plus that step, then readModTime; the first step read back exactly is
// the precision; else, or when a call fails, 1 s.
time::Duration ProbePrecision(time::Time now, const std::function<Error(time::Time)>& setTimes,
                              const std::function<Result<time::Time>()>& readModTime);

}  // namespace ferrow::backend::local
