#include "src/core/storage/file_system.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "src/core/platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include "src/core/platform/text_windows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pellumar {

namespace {

[[noreturn]] void fail(std::string_view what, const fs::path& path, std::string_view reason) {
  throw FileError(fmt::format("Could not {} \"{}\": {}", what, platform::utf8Of(path), reason));
}

[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) { fail(what, path, std::strerror(err)); }

#ifdef _WIN32
// The failure of the system call just made, in the system's words.
[[noreturn]] void failHere(std::string_view what, const fs::path& path) {
  fail(what, path, platform::systemMessage(GetLastError()));
}
#endif

#ifndef _WIN32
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
    createFolders(dir.parent_path() == dir ? fs::path() : dir.parent_path());
#ifdef _WIN32
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec) fail("create", dir, ec.message());
#else
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("create", dir, errno);
#endif
  }

  void writeFile(const fs::path& file, std::string_view bytes) override {
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) failHere("write", file);
    DWORD written = 0;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += written)
      ok = WriteFile(h, bytes.data() + at, DWORD(std::min<size_t>(bytes.size() - at, 1 << 30)), &written, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (!ok) fail("write", file, platform::systemMessage(error));
#else
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("write", file, errno);
    // A file left by an earlier write may have another mode.
    if (::fchmod(fd.get(), 0600) != 0) fail("write", file, errno);
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("write", file, errno);
      at += size_t(n);
    }
    if (fd.close() != 0) fail("write", file, errno);
#endif
  }

  void flushFile(const fs::path& file) override {
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) fail("flush", file, platform::systemMessage(error));
#else
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("flush", file, errno);
#endif
  }

  void startFlush(const fs::path& file) override {
#ifdef __linux__
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
  }

  void replace(const fs::path& from, const fs::path& to) override {
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      failHere("replace", to);
#else
    if (::rename(from.c_str(), to.c_str()) != 0) fail("replace", to, errno);
#endif
  }

  void removeFile(const fs::path& file) noexcept override {
    std::error_code ec;
    fs::remove(file, ec);
  }

  void flushFolder(const fs::path& dir) override {
#ifdef _WIN32
    (void)dir;  // MOVEFILE_WRITE_THROUGH has flushed the rename.
#else
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("flush", dir, errno);
#endif
  }

  std::optional<std::string> readFile(const fs::path& file) override {
#ifdef _WIN32
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    std::FILE* f = platform::openFile(file, "rb");
    if (!f) fail("read", file, errno);
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) fail("read", file, EIO);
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
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  }

  bool isFolder(const fs::path& path) override {
    std::error_code ec;
    return fs::is_directory(path, ec);
  }

  std::vector<fs::path> listFolders(const fs::path& dir) override {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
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

bool isLink(const fs::directory_entry& entry) {
#ifdef _WIN32
  // Most entries are no reparse point: their attributes tell so at once;
  // only a reparse point is looked up again for its tag.
  const DWORD attributes = GetFileAttributesW(entry.path().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAW data;
  const HANDLE found = FindFirstFileW(entry.path().c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  FindClose(found);
  return isLinkOnWindows(data.dwFileAttributes, data.dwReserved0);
#else
  std::error_code ec;
  return entry.is_symlink(ec);
#endif
}

}  // namespace platform

}  // namespace pellumar
