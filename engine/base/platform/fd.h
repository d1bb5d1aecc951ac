// Open files as descriptors: the calls the engine makes on files beyond
// the file-system table of files.h, one function each. Each gives the
// system's error number on failure (errno values on every platform).
//
// A descriptor is the C runtime's: on Windows it stands for the system's
// file handle (opened by Open with read, write and delete sharing), so that
// the standard streams and files are read and written alike.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/platform/files.h"

#if defined(_WIN32)
// The POSIX flags this runtime lacks, in bits its own flags leave free.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x01000000
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x02000000
#endif
#endif

namespace ferrow::platform {

// Open opens path with O_* flags; descriptors never pass to children. An
// empty path is ENOENT. On Windows every file is opened sharing reading,
// writing and deleting with everyone (WindowsOpenArgsOf), the permission
// bits are not applied, a path is handed over in long-path form when it is
// too long for the short one, and O_NOFOLLOW on a symbolic link is ELOOP.
SysResult<int> Open(std::string_view path, int flags, uint32_t perm);

// The arguments of the Windows create-file call for a set of O_* flags.
struct WindowsOpenArgs {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t disposition = 0;
  uint32_t attributes = 0;
};
namespace winopen {
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kFileAppendData = 0x00000004;
inline constexpr uint32_t kShareAll = 0x1 | 0x2 | 0x4;  // read, write, delete
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000;
}  // namespace winopen
// WindowsOpenArgsOf: read only gives generic read, write only generic
// write, both both; O_CREAT adds generic write; O_APPEND puts append-data
// access in place of generic write. Sharing is always full. O_CREAT|O_EXCL
// is create-new, O_CREAT|O_TRUNC create-always, O_CREAT open-always,
// O_TRUNC truncate-existing, else open-existing; a normal file with backup
// semantics, so that folders open too. A pure function, on every platform.
WindowsOpenArgs WindowsOpenArgsOf(int flags);

// Read reads up to p's size: the bytes read, 0 at the end.
SysResult<std::size_t> Read(int fd, std::span<char> p);
// Write writes all of p, or gives the error that stopped it.
int Write(int fd, std::span<const char> p);
// Pwrite writes p at offset, all of it, without using the file's offset
// (on Windows the offset afterwards is not defined).
int Pwrite(int fd, std::span<const char> p, int64_t offset);
// Seek moves the offset (whence SEEK_SET, SEEK_CUR or SEEK_END).
SysResult<int64_t> Seek(int fd, int64_t offset, int whence);
// Close closes fd; an interrupted close counts as closed.
int Close(int fd);
// Sync flushes the file's data to the disk.
int Sync(int fd);
// Truncate sets the size of the file.
int Truncate(int fd, int64_t size);

// CreateTemp makes a new file from a path ending in "XXXXXX", which it
// replaces by the name it took, and opens it for reading and writing,
// readable by its owner alone.
SysResult<int> CreateTemp(std::string& path);

// CreateTempDir makes a new folder from a path ending in "XXXXXX", which it
// replaces by the name it took; the folder is its owner's alone.
int CreateTempDir(std::string& path);

// ClusterSize gives the allocation unit of the volume fd is on.
SysResult<int64_t> ClusterSize(int fd);
// Allocate reserves size bytes for fd without changing its size: ENOSPC
// (or EDQUOT) when the disk is too full.
int Allocate(int fd, int64_t size);
// AllocatedSize gives the bytes the file system has reserved for fd's data
// (its blocks; on Windows its allocation size), which may pass its size.
SysResult<int64_t> AllocatedSize(int fd);
// SetSparse marks fd as a sparse file: on Windows the file-system control,
// elsewhere nothing (files are sparse already).
int SetSparse(int fd);
// The names of the system calls behind ClusterSize, Allocate and SetSparse,
// for the messages of their failures.
extern const char* const kClusterSizeCall;
extern const char* const kAllocateCall;
extern const char* const kSetSparseCall;

// Stderr's descriptor written directly, as the log does.
inline constexpr int kStderrFd = 2;

}  // namespace ferrow::platform
