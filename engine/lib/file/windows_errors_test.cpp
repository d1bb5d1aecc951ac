// Only on Windows: the system's own error codes and messages
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "base/errors/syscall.h"
#include "base/platform/files.h"
#include "base/platform/winapi.h"
#include "fs/fserrors/fserrors.h"
#include "lib/file/file.h"
#include "testing/system_message.h"
#include "testing/tempdir.h"

namespace ferrow::lib::file {
namespace {

// A failed call speaks as Windows does (the text users search for, and
// what other Windows programs print), while the error keeps the number
// the engine's rules compare: a file held by another program is still a
// sharing violation to the remove's retries, a missing one still missing.
TEST(WindowsErrors, FailuresInTheSystemsWords) {
  testing::TempDir dir;
  const std::string held = dir / "held.jpg", readOnly = dir / "read-only.jpg";
  for (const auto& p : {held, readOnly}) {
    auto f = OpenFile(p, O_WRONLY | O_CREAT, 0666);
    ASSERT_TRUE(f);
  }
  ASSERT_EQ(platform::Chmod(readOnly, 0444), 0);
  // Another program's handle that shares nothing.
  platform::win::Handle other(::CreateFileW(platform::win::SystemPath(held).c_str(), GENERIC_READ, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other.Valid());
  auto open = [](const std::string& path) {
    auto f = OpenFile(path, O_RDONLY, 0);
    return f ? Error() : f.error();
  };
  auto remove = [](const std::string& path) {
    return errors::Make<PathError>("remove", path, platform::Unlink(path));
  };
  struct Case {
    std::string op, path;
    std::function<Error(const std::string&)> call;
    DWORD code;
    int errnum;
  } cases[] = {
      {"open", held, open, ERROR_SHARING_VIOLATION, EBUSY},
      {"remove", held, remove, ERROR_SHARING_VIOLATION, EBUSY},
      {"remove", readOnly, remove, ERROR_ACCESS_DENIED, EACCES},
      {"open", dir / "missing.jpg", open, ERROR_FILE_NOT_FOUND, ENOENT},
      {"open", dir / "missing\\photo.jpg", open, ERROR_PATH_NOT_FOUND, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.path);
    const Error err = c.call(c.path);
    ASSERT_TRUE(err);
    const std::string text = testing::SystemMessage(c.code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(err.Message(), c.op + " " + c.path + ": " + text);
    EXPECT_EQ(errors::ErrnoOf(err), c.errnum);
    EXPECT_EQ(platform::IsSharingViolation(errors::ErrnoOf(err)), c.code == ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Is(err, ErrNotExist), c.errnum == ENOENT);
    EXPECT_FALSE(fs::fserrors::ShouldRetry(err));
  }
  ASSERT_EQ(platform::Chmod(readOnly, 0666), 0);
}

}  // namespace
}  // namespace ferrow::lib::file
