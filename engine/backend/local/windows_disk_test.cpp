// Only on Windows: the local disk through the system's own file calls: long paths, files held open by others, the three file times and drive-letter roots
#include <gtest/gtest.h>

#include "base/platform/winapi.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backend/local/local_testing.h"
#include "base/errors/syscall.h"
#include "base/platform/files.h"
#include "base/time/time.h"
#include "fs/features.h"
#include "testing/log_capture.h"

namespace ferrow::backend::local {
namespace {

class WindowsDisk : public LocalTest {
 protected:
  static std::vector<std::string> Names(const fs::DirEntries& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e->Remote());
    return out;
  }
  // A handle of another program on the file, sharing only what share says.
  static platform::win::Handle Hold(const std::string& path, DWORD share) {
    return platform::win::Handle(::CreateFileW(platform::win::SystemPath(path).c_str(), GENERIC_READ, share, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
};

// A file whose full path is past the short form's 260 characters is
// written, listed, timed, moved and deleted through the remote, and the
// folders above it go too.
TEST_F(WindowsDisk, PathLongerThanTheShortForm) {
  auto f = Make();
  ASSERT_TRUE(f);
  std::string folder;
  while (f->LocalRoot().size() + folder.size() < 300) folder += "a-folder-name-of-forty-characters-long-x/";
  const std::string remote = folder + "photo.jpg";
  ASSERT_GT(f->LocalRoot().size() + remote.size(), 260u);

  auto o = Put(*f, remote, "12345");
  ASSERT_TRUE(o) << o.error().Message();
  auto listed = f->List(ctx_, folder.substr(0, folder.size() - 1));
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(Names(*listed), std::vector<std::string>{remote});
  EXPECT_EQ((*listed)[0]->Size(), 5);

  const time::Time when = time::Time::Unix(1700000000, 987654300);
  ASSERT_FALSE((*o)->SetModTime(ctx_, when));
  auto again = f->NewObject(ctx_, remote);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->ModTime(ctx_).Equal(when));

  auto moved = f->Move(ctx_, *again, folder + "renamed.jpg");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_FALSE(f->NewObject(ctx_, remote));
  ASSERT_FALSE((*moved)->Remove(ctx_));
  EXPECT_FALSE(f->NewObject(ctx_, folder + "renamed.jpg"));
  for (std::string d = folder.substr(0, folder.size() - 1); !d.empty();) {
    ASSERT_FALSE(f->Rmdir(ctx_, d)) << d;
    const std::size_t at = d.rfind('/');
    d = at == std::string::npos ? "" : d.substr(0, at);
  }
  auto top = f->List(ctx_, "");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
}

// A file another program holds open without sharing its deletion: the
// remove is tried ten times with pauses doubling from 1 ms, each failure
// named at NOTICE, and goes through as soon as the other program lets go.
// The pauses are waited on a clock of the test's own.
TEST_F(WindowsDisk, RemoveWaitsWhileAnotherProgramHoldsTheFile) {
  auto f = Make();
  ASSERT_TRUE(f);
  struct Case {
    const char* name;
    int releaseAfter;  // sharing violations before the other program closes; 0: never
    int pausedMs;      // the pauses waited in all
  } cases[] = {
      {"released after three tries", 3, 1 + 2 + 4},
      {"held throughout", 0, 1023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Put(*f, "held.txt", "held");
    ASSERT_TRUE(o) << o.error().Message();
    platform::win::Handle other = Hold(P("held.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(other.Valid());

    testing::LogCapture log;
    const int waits = c.releaseAfter ? c.releaseAfter : 10;
    const auto [err, waited] = RemoveOnOwnClock(**o, waits, [&](int i) {
      if (i == c.releaseAfter) other.Reset();
    });
    EXPECT_EQ(waited, time::Duration(c.pausedMs * time::Millisecond.Nanoseconds()));
    const std::vector<std::string> notices = log.At(fs::LogLevelNotice);
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(waits));
    EXPECT_EQ(notices.front(), "Remove detected sharing violation - retry 1/10 sleeping 1ms");
    if (c.releaseAfter) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(platform::Lstat(P("held.txt")).error(), ENOENT);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(platform::IsSharingViolation(errors::ErrnoOf(err))) << err.Message();
      EXPECT_EQ(notices.back(), "Remove detected sharing violation - retry 10/10 sleeping 512ms");
      other.Reset();
      EXPECT_FALSE((*o)->Remove(ctx_));
    }
  }
}

// A file another program holds open sharing everything is moved and
// deleted at once, without a retry.
TEST_F(WindowsDisk, FileHeldWithFullSharingMovedAndDeleted) {
  auto f = Make();
  ASSERT_TRUE(f);
  auto o = Put(*f, "shared.txt", "shared");
  ASSERT_TRUE(o);
  platform::win::Handle other = Hold(P("shared.txt"), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(other.Valid());
  testing::LogCapture log;
  auto moved = f->Move(ctx_, *o, "sub/moved.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(platform::Lstat(P("shared.txt")).error(), ENOENT);
  EXPECT_FALSE((*moved)->Remove(ctx_));
  EXPECT_TRUE(log.At(fs::LogLevelNotice).empty());
  other.Reset();
  EXPECT_FALSE(f->NewObject(ctx_, "sub/moved.txt"));
}

// Wine keeps no creation time of its own on a Linux file system (it shows
// the modification time there, and setting it changes nothing), nor the
// access time set through it.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The three Windows times of a file, set and read to the 100 ns through the
// metadata: a time not given is left as it is (the creation time set alone
// leaves the other two); SetModTime sets access and modification time; the
// remote finds that precision for itself.
TEST_F(WindowsDisk, ThreeTimesTo100Nanoseconds) {
  auto f = Make();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Precision(), time::Duration(100));
  auto o = Put(*f, "times.txt", "t");
  ASSERT_TRUE(o);
  auto* setter = dynamic_cast<fs::SetMetadataer*>(o->get());
  auto* getter = dynamic_cast<fs::Metadataer*>(o->get());
  ASSERT_TRUE(setter && getter);
  auto times = [&]() {
    std::map<std::string, time::Time> out;
    auto md = getter->Metadata(ctx_);
    EXPECT_TRUE(md) << md.error().Message();
    if (!md) return out;
    for (const char* key : {"atime", "mtime", "btime"}) {
      auto t = time::Parse(time::kRFC3339Nano, md->at(key));
      EXPECT_TRUE(t) << key << " " << md->at(key);
      out[key] = t.value_or(time::Time());
    }
    return out;
  };
  const time::Time a = time::Time::Unix(1600000000, 100);
  const time::Time m = time::Time::Unix(1650000000, 9999900);
  const time::Time b = time::Time::Unix(1500000000, 123456700);
  ASSERT_FALSE(setter->SetMetadata(ctx_, {{"atime", a.RFC3339Nano()}, {"mtime", m.RFC3339Nano()}}));
  const bool wine = UnderWine();
  auto got = times();
  EXPECT_TRUE(wine || got["atime"].Equal(a)) << got["atime"].RFC3339Nano();
  EXPECT_TRUE(got["mtime"].Equal(m)) << got["mtime"].RFC3339Nano();

  ASSERT_FALSE(setter->SetMetadata(ctx_, {{"btime", b.RFC3339Nano()}}));
  got = times();
  EXPECT_TRUE(wine || got["atime"].Equal(a)) << got["atime"].RFC3339Nano();
  EXPECT_TRUE(got["mtime"].Equal(m)) << got["mtime"].RFC3339Nano();
  if (!wine) {
    EXPECT_TRUE(got["btime"].Equal(b)) << got["btime"].RFC3339Nano();
    auto birth = Make({{"time_type", "btime"}});
    ASSERT_TRUE(birth);
    auto ob = birth->NewObject(ctx_, "times.txt");
    ASSERT_TRUE(ob);
    EXPECT_TRUE((*ob)->ModTime(ctx_).Equal(b));
  }

  const time::Time m2 = time::Time::Unix(1660000000, 700);
  ASSERT_FALSE((*o)->SetModTime(ctx_, m2));
  EXPECT_TRUE((*o)->ModTime(ctx_).Equal(m2));
  got = times();
  EXPECT_TRUE(got["mtime"].Equal(m2)) << got["mtime"].RFC3339Nano();
  if (!wine) {
    EXPECT_TRUE(got["atime"].Equal(m2)) << got["atime"].RFC3339Nano();
    auto access = Make({{"time_type", "atime"}});
    ASSERT_TRUE(access);
    auto oa = access->NewObject(ctx_, "times.txt");
    ASSERT_TRUE(oa);
    EXPECT_TRUE((*oa)->ModTime(ctx_).Equal(m2));
  }
}

// A root on a drive, written with backslashes, with forward slashes or in
// long-path form, is one folder: each form shows the others' files, and the
// remote keeps it in long-path form unless nounc.
TEST_F(WindowsDisk, DriveLetterRootsInThreeForms) {
  std::string back = dir_;
  for (char& c : back) {
    if (c == '/') c = '\\';
  }
  ASSERT_TRUE(back.size() > 3 && back[1] == ':' && back[2] == '\\') << back;
  std::string forward = back;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  struct Case {
    std::string root;
    std::string file;
  } cases[] = {{back, "back.txt"}, {forward, "forward.txt"}, {"\\\\?\\" + back, "long.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto f = MakeRoot(c.root);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->LocalRoot(), "\\\\?\\" + back);
    EXPECT_EQ(f->Root(), "//?/" + forward);
    ASSERT_TRUE(Put(*f, c.file, c.file));
    auto plain = MakeRoot(c.root, {{"nounc", "true"}});
    ASSERT_TRUE(plain);
    if (c.root.starts_with("\\\\?\\")) {
      EXPECT_EQ(plain->LocalRoot(), c.root);
    } else {
      EXPECT_EQ(plain->LocalRoot(), back);
      EXPECT_EQ(plain->Root(), forward);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto listed = MakeRoot(c.root)->List(ctx_, "");
    ASSERT_TRUE(listed);
    std::vector<std::string> names = Names(*listed);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"back.txt", "forward.txt", "long.txt"}));
  }
}

}  // namespace
}  // namespace ferrow::backend::local
