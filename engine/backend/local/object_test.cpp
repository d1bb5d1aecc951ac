#include "backend/local/object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backend/local/local_testing.h"
#include "fs/fserrors/fserrors.h"
#include "fs/open_options.h"
#include "base/platform/files.h"
#include "lib/file/file.h"
#include "testing/log_capture.h"
#include "testing/on_windows.h"

namespace ferrow::backend::local {
namespace {

namespace sfs = std::filesystem;

fs::OpenOptions Opts(std::initializer_list<fs::OpenOptionPtr> o) { return fs::OpenOptions(o); }
fs::OpenOptionPtr Md5() { return std::make_shared<fs::HashesOption>(fs::hash::NewHashSet(fs::hash::MD5)); }

constexpr const char* kMd5Hello = "5d41402abc4b2a76b9719d911017c592";  // "hello"
constexpr const char* kMd5Jello = "7aa6991a62353dd2761280cf592542dc";

// Rewrites a file's bytes keeping its size and time, so only a read can tell.
void Rewrite(const std::string& path, const std::string& data) {
  auto t = sfs::last_write_time(path);
  std::ofstream(path, std::ios::binary) << data;
  sfs::last_write_time(path, t);
}

// A file's time comes back from its record as it went in: the same instant
// in the same zone, local or fixed, the zero time included; and so does a
// time set on a file.
TEST_F(LocalTest, TimesKeptExactly) {
  const time::Time cases[] = {
      time::Time(),
      time::Time::Unix(1600000000, 123456789),
      time::Time::Unix(1600000000, 5).Local(),
      time::Time::Unix(-86400 * 365, 999999999).In(3600),
      time::Time::Unix(1136239445, 0).In(-7 * 3600),
      time::Time::Unix(1136239445, 0).In(0),
  };
  for (const time::Time& t : cases) {
    SCOPED_TRACE(t.String());
    const time::Time back = packedTime(t);
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.IsLocal(), t.IsLocal());
    EXPECT_EQ(packedTime(t).IsZero(), t.IsZero());
    EXPECT_TRUE(packedTime(t).Equal(t));
  }
  auto f = Make();
  auto o = Put(*f, "dated.txt", "data");
  ASSERT_TRUE(o);
  const time::Time set = time::Time::Unix(1500000000, 250000000).In(5 * 3600);
  ASSERT_FALSE((*o)->SetModTime(ctx_, set));
  EXPECT_TRUE((*o)->ModTime(ctx_).Equal(set));
}

// A name comes back from its record byte for byte on either side of the
// length kept inside the record, and a file's remote and disk path are
// made from it.
TEST_F(LocalTest, NamesKeptExactly) {
  const std::string cases[] = {
      "",
      "a",
      std::string("nul\0inside", 11),
      "fifteen-bytes15",
      "sixteen-bytes-16",
      "folder/sub/" + std::string(300, 'n'),
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name.size());
    const packedName kept(name);
    EXPECT_EQ(kept.view(), name);
    EXPECT_EQ(kept.str(), name);
  }
  auto f = Make();
  for (const std::string name : {"short.txt", "a folder/and a name longer than the record holds.txt"}) {
    SCOPED_TRACE(name);
    auto o = Put(*f, name, "data");
    ASSERT_TRUE(o);
    EXPECT_EQ((*o)->Remote(), name);
    EXPECT_EQ((*o)->String(), name);
    auto back = f->NewObject(ctx_, name);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::dynamic_pointer_cast<Object>(*back)->Path(), OnDisk(name));
  }
}

TEST_F(LocalTest, OpenRangesAndSeek) {
  Write("f", "0123456789");
  auto f = Make();
  auto o = f->NewObject(ctx_, "f");
  ASSERT_TRUE(o);
  struct Case {
    fs::OpenOptionPtr opt;
    std::string want;
  } cases[] = {
      {std::make_shared<fs::RangeOption>(2, 4), "234"},
      {std::make_shared<fs::RangeOption>(8, 100), "89"},
      {std::make_shared<fs::RangeOption>(20, 30), ""},
      {std::make_shared<fs::RangeOption>(-1, 3), "789"},
      {std::make_shared<fs::SeekOption>(6), "6789"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(ctx_, **o, Opts({c.opt, Md5()}));
    ASSERT_TRUE(got) << c.opt->String();
    EXPECT_EQ(*got, c.want) << c.opt->String();
  }
}

TEST_F(LocalTest, HashCachedByAFullReadOnly) {
  Write("f", "hello");
  auto f = Make();
  auto o = f->NewObject(ctx_, "f");
  ASSERT_TRUE(o);
  // A read from an offset hashes nothing: the next Hash reads the file.
  ASSERT_TRUE(ReadAll(ctx_, **o, Opts({std::make_shared<fs::SeekOption>(1), Md5()})));
  Rewrite(P("f"), "jello");
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::MD5), kMd5Jello);
  // A full read with hashing fills the cache, which Hash then gives while
  // the size and time are unchanged.
  Rewrite(P("f"), "hello");
  ASSERT_TRUE(ReadAll(ctx_, **o, Opts({Md5()})));
  Rewrite(P("f"), "jello");
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::MD5), kMd5Hello);
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::None), "");
  // Removing the object forgets the cache.
  ASSERT_FALSE((*o)->Remove(ctx_));
  auto gone = (*o)->Hash(ctx_, fs::hash::MD5);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("hash: failed to open: "));
}

TEST_F(LocalTest, SourceGrowingWhileRead) {
  const std::string first(1000, 'a');
  for (bool noCheck : {false, true}) {
    Write("grow", first);
    auto f = Make({{"no_check_updated", noCheck ? "true" : "false"}});
    auto o = f->NewObject(ctx_, "grow");
    ASSERT_TRUE(o);
    auto r = (*o)->Open(ctx_, Opts({Md5()}));
    ASSERT_TRUE(r);
    char buf[100];
    ASSERT_EQ((*r)->Read(io::Bytes(buf, sizeof buf)).n, 100u);
    std::thread([&] { std::ofstream(P("grow"), std::ios::app) << "more"; }).join();
    auto rest = io::ReadAll(**r);
    (*r)->Close();
    if (noCheck) {
      ASSERT_TRUE(rest);
      EXPECT_EQ(rest->size(), 900u);
    } else {
      ASSERT_FALSE(rest);
      EXPECT_EQ(rest.error().Message(), "can't copy - source file is being updated (size changed from 1000 to 1004)");
      EXPECT_TRUE(fs::fserrors::IsNoLowLevelRetryError(rest.error()));
    }
  }
}

// A file rewritten in place while it is read fails the read, however it was
// opened (hashed or not, from the start or from an offset), and a change
// after the last byte read fails the close: an upload into a remote that
// shares no hash with the disk would otherwise store old and new bytes.
TEST_F(LocalTest, RewriteInPlaceWhileReadFails) {
  const auto past = sfs::file_time_type::clock::now() - std::chrono::hours(24);
  struct Case {
    std::string name;
    fs::OpenOptions opts;
    std::size_t firstRead;  // bytes read before the rewrite
  };
  const Case cases[] = {
      {"no hash asked", {}, 2},
      {"hashed", Opts({Md5()}), 2},
      {"from an offset", Opts({std::make_shared<fs::SeekOption>(1)}), 2},
      {"a range", Opts({std::make_shared<fs::RangeOption>(0, 9)}), 2},
      {"all of it read, then closed", {}, 10},
  };
  for (bool noCheck : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (noCheck ? ", no check" : ""));
      Write("f", "0123456789");
      sfs::last_write_time(P("f"), past);
      auto f = Make({{"no_check_updated", noCheck ? "true" : "false"}});
      auto o = f->NewObject(ctx_, "f");
      ASSERT_TRUE(o);
      auto r = (*o)->Open(ctx_, c.opts);
      ASSERT_TRUE(r);
      std::string buf(c.firstRead, '\0');
      auto first = (*r)->Read(io::Bytes(buf.data(), buf.size()));
      ASSERT_EQ(first.n, c.firstRead) << (first.err ? first.err.Message() : "");
      std::ofstream(P("f"), std::ios::binary | std::ios::in | std::ios::out) << "abcdefghij";
      Error err;
      if (c.firstRead < 10) {
        auto rest = io::ReadAll(**r);
        if (!rest) err = rest.error();
        Error closed = (*r)->Close();
        if (!err) err = closed;
      } else {
        err = (*r)->Close();
      }
      if (noCheck) {
        EXPECT_FALSE(err) << err.Message();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("can't copy - source file is being updated (mod time changed from "))
          << err.Message();
      EXPECT_TRUE(fs::fserrors::IsNoLowLevelRetryError(err));
    }
  }
}

// A read that found the end checked the status after the last byte: a
// change after it is not one while the file was read, and the close keeps
// the hash of what was read.
TEST_F(LocalTest, ChangeAfterTheEndWasReadIsNotATornRead) {
  const auto past = sfs::file_time_type::clock::now() - std::chrono::hours(24);
  Write("f", "hello");
  sfs::last_write_time(P("f"), past);
  auto f = Make();
  auto o = f->NewObject(ctx_, "f");
  ASSERT_TRUE(o);
  auto r = (*o)->Open(ctx_, Opts({Md5()}));
  ASSERT_TRUE(r);
  auto all = io::ReadAll(**r);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, "hello");
  std::ofstream(P("f"), std::ios::app) << " world";
  Error closed = (*r)->Close();
  EXPECT_FALSE(closed) << closed.Message();
  Write("f", "hello");
  sfs::last_write_time(P("f"), past);
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::MD5), kMd5Hello);
}

TEST_F(LocalTest, UpdateWritesTimesAndHashes) {
  auto f = Make();
  bool preallocated = false;
  f->TestSeams().PreAllocate = [&](std::string_view, int64_t size) -> Error {
    preallocated = size > 0;
    return nullptr;
  };
  // Unknown size: written without reserving space.
  io::StringReader in("hello");
  // A time the disk keeps whole on every platform (Windows: 100 ns units).
  const time::Time t = time::Time::Unix(1500000000, 123456700);
  auto o = f->Put(ctx_, in, Src("d/new.txt", -1, t), Opts({Md5()}));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_FALSE(preallocated);
  EXPECT_EQ(Read(P("d/new.txt")), "hello");
  EXPECT_TRUE((*o)->ModTime(ctx_).Equal(t));
  EXPECT_EQ((*o)->Size(), 5);
  Rewrite(P("d/new.txt"), "jello");
  EXPECT_EQ(*(*o)->Hash(ctx_, fs::hash::MD5), kMd5Hello);  // from the write

  // The first open refused for permission (a hidden file) is tried again
  // without creating.
  int opens = 0;
  f->TestSeams().OpenFile = [&](std::string_view) -> Error {
    return ++opens == 1 ? PathError("open", "x", EACCES) : nullptr;
  };
  io::StringReader again("again!");
  ASSERT_FALSE((*o)->Update(ctx_, again, Src("d/new.txt", 6, t), {}));
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(preallocated);
  EXPECT_EQ(Read(P("d/new.txt")), "again!");
}

// A source that fails after some bytes.
class FailingReader : public io::Reader {
 public:
  io::IOResult Read(io::Bytes p) override {
    if (sent_) return {0, errors::New("source broke")};
    sent_ = true;
    p[0] = 'x';
    return {1, nullptr};
  }

 private:
  bool sent_ = false;
};

TEST_F(LocalTest, FailedWritesLeaveNoFile) {
  auto f = Make();
  FailingReader bad;
  testing::LogCapture log;
  auto put = f->Put(ctx_, bad, Src("partial", 10), {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "source broke");
  EXPECT_FALSE(sfs::exists(P("partial")));
  EXPECT_TRUE(log.Has("NOTICE: Removing partially written file on error: source broke"));

  // A full disk found when reserving space: the emptied file goes too.
  Write("old", "old contents");
  f->TestSeams().PreAllocate = [](std::string_view, int64_t) { return lib::file::ErrDiskFull; };
  auto o = f->NewObject(ctx_, "old");
  ASSERT_TRUE(o);
  io::StringReader in("new contents!");
  Error err = (*o)->Update(ctx_, in, Src("old", 13), {});
  EXPECT_EQ(err, lib::file::ErrDiskFull);
  EXPECT_FALSE(sfs::exists(P("old")));
}

TEST_F(LocalTest, LinkFileRoundTripReplacesAFile) {
  FERROW_SKIP_ON_WINDOWS("the C++ library makes and reads no symbolic links there");
  Write("name", "a plain file");
  auto f = Make({{"links", "true"}});
  io::StringReader in("some/target");
  auto o = f->Put(ctx_, in, Src("name.ferrowlink", 11), {});
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_TRUE(sfs::is_symlink(P("name")));
  EXPECT_EQ(sfs::read_symlink(P("name")).string(), "some/target");
  EXPECT_EQ((*o)->Size(), 11);
  EXPECT_TRUE((*o)->Storable());
  auto again = f->NewObject(ctx_, "name.ferrowlink");
  ASSERT_TRUE(again);
  EXPECT_EQ(*ReadAll(ctx_, **again), "some/target");
  // Removing a link file removes the link, not what it points to.
  Write("real.txt", "keep");
  sfs::create_symlink(P("real.txt"), P("ln"));
  auto ln = f->NewObject(ctx_, "ln.ferrowlink");
  ASSERT_TRUE(ln);
  ASSERT_FALSE((*ln)->Remove(ctx_));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(P("ln"))));
  EXPECT_EQ(Read(P("real.txt")), "keep");
  auto w = f->OpenWriterAt(ctx_, "x.ferrowlink", 3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "can't open a symlink for random writing");
}

TEST_F(LocalTest, MetadataReadAndWritten) {
  Write("f", "x");
  auto f = Make();
  auto o = f->NewObject(ctx_, "f");
  ASSERT_TRUE(o);
  auto* meta = dynamic_cast<fs::SetMetadataer*>(o->get());
  ASSERT_NE(meta, nullptr);
  const auto before = sfs::last_write_time(P("f"));

  // Only a birth time: this platform cannot set one, nothing changes.
  ASSERT_FALSE(meta->SetMetadata(ctx_, {{"btime", "2001-02-03T04:05:06Z"}}));
  EXPECT_EQ(sfs::last_write_time(P("f")), before);

  // Only mtime (and an unreadable atime): both times become mtime.
  testing::LogCapture log;
  ASSERT_FALSE(meta->SetMetadata(ctx_, {{"mtime", "2001-02-03T04:05:06.5Z"}, {"atime", "yesterday"}}));
  auto st = platform::Stat(P("f"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime.UnixSeconds(), 981173106);
  EXPECT_EQ(st->mtime.Nanosecond(), 500000000);
  if (!testing::UnderWine()) EXPECT_EQ(st->atime.UnixSeconds(), 981173106);
  EXPECT_TRUE(log.Logged("failed to parse metadata atime: \"yesterday\""));

  // Octal modes; a value that is not octal is logged and ignored.
  ASSERT_FALSE(meta->SetMetadata(ctx_, {{"mode", "444"}}));
  st = platform::Stat(P("f"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & platform::FileModePerm, 0444u);
  ASSERT_FALSE(meta->SetMetadata(ctx_, {{"mode", "999"}}));
  st = platform::Stat(P("f"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & platform::FileModePerm, 0444u);
  EXPECT_TRUE(log.Logged("failed to parse metadata mode: \"999\""));

  auto read = dynamic_cast<fs::Metadataer*>(o->get())->Metadata(ctx_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("mode"), "444");
  EXPECT_EQ(read->at("mtime"), time::Time::Unix(981173106, 500000000).Local().Format(time::kRFC3339Nano));

  // A folder's mode carries the folder bit. A Windows folder has no
  // permission bits but its read-only attribute: a writable one is 777.
  auto dir = f->MkdirMetadata(ctx_, "dir", {{"mode", "755"}});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dynamic_cast<fs::Metadataer*>(dir->get())->Metadata(ctx_)->at("mode"),
            testing::kOnWindows ? "20000000777" : "20000000755");
}

TEST_F(LocalTest, RemoveWaitsOutASharingViolation) {
  Write("held", "x");
  auto f = Make();
  const Error violation = errors::New("The process cannot access the file because it is being used");
  int attempts = 0, failFor = 10;
  f->TestSeams().RemoveFile = [&](std::string_view) -> Error { return ++attempts <= failFor ? violation : nullptr; };
  f->TestSeams().IsSharingViolation = [&](const Error& err) { return err == violation; };
  auto o = f->NewObject(ctx_, "held");
  ASSERT_TRUE(o);

  for (int fails : {10, 3}) {
    attempts = 0;
    failFor = fails;
    testing::LogCapture log;
    const auto [err, waited] = RemoveOnOwnClock(**o, fails);
    if (fails == 10) {
      EXPECT_EQ(err, violation);
      EXPECT_EQ(attempts, 10);
      EXPECT_EQ(waited, time::Duration(1023 * time::Millisecond.Nanoseconds()));
      EXPECT_TRUE(log.Has("NOTICE: Remove detected sharing violation - retry 1/10 sleeping 1ms"));
      EXPECT_TRUE(log.Has("NOTICE: Remove detected sharing violation - retry 10/10 sleeping 512ms"));
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(attempts, 4);
      EXPECT_EQ(waited, time::Duration(7 * time::Millisecond.Nanoseconds()));
    }
  }
}

TEST_F(LocalTest, WriterAtAndFolderTimes) {
  auto f = Make({{"no_preallocate", "true"}});
  auto w = f->OpenWriterAt(ctx_, "dir/chunks", 10);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->WriteAt(io::AsBytes("56789"), 5).n, 5u);
  EXPECT_EQ((*w)->WriteAt(io::AsBytes("01234"), 0).n, 5u);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(Read(P("dir/chunks")), "0123456789");

  const time::Time t = time::Time::Unix(1234567890, 4200);
  ASSERT_FALSE(f->DirSetModTime(ctx_, "dir", t));
  auto st = platform::Stat(P("dir"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mtime.UnixSeconds(), 1234567890);
  EXPECT_EQ(st->mtime.Nanosecond(), 4200);
}

TEST_F(LocalTest, OneRemoteFromEightThreads) {
  auto f = Make();
  for (int i = 0; i < 8; ++i) Write("f" + std::to_string(i), std::string(100 + i, 'x'));
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto list = f->List(ctx_, "");
        if (!list || list->size() != 8) ++failures;
        auto o = f->NewObject(ctx_, "f" + std::to_string((t + round) % 8));
        if (!o || !(*o)->Hash(ctx_, fs::hash::MD5) || !ReadAll(ctx_, **o, Opts({Md5()}))) ++failures;
        if (list && !list->empty()) {
          auto shared = std::dynamic_pointer_cast<fs::Object>((*list)[static_cast<std::size_t>(t)]);
          if (!shared || !shared->Hash(ctx_, fs::hash::SHA1)) ++failures;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
}

// A link standing where a listed file was is never read or written
// through (unless links are followed), and a file gone since its listing
// fails to open with what its status says.
TEST_F(LocalTest, LinkOrNothingWhereAFileWas) {
  FERROW_SKIP_ON_WINDOWS("the C++ library makes no symbolic links there");
  Write("outside/secret", "secret");
  Write("f", "plain");
  auto f = Make();
  auto o = f->NewObject(ctx_, "f");
  ASSERT_TRUE(o);
  sfs::remove(P("f"));
  auto gone = (*o)->Open(ctx_, Opts({Md5()}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "lstat " + P("f") + ": no such file or directory");

  sfs::create_symlink(P("outside/secret"), P("f"));
  auto read = ReadAll(ctx_, **o, Opts({Md5()}));
  ASSERT_FALSE(read) << *read;
  EXPECT_EQ(read.error().Message(), "open " + P("f") + ": too many levels of symbolic links");
  io::StringReader in("overwritten");
  Error err = (*o)->Update(ctx_, in, Src("f", 11), Opts({Md5()}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to write through symbolic link \"" + P("f") +
                               "\" below the root (use -L/--copy-links to follow it)");
  EXPECT_EQ(Read(P("outside/secret")), "secret");
  EXPECT_TRUE(sfs::is_symlink(P("f")));

  auto follow = Make({{"copy_links", "true"}});
  auto linked = follow->NewObject(ctx_, "f");
  ASSERT_TRUE(linked);
  EXPECT_EQ(ReadAll(ctx_, **linked, Opts({Md5()})).value_or("failed"), "secret");
}

// The hashes a copy computed as it read its source and wrote its
// destination are what its verification compares: the first Hash after
// such a read or write gives them without looking at the file again; later
// ones look as before.
TEST_F(LocalTest, HashAfterTheReadOrWriteThatFilledIt) {
  auto f = Make();
  Write("src", "hello");
  auto src = f->NewObject(ctx_, "src");
  ASSERT_TRUE(src);
  ASSERT_TRUE(ReadAll(ctx_, **src, Opts({Md5()})));
  Write("src", "jello, longer");
  EXPECT_EQ((*src)->Hash(ctx_, fs::hash::MD5).value_or(""), kMd5Hello);
  EXPECT_NE((*src)->Hash(ctx_, fs::hash::MD5).value_or(""), kMd5Hello);

  io::StringReader in("hello");
  auto dst = f->Put(ctx_, in, Src("dst", 5), Opts({Md5()}));
  ASSERT_TRUE(dst) << dst.error().Message();
  Write("dst", "jello, longer");
  EXPECT_EQ((*dst)->Hash(ctx_, fs::hash::MD5).value_or(""), kMd5Hello);
  EXPECT_NE((*dst)->Hash(ctx_, fs::hash::MD5).value_or(""), kMd5Hello);
}

// A file just written and renamed within its folder keeps its status and
// hashes under the new name; what stands under that name is replaced only
// when it is a file.
TEST_F(LocalTest, RenameOfAJustWrittenFile) {
  // A time the disk keeps whole on every platform (Windows: 100 ns units).
  const time::Time t = time::Time::Unix(1500000000, 123456700);
  for (const char* timeType : {"mtime", "ctime"}) {
    SCOPED_TRACE(timeType);
    auto f = Make({{"time_type", timeType}});
    Write("d/taken", "old");
    sfs::create_directories(P("d/folder"));
    for (const char* name : {"d/new", "d/taken", "d/folder"}) {
      SCOPED_TRACE(name);
      io::StringReader in("hello");
      auto part = f->Put(ctx_, in, Src("d/part", 5, t), Opts({Md5()}));
      ASSERT_TRUE(part) << part.error().Message();
      auto moved = f->Move(ctx_, *part, name);
      if (std::string_view(name) == "d/folder") {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().Message(), "can't move file onto non-file");
        EXPECT_TRUE(sfs::is_directory(P(name)));
        continue;
      }
      ASSERT_TRUE(moved) << moved.error().Message();
      EXPECT_EQ(Read(P(name)), "hello");
      EXPECT_FALSE(sfs::exists(P("d/part")));
      EXPECT_EQ((*moved)->Size(), 5);
      auto st = platform::Stat(P(name));
      ASSERT_TRUE(st);
      const time::Time want = std::string_view(timeType) == "ctime" ? st->ctime : t;
      EXPECT_TRUE((*moved)->ModTime(ctx_).Equal(want));
      EXPECT_EQ((*moved)->Hash(ctx_, fs::hash::MD5).value_or(""), kMd5Hello);
    }
    sfs::remove_all(P("d"));
  }
}

}  // namespace
}  // namespace ferrow::backend::local
