// The sentinel errors of package fs and the helpers every user of the
// interfaces shares: fingerprints, existence tests, the modify window.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/duration.h"
#include "fs/types.h"

namespace ferrow::fs {

// Process-wide error values, tested by identity (Is), never by text.
extern const Error ErrorRemoteSectionMissing;    // "didn't find section in config file"
extern const Error ErrorPurgeUnsupported;        // "can't purge directory"
extern const Error ErrorCopyIncompatible;        // "can't copy object - incompatible remotes"
extern const Error ErrorMoveIncompatible;        // "can't move object - incompatible remotes"
extern const Error ErrorDirMoveIncompatible;     // "can't move directory - incompatible remotes"
extern const Error ErrorDestinationDirExists;    // "can't copy directory - destination already exists"
extern const Error ErrorModTimeUnsettable;       // "can't set modified time"
extern const Error ErrorModTimeNeedsDelete;      // "can't set modified time without deleting existing object"
extern const Error ErrorDirectoryMissing;        // "directory not found"
extern const Error ErrorObjectMissing;           // "object not found"
extern const Error ErrorPathIsFile;              // "is a file not a directory"
extern const Error ErrorPathIsDirectory;         // "is a directory not a file"
extern const Error ErrorNotRegularFile;          // "is not a regular file"
extern const Error ErrorKeepFilesAfterIOErrors;  // "not deleting files as there were IO errors"
extern const Error ErrorKeepDirsAfterIOErrors;   // "not deleting directories as there were IO errors"
extern const Error ErrorRemotesOverlap;          // "can't sync or move files on overlapping remotes ..."
extern const Error ErrorDirectoryHasEntries;     // "directory not empty"
extern const Error ErrorImmutableChanged;        // "immutable file modified"
extern const Error ErrorAccessDenied;            // "permission denied"
extern const Error ErrorFeatureNotImplemented;   // "optional feature not implemented"
extern const Error ErrorBackendCommandUnknown;   // "command not found"
// What a walk function returns to leave a directory's subdirectories out.
extern const Error ErrorSkipDir;                 // "skip this directory"

// Fingerprint describes an object by size, modification time and first
// hash, comma-separated; with fast set it leaves out what costs an extra
// request (SlowModTime) or reading the data (SlowHash). Never fails: a
// field that cannot be had is left out.
std::string Fingerprint(const Context& ctx, const ObjectInfo& o, bool fast);

// FileExists asks f for the object: true when found; false with no error
// when the error is exactly ErrorObjectMissing, ErrorNotRegularFile or
// ErrorAccessDenied; else false with the error.
Result<bool> FileExists(const Context& ctx, Fs& f, std::string_view remote);

// GetModifyWindow gives the largest of the modify_window option and the
// precisions of the given remotes, or ModTimeUnsupported as soon as one of
// them stores no times. Null remotes are skipped.
time::Duration GetModifyWindow(const Context& ctx, std::initializer_list<InfoPtr> remotes = {});
// The same from the configured window, for remotes the caller holds.
time::Duration ModifyWindowOf(time::Duration configured, std::initializer_list<const Info*> remotes);

// CheckClose closes c and keeps its error in *err unless *err already
// holds one; use it on every exit path of a function that opened a stream.
void CheckClose(io::Closer& c, Error* err);

}  // namespace ferrow::fs
