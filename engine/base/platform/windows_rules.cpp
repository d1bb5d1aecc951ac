/*
 * Translates file values between their POSIX-style and Windows forms. Open flags become CreateFile
 * arguments, attributes and reparse tags become mode bits, and instants turn into file times and
 * back. The functions share only constants and keep no state.
 */
#include "base/platform/fd.h"

namespace ferrow::platform {

WindowsOpenArgs WindowsOpenArgsOf(int flags) {
  using namespace winopen;
  WindowsOpenArgs args;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: args.access = kGenericRead; break;
    case O_WRONLY: args.access = kGenericWrite; break;
    case O_RDWR: args.access = kGenericRead | kGenericWrite; break;
  }
  if (flags & O_CREAT) args.access |= kGenericWrite;
  // Must follow the O_CREAT step, which would put generic write back; append access without it
  // makes writes land at the end.
  if (flags & O_APPEND) {
    args.access &= ~kGenericWrite;
    args.access |= kFileAppendData;
  }
  args.share = kShareAll;
  const bool create = flags & O_CREAT, excl = flags & O_EXCL, trunc = flags & O_TRUNC;
  // Tested before O_TRUNC, so with all three flags an existing file makes the open fail instead of
  // being emptied.
  if (create && excl) {
    args.disposition = kCreateNew;
  } else if (create && trunc) {
    args.disposition = kCreateAlways;
  } else if (create) {
    args.disposition = kOpenAlways;
  } else if (trunc) {
    args.disposition = kTruncateExisting;
  } else {
    args.disposition = kOpenExisting;
  }
  // Without backup semantics CreateFile refuses to open a directory.
  args.attributes = kAttributeNormal | kFlagBackupSemantics;
  return args;
}

}  // namespace ferrow::platform

namespace ferrow::platform {

namespace {
constexpr uint64_t kEpochDelta = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
constexpr uint32_t kNameSurrogate = 0x20000000;
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kReparseTagSymlink = 0xA000000C;
constexpr uint32_t kReparseTagAfUnix = 0x80000023;
constexpr uint32_t kReparseTagDedup = 0x80000013;
}  // namespace

uint32_t ModeFromWindows(uint32_t attributes, uint32_t reparseTag, uint32_t fileType) {
  uint32_t mode = (attributes & kAttributeReadOnly) ? 0444 : 0666;
  const bool reparse = (attributes & kAttributeReparsePoint) != 0;
  // A name surrogate stands for another path, so a directory symlink (attributes 0x410) gets
  // FileModeSymlink but not FileModeDir.
  if (!(reparse && (reparseTag & kNameSurrogate))) {
    if (attributes & kAttributeDirectory) {
      mode |= FileModeDir | 0111;
    } else if (fileType == kWindowsFileTypeChar) {
      mode |= FileModeDevice | FileModeCharDevice;
    } else if (fileType == kWindowsFileTypePipe) {
      mode |= FileModeNamedPipe;
    }
  }
  if (reparse) {
    switch (reparseTag) {
      case kReparseTagSymlink: mode |= FileModeSymlink; break;
      case kReparseTagAfUnix: mode |= FileModeSocket; break;
      case kReparseTagDedup: break;
      default: mode |= FileModeIrregular; break;
    }
  }
  return mode;
}

uint64_t FiletimeFromTime(time::Time t) { return static_cast<uint64_t>(t.UnixNano() / 100) + kEpochDelta; }

time::Time TimeFromFiletime(uint64_t ft) {
  // Before 1970 the subtraction wraps and the cast makes it negative: kEpochDelta - 1 gives -1,
  // thus 0 seconds and -100 ns.
  const int64_t units = static_cast<int64_t>(ft - kEpochDelta);
  return time::Time::Unix(units / 10000000, (units % 10000000) * 100).Local();
}

}  // namespace ferrow::platform
