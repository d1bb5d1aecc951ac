/*
 * Defines the shared error values and a few helpers that work on remotes through their interfaces,
 * asking for features, precision, hashes and objects. The helpers keep no state of their own.
 * GetModifyWindow reads the configured window from the context and folds each remote into it
 * through ModifyWindowOf. FileExists compares with three of the error values, so a remote must
 * return those very values for a file that is missing or cannot be used.
 */
#include "fs/fs.h"

#include "fs/config_info.h"
#include "fs/features.h"

namespace ferrow::fs {

const Error ErrorRemoteSectionMissing = errors::Sentinel("didn't find section in config file");
const Error ErrorPurgeUnsupported = errors::Sentinel("can't purge directory");
const Error ErrorCopyIncompatible = errors::Sentinel("can't copy object - incompatible remotes");
const Error ErrorMoveIncompatible = errors::Sentinel("can't move object - incompatible remotes");
const Error ErrorDirMoveIncompatible = errors::Sentinel("can't move directory - incompatible remotes");
const Error ErrorDestinationDirExists = errors::Sentinel("can't copy directory - destination already exists");
const Error ErrorModTimeUnsettable = errors::Sentinel("can't set modified time");
const Error ErrorModTimeNeedsDelete = errors::Sentinel("can't set modified time without deleting existing object");
const Error ErrorDirectoryMissing = errors::Sentinel("directory not found");
const Error ErrorObjectMissing = errors::Sentinel("object not found");
const Error ErrorPathIsFile = errors::Sentinel("is a file not a directory");
const Error ErrorPathIsDirectory = errors::Sentinel("is a directory not a file");
const Error ErrorNotRegularFile = errors::Sentinel("is not a regular file");
const Error ErrorKeepFilesAfterIOErrors = errors::Sentinel("not deleting files as there were IO errors");
const Error ErrorKeepDirsAfterIOErrors = errors::Sentinel("not deleting directories as there were IO errors");
const Error ErrorRemotesOverlap = errors::Sentinel(
    "can't sync or move files on overlapping remotes (try excluding the destination with a filter rule)");
const Error ErrorDirectoryHasEntries = errors::Sentinel("directory not empty");
const Error ErrorImmutableChanged = errors::Sentinel("immutable file modified");
const Error ErrorAccessDenied = errors::Sentinel("permission denied");
const Error ErrorFeatureNotImplemented = errors::Sentinel("optional feature not implemented");
const Error ErrorBackendCommandUnknown = errors::Sentinel("command not found");
const Error ErrorSkipDir = errors::Sentinel("skip this directory");

// A missing field leaves no empty place: without a time, the hash follows the size directly.
// Results made with and without fast can differ for the same object, so compare only those made
// alike.
std::string Fingerprint(const Context& ctx, const ObjectInfo& o, bool fast) {
  InfoPtr f = o.Fs();
  const Features* features = f->Features();
  std::string out = std::to_string(o.Size());
  if ((!fast || !features->SlowModTime) && f->Precision() != ModTimeUnsupported) {
    out += ',';
    // UTC gives the same text for one instant, whatever zone ModTime reports.
    out += o.ModTime(ctx).UTC().String();
  }
  if (!fast || !features->SlowHash) {
    hash::Type first = f->Hashes().GetOne();
    if (first != hash::None) {
      if (auto h = o.Hash(ctx, first)) {
        out += ',';
        out += *h;
      }
    }
  }
  return out;
}

Result<bool> FileExists(const Context& ctx, Fs& f, std::string_view remote) {
  auto o = f.NewObject(ctx, remote);
  if (o) return true;
  const Error& err = o.error();
  if (err == ErrorObjectMissing || err == ErrorNotRegularFile || err == ErrorAccessDenied) return false;
  return Unexpected(err);
}

time::Duration GetModifyWindow(const Context& ctx, std::initializer_list<InfoPtr> remotes) {
  time::Duration window = GetConfig(ctx)->ModifyWindow.AsDuration();
  for (const InfoPtr& f : remotes) {
    if (!f) continue;
    // Each result becomes the next configured window, so it only grows: 1 ms configured with
    // precisions of 1 s and 100 ms gives 1 s.
    window = ModifyWindowOf(window, {f.get()});
    // Going on would pass ModTimeUnsupported to the next call as if it were an ordinary window.
    if (window == ModTimeUnsupported) break;
  }
  return window;
}

time::Duration ModifyWindowOf(time::Duration configured, std::initializer_list<const Info*> remotes) {
  time::Duration window = configured;
  for (const Info* f : remotes) {
    if (!f) continue;
    time::Duration precision = f->Precision();
    // Tested before the comparison, as this value is a marker and not a length of time.
    if (precision == ModTimeUnsupported) return ModTimeUnsupported;
    if (precision > window) window = precision;
  }
  return window;
}

void CheckClose(io::Closer& c, Error* err) {
  // Closes even when *err is already set, so the stream is released on failure paths too.
  Error close_err = c.Close();
  if (close_err && !*err) *err = std::move(close_err);
}

}  // namespace ferrow::fs
