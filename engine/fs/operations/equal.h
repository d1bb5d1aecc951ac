// Whether two objects are the same file: the equality test a sync decides
// by (size, modification time, hash, as the options say), the hash
// comparison a copy verifies with, and the identity of stored files and
// directories.
//
//   if (operations::Equal(ctx, src, dst)) return;   // nothing to transfer
//   auto [ht, opt] = operations::CommonHash(ctx, fdst, src->Fs());
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "fs/hash/hash.h"
#include "fs/open_options.h"
#include "fs/operations/logger.h"
#include "fs/types.h"

namespace ferrow::fs {
struct ConfigInfo;
}

namespace ferrow::fs::operations {

// Equal is equal with the --size-only, --checksum and --no-update-modtime
// options.
bool Equal(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst);

struct equalOpt {
  bool sizeOnly = false;
  bool checkSum = false;
  bool updateModTime = false;
  // Skip the modification-time test and decide by hash.
  bool forceModifyTimeMatch = false;
};

// equal decides and reports '=' or '*' to the per-file report. When only
// the modification times differ and the hashes agree, it may set the
// destination's time instead; it never deletes anything.
bool equal(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst, equalOpt opt);

// What the checks of one file read from its context, looked up once for
// the file rather than once in each step of its check.
struct CheckEnv {
  const ConfigInfo& ci;
  const LoggerFn* logger;  // null: nothing to report to
};
bool equalIn(const Context& ctx, const CheckEnv& env, const ObjectInfoPtr& src, const ObjectPtr& dst, equalOpt opt);

// sizeDiffers: both sizes known and different, unless --ignore-size.
bool sizeDiffers(const Context& ctx, const ObjectInfo& src, const ObjectInfo& dst);
bool sizesDiffer(const ConfigInfo& ci, const ObjectInfo& src, const ObjectInfo& dst);

struct HashCheck {
  bool equal = false;
  hash::Type ht;  // None when nothing was compared
  std::string srcHash;
  std::string dstHash;
  Error err;
};

// CheckHashes compares the first hash kind the two remotes share; without
// one they count as equal. Failed hashes are counted and logged.
HashCheck CheckHashes(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst);
// checkHashes compares the hashes of one kind, both computed at once; an
// empty hash on either side counts as equal with kind None.
HashCheck checkHashes(const Context& ctx, const ObjectInfoPtr& src, const ObjectPtr& dst, hash::Type ht);

// CommonHash gives the verification kind of two remotes (None under
// --ignore-checksum or with none shared) and the option that asks for it.
std::pair<hash::Type, std::shared_ptr<HashesOption>> CommonHash(const Context& ctx, const Info& fa, const Info& fb);

// SameObject: the two objects are one stored file.
bool SameObject(const ObjectInfo& src, const ObjectInfo& dst);

struct DirsEqualOpt {
  time::Duration ModifyWindow;
  bool SetDirModtime = false;
  bool SetDirMetadata = false;
};
// DirsEqual: the destination directory needs no update.
bool DirsEqual(const Context& ctx, const DirEntryPtr& src, const DirEntryPtr& dst, DirsEqualOpt opt);

// logModTimeUpload tells once per process that files are uploaded again
// to set their times.
void logModTimeUpload(const ObjectInfoPtr& dst);

}  // namespace ferrow::fs::operations
