/*
 * Carries out the app's file work, with one branch for Windows and one for POSIX systems.
 * PlatformFileSystem reports failures as FileError, except in removeFile and startFlush, which
 * drop them; the functions in platform throw fs::filesystem_error or fill an error code. writeFile
 * does not flush, so a replacement that must survive a power cut takes writeFile, flushFile,
 * replace and flushFolder in this order. On Windows, paths go through systemPath before a system
 * call, while messages and results keep the caller's form.
 */
#include "src/core/storage/file_system.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "src/core/platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "src/core/platform/text_windows.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellumar {

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& path, std::string_view reason) {
  throw FileError(fmt::format("Could not {} \"{}\": {}", what, platform::utf8Of(path), reason));
}

#ifdef _WIN32
// The failure of the system call just made, in the system's words.
[[noreturn]] void failHere(std::string_view what, const fs::path& path) {
  // The last error belongs to the thread and is overwritten by later calls, so this has to follow
  // the failed call directly. Where a handle must be closed first, the callers save the code and
  // use fail.
  fail(what, path, platform::systemMessage(GetLastError()));
}

// The path as the system's calls take it at any length.
std::wstring sys(const fs::path& path) { return platform::systemPath(path).native(); }

// The attributes of the entry at path, INVALID_FILE_ATTRIBUTES when there
// is none.
DWORD attributesOf(const fs::path& path) { return GetFileAttributesW(sys(path).c_str()); }

// The result counts nanoseconds from 1970, the same scale as the POSIX nanosecondsOf, so times
// from both systems can be compared.
int64_t nanosecondsOf(const FILETIME& t) {
  const int64_t ticks = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  // 100 ns units since 1601.
  return (ticks - 116444736000000000LL) * 100;
}

// The first code means that the last part of the path is not there, the second that a folder on
// the way is not.
bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }
#endif

#ifndef _WIN32
// errno arrives as an argument and is thus read before the formatting of the message can change
// it.
[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) { fail(what, path, std::strerror(err)); }

// Owns one open descriptor and closes it on each way out, a thrown FileError included. Do not copy
// it, as both copies would close the same number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  int close() {
    int rc = ::close(fd_);
    // Forgotten even when the close failed: the number may already belong to another open file,
    // and the destructor must not close that one.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};
#endif

class PlatformFileSystem : public FileSystem {
 public:
  void createFolders(const fs::path& dir) override {
    if (dir.empty() || isFolder(dir)) return;
    // The parent of a root is the root itself, so the empty path is passed there to end the
    // recursion. For "/a/b" with only "/" present, the calls go down to "/", which exists, and
    // then make "/a" and "/a/b".
    createFolders(dir.parent_path() == dir ? fs::path() : dir.parent_path());
#ifdef _WIN32
    if (!CreateDirectoryW(sys(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) failHere("create", dir);
#else
    // Another process may create the folder after the check above, so EEXIST is no failure. Mode
    // 0700 admits the owner alone.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("create", dir, errno);
#endif
  }

  void writeFile(const fs::path& file, std::string_view bytes) override {
#ifdef _WIN32
    // CREATE_ALWAYS empties a file that exists, and the share mode 0 keeps others from opening it
    // during the write.
    HANDLE h = CreateFileW(sys(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) failHere("write", file);
    DWORD written = 0;
    bool ok = true;
    // WriteFile takes a 32-bit count, so one call gets at most 1 GiB. A text of 2.5 GiB takes at
    // least three calls, and each moves on by what was really written.
    for (size_t at = 0; ok && at < bytes.size(); at += written)
      ok = WriteFile(h, bytes.data() + at, DWORD(std::min<size_t>(bytes.size() - at, 1 << 30)), &written, nullptr);
    // Saved before CloseHandle, which may set another error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!ok) fail("write", file, platform::systemMessage(error));
#else
    // The mode given here counts only when the file is created. O_CLOEXEC keeps the descriptor
    // from programs the app starts.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("write", file, errno);
    // A file left by an earlier write may have another mode.
    if (::fchmod(fd.get(), 0600) != 0) fail("write", file, errno);
    // One write may take fewer bytes than offered, and a signal may interrupt it before the first
    // byte. The loop goes on from where it stopped.
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("write", file, errno);
      at += size_t(n);
    }
    // Some file systems, network ones above all, report a failed write only at the close.
    if (fd.close() != 0) fail("write", file, errno);
#endif
  }

  void flushFile(const fs::path& file) override {
#ifdef _WIN32
    // FlushFileBuffers needs a handle with write access, although nothing is written here.
    HANDLE h = CreateFileW(sys(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) fail("flush", file, platform::systemMessage(error));
#else
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // fsync covers data written through descriptors closed before, so a new read-only one will do.
    // If the open fails, fsync is skipped and errno still tells the reason.
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("flush", file, errno);
#endif
  }

  void startFlush(const fs::path& file) override {
#ifdef __linux__
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Offset 0 with length 0 means up to the end of the file. The call starts writing the data to
    // the disk and does not wait for it, so it gives flushFile a head start and does not replace
    // it. That is why its result is ignored.
    if (fd.get() >= 0) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
  }

  void replace(const fs::path& from, const fs::path& to) override {
#ifdef _WIN32
    // Write-through makes the call return only after the move is on the disk, which flushFolder
    // relies on.
    if (!MoveFileExW(sys(from).c_str(), sys(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      failHere("replace", to);
#else
    // A reader finds either the old file or the new one under the name, not a mixture. Both paths
    // must be on the same file system.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("replace", to, errno);
#endif
  }

  void removeFile(const fs::path& file) noexcept override {
    // The error is dropped, so a caller that must know whether the file is gone has to look for
    // itself.
    std::error_code ec;
    platform::removeEntry(file, ec);
  }

  void flushFolder(const fs::path& dir) override {
#ifdef _WIN32
    (void)dir;  // MOVEFILE_WRITE_THROUGH has flushed the rename.
#else
    // A rename changes the folder and not the file, so it lasts through a power cut only once the
    // folder is flushed as well.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("flush", dir, errno);
#endif
  }

  std::optional<std::string> readFile(const fs::path& file) override {
#ifdef _WIN32
    // Full sharing lets others write, rename or delete the file while it is being read.
    HANDLE h = CreateFileW(sys(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Only an absent file gives none. An empty file gives an empty string, and other failures
      // throw.
      if (missing(GetLastError())) return std::nullopt;
      failHere("read", file);
    }
    std::string out;
    char buf[65536];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end, and a failed one ends the loop too. This flag
    // tells them apart afterwards.
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got > 0) out.append(buf, got);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!ok) fail("read", file, platform::systemMessage(error));
    return out;
#else
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      fail("read", file, errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read", file, errno);
      if (n == 0) return out;
      out.append(buf, size_t(n));
    }
#endif
  }

  bool isFile(const fs::path& path) override {
#ifdef _WIN32
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
    // An error, such as for an absent path, gives false and does not throw. A link is followed, so
    // one that points to a file counts as a file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
#endif
  }

  bool isFolder(const fs::path& path) override {
#ifdef _WIN32
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
    std::error_code ec;
    return fs::is_directory(path, ec);
#endif
  }

  std::vector<fs::path> listFolders(const fs::path& dir) override {
    std::vector<fs::path> out;
#ifdef _WIN32
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileExW((sys(dir) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                          nullptr, 0);
    if (found == INVALID_HANDLE_VALUE) failHere("list", dir);
    do {
      const std::wstring_view name(data.cFileName);
      // The entries "." and ".." are the folder itself and its parent. A link to a folder carries
      // the directory attribute as well and is listed, as it is on POSIX, where is_directory
      // follows links.
      if (name != L"." && name != L".." && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(dir / name);
    } while (FindNextFileW(found, &data));
    // FindNextFileW returns false at the end and on a failure alike, and only the error code tells
    // which. It is read before FindClose can change it.
    const DWORD error = GetLastError();
    FindClose(found);
    if (error != ERROR_NO_MORE_FILES) fail("list", dir, platform::systemMessage(error));
    return out;
#endif
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate code, so that one entry whose kind cannot be read is left out without ending
      // the listing.
      std::error_code kindEc;
      if (it->is_directory(kindEc)) out.push_back(it->path());
    }
    if (ec) fail("list", dir, ec.message());
    return out;
  }
};

}  // namespace

std::shared_ptr<FileSystem> platformFileSystem() { return std::make_shared<PlatformFileSystem>(); }

namespace platform {

// Goes by entryKind, so that a link means the same here as in walkFolder.
bool isLink(const fs::directory_entry& entry) { return entryKind(entry.path()) == EntryKind::kLink; }

// "C:/a/b" becomes "\\?\C:\a\b" and "\\server\share\f" becomes "\\?\UNC\server\share\f". A
// relative path, or a server without a share, comes back just as it was given, forward slashes
// included.
std::wstring longPathOnWindows(std::wstring_view path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // "\\?\..." and "\\.\..." stay as they are.
  if (path.size() >= 4 && separator(path[0]) && separator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
      separator(path[3])) {
    return std::wstring(path);
  }
  std::wstring out(path);
  // Behind the prefix Windows takes the path literally and knows only the backslash as a
  // separator, so the slashes are turned first. It does not resolve "." and ".." there either.
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  const bool drive = out.size() >= 3 && ((out[0] >= L'A' && out[0] <= L'Z') || (out[0] >= L'a' && out[0] <= L'z')) &&
                     out[1] == L':' && out[2] == L'\\';
  if (drive) return L"\\\\?\\" + out;
  // A share: two separators, a server and a share name.
  if (out.size() > 2 && out[0] == L'\\' && out[1] == L'\\' && out[2] != L'\\') {
    const size_t share = out.find(L'\\', 2);
    if (share != std::wstring::npos && share + 1 < out.size() && out[share + 1] != L'\\') {
      return L"\\\\?\\UNC\\" + out.substr(2);
    }
  }
  return std::wstring(path);
}

#ifdef _WIN32
fs::path systemPath(const fs::path& path) { return fs::path(longPathOnWindows(path.native())); }

namespace {

EntryKind kindOf(DWORD attributes, DWORD reparseTag) {
  // Tested first, because a link to a folder has the directory attribute too and walk would
  // otherwise go into it.
  if (isLinkOnWindows(attributes, reparseTag)) return EntryKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

[[noreturn]] void throwFor(const char* what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path, std::error_code(int(error), std::system_category()));
}

// The folder's entries and those below them; `dir` in long-path form.
void walk(const std::wstring& dir, const fs::path& shown, const std::function<void(const FolderEntry&)>& visit) {
  WIN32_FIND_DATAW data;
  const HANDLE found = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                        FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An empty folder (a drive's root) has no entry at all.
    if (error == ERROR_FILE_NOT_FOUND) return;
    throwFor("Could not list a folder", shown, error);
  }
  // Closes the search even when visit or a deeper walk throws.
  struct Close {
    HANDLE h;
    ~Close() { FindClose(h); }
  } close{found};
  do {
    const std::wstring name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    // The field holds the reparse tag only when this attribute is set, and is undefined otherwise.
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    FolderEntry entry{shown / name, kindOf(data.dwFileAttributes, tag), nanosecondsOf(data.ftLastWriteTime)};
    visit(entry);
    // A folder is visited before its content. Links have a kind of their own and are not entered,
    // so a link back to a parent cannot make the walk endless.
    if (entry.kind == EntryKind::kFolder) walk(dir + L"\\" + name, entry.path, visit);
  } while (FindNextFileW(found, &data));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) throwFor("Could not list a folder", shown, error);
}

}  // namespace

void walkFolder(const fs::path& root, const std::function<void(const FolderEntry&)>& visit) {
  std::wstring dir = systemPath(root).native();
  while (dir.size() > 1 && dir.back() == L'\\' && !dir.ends_with(L":\\")) dir.pop_back();
  // walk adds its own separator. The loop above stops at a drive's root such as "\\?\C:\" and this
  // step takes the last backslash, so the search pattern becomes "\\?\C:\*".
  if (dir.ends_with(L"\\")) dir.pop_back();
  walk(dir, root, visit);
}

EntryKind entryKind(const fs::path& path) {
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kNone;
  // Most entries are no reparse point: their attributes tell so at once;
  // only a reparse point is looked up again for its tag.
  DWORD tag = 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW data;
    const HANDLE found = FindFirstFileW(sys(path).c_str(), &data);
    if (found != INVALID_HANDLE_VALUE) {
      tag = data.dwReserved0;
      FindClose(found);
    }
  }
  return kindOf(attributes, tag);
}

std::optional<int64_t> modifiedTime(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(sys(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (missing(error)) return std::nullopt;
    throwFor("Could not read the time of a file", path, error);
  }
  return nanosecondsOf(data.ftLastWriteTime);
}

void removeEntry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const std::wstring p = sys(path);
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // RemoveDirectoryW takes only an empty folder. For a link to a folder it removes the link and
  // leaves the target alone.
  const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  // An entry that went away since the look above counts as removed.
  if (!ok && !missing(GetLastError())) ec = std::error_code(int(GetLastError()), std::system_category());
}
#else
fs::path systemPath(const fs::path& path) { return path; }

namespace {

EntryKind kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISREG(mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

int64_t nanosecondsOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

void walk(const fs::path& dir, const std::function<void(const FolderEntry&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw fs::filesystem_error("Could not list a folder", dir, std::error_code(errno, std::generic_category()));
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  } close{d};
  for (;;) {
    // readdir returns null both at the end and on a failure. Only an errno cleared beforehand
    // tells them apart, and visit or a deeper walk may have set it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) throw fs::filesystem_error("Could not list a folder", dir, std::error_code(errno, std::generic_category()));
      return;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Filled relative to the open folder and without following links, so a link is reported as a
    // link.
    struct stat st;
    // An entry gone between its listing and its look is left out.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw fs::filesystem_error("Could not read an entry", dir / name, std::error_code(errno, std::generic_category()));
    }
    FolderEntry entry{dir / name, kindOf(st.st_mode), nanosecondsOf(st)};
    visit(entry);
    // The folder above stays open during the deeper walk, so one descriptor is in use for each
    // level of depth.
    if (entry.kind == EntryKind::kFolder) walk(entry.path, visit);
  }
}

}  // namespace

void walkFolder(const fs::path& root, const std::function<void(const FolderEntry&)>& visit) { walk(root, visit); }

EntryKind entryKind(const fs::path& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone is still a link and not kNone.
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kNone;
  return kindOf(st.st_mode);
}

std::optional<int64_t> modifiedTime(const fs::path& path) {
  struct stat st;
  // Unlike entryKind this follows a link and gives the time of its target.
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the way is a file, so nothing can exist at this path.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw fs::filesystem_error("Could not read the time of a file", path, std::error_code(errno, std::generic_category()));
  }
  return nanosecondsOf(st);
}

// An absent path is no error here, and a folder goes only when it is empty, as in the Windows
// branch.
void removeEntry(const fs::path& path, std::error_code& ec) { fs::remove(path, ec); }
#endif

}  // namespace platform

}  // namespace pellumar
