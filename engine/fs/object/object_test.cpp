/*
 * Exercises the in-memory objects, the static object info and the memory remote against literal
 * expected values. ReadAllOf opens an object with options and drains the reader, while Src
 * describes the upload that Update and Put receive next to a stream. The fixture registers the
 * hash kinds before a test body runs. A set Error converts to true, so EXPECT_FALSE around a call
 * that gives an Error means that the call succeeded.
 */
#include "fs/object/object.h"

#include <gtest/gtest.h>

#include <memory>

#include "fs/fs.h"

namespace ferrow::fs::object {
namespace {

class ObjectTest : public ::testing::Test {
 protected:
  // gtest calls this before each test of the fixture, so the registration is repeated within one
  // process and has to tolerate that.
  void SetUp() override { hash::RegisterBuiltins(); }
};

std::string ReadAllOf(MemoryObject& o, const OpenOptions& options) {
  auto r = o.Open(Context(), options);
  EXPECT_TRUE(r);
  auto all = io::ReadAll(**r);
  EXPECT_TRUE(all);
  EXPECT_FALSE((*r)->Close());
  return *all;
}

TEST_F(ObjectTest, OpenReadsTheRequestedPart) {
  auto o = NewMemoryObject("a", time::Time(), "abcdefgh");
  struct Case {
    OpenOptions options;
    const char* want;
  };
  // Ends are inclusive: (2,4) starts at offset 2 and takes 4-2+1 = 3 bytes, "cde". A negative
  // start makes the end a suffix length, so (-1,3) starts at 8-3 = 5. A start past the end, as in
  // (20,30), gives empty content and no error. With several options the later one decides the
  // offset.
  const Case cases[] = {
      {{}, "abcdefgh"},
      {{std::make_shared<RangeOption>(2, 4)}, "cde"},
      {{std::make_shared<RangeOption>(2, -1)}, "cdefgh"},
      {{std::make_shared<RangeOption>(-1, 3)}, "fgh"},
      {{std::make_shared<RangeOption>(-1, 100)}, "abcdefgh"},
      {{std::make_shared<RangeOption>(4, 1)}, "efgh"},  // end before start: to the end
      {{std::make_shared<RangeOption>(4, 3)}, ""},      // a limit of 0
      {{std::make_shared<RangeOption>(6, 100)}, "gh"},
      {{std::make_shared<RangeOption>(20, 30)}, ""},
      {{std::make_shared<SeekOption>(6)}, "gh"},
      {{std::make_shared<SeekOption>(100)}, ""},
      {{std::make_shared<RangeOption>(0, 1), std::make_shared<SeekOption>(6)}, "gh"},  // the seek keeps the limit
      {{std::make_shared<SeekOption>(6), std::make_shared<RangeOption>(1, 2)}, "bc"},
      {{std::make_shared<HTTPOption>("k", "v")}, "abcdefgh"},
  };
  for (const Case& c : cases) {
    std::string what;
    // The rows carry no names, so the printed options identify the one that failed.
    for (const auto& opt : c.options) what += opt->String() + " ";
    EXPECT_EQ(ReadAllOf(*o, c.options), c.want) << what;
  }
}

// A source of the given size and time.
ObjectInfoPtr Src(int64_t size) {
  // The size may differ from what the stream holds, and -1 announces an unknown one. The last
  // argument is what Storable() reports.
  return NewStaticObjectInfo("src", time::Time::Date(2023, 1, 2), size, true);
}

// A reader that fails the test when it is read.
class Untouchable : public io::Reader {
 public:
  // Giving the end of the stream as well lets a reading loop stop, so the test ends with a
  // reported failure and does not hang.
  io::IOResult Read(io::Bytes) override {
    ADD_FAILURE() << "read";
    return {0, io::ErrEOF};
  }
};

TEST_F(ObjectTest, UpdateBySourceSize) {
  auto o = NewMemoryObject("a", time::Time(), "abcdefgh");
  Untouchable untouchable;
  // An announced size of 0 empties the object without touching the stream, and the modification
  // time is still taken from the source.
  EXPECT_FALSE(o->Update(Context(), untouchable, Src(0), {}));
  EXPECT_EQ(o->Content(), "");
  EXPECT_EQ(o->ModTime(Context()), time::Time::Date(2023, 1, 2));

  // With size -1 there is no length to check against, so the stream is read to its end.
  io::StringReader all("a stream of unknown size");
  EXPECT_FALSE(o->Update(Context(), all, Src(-1), {}));
  EXPECT_EQ(o->Content(), "a stream of unknown size");

  // The announced 100 bytes exceed the 8 held. The stream's 33 bytes become the content, and
  // falling short of 100 is no error on this path.
  io::StringReader longer("longer than announced, read whole");
  o = NewMemoryObject("a", time::Time(), "abcdefgh");
  EXPECT_FALSE(o->Update(Context(), longer, Src(100), {}));
  EXPECT_EQ(o->Content(), "longer than announced, read whole");

  o = NewMemoryObject("a", time::Time(), "abcdefgh");
  // Taken before the update to compare addresses afterwards: 5 announced bytes fit in the 8
  // already held, so the same storage must be filled. The stream offers 8 bytes, but the content
  // stops at the announced 5.
  const char* buffer = o->Content().data();
  io::StringReader fits("12345678");
  EXPECT_FALSE(o->Update(Context(), fits, Src(5), {}));
  EXPECT_EQ(o->Content(), "12345");
  EXPECT_EQ(o->Content().data(), buffer) << "the buffer was not reused";

  // The object now holds 5 bytes, so this goes through the fitting path again, where a stream of 3
  // bytes against 5 announced is an error.
  io::StringReader short_stream("xyz");
  EXPECT_TRUE(Is(o->Update(Context(), short_stream, Src(5), {}), io::ErrUnexpectedEOF));
  // No bytes at all must also give the unexpected end, not the plain ErrEOF that a reader uses for
  // a normal finish.
  io::StringReader empty("");
  EXPECT_TRUE(Is(o->Update(Context(), empty, Src(5), {}), io::ErrUnexpectedEOF));
}

TEST_F(ObjectTest, AnOpenReaderKeepsItsContentThroughUpdate) {
  auto o = NewMemoryObject("a", time::Time(), "abcdefgh");
  auto r = o->Open(Context(), {});
  ASSERT_TRUE(r);
  // The sizes are those of the buffer reuse case, 5 bytes into 8, but here a reader is open.
  // Overwriting the storage in place would change what it reads, so the old bytes have to stay
  // intact.
  io::StringReader next("12345");
  ASSERT_FALSE(o->Update(Context(), next, Src(5), {}));
  // Dropping the object before reading shows that the reader keeps the content alive by itself.
  o.reset();
  EXPECT_EQ(*io::ReadAll(**r), "abcdefgh");
}

TEST_F(ObjectTest, MemoryObjectHashAndProperties) {
  auto o = NewMemoryObject("dir/a", time::Time::Date(2020, 1, 1), "");
  EXPECT_EQ(*o->Hash(Context(), hash::MD5), "d41d8cd98f00b204e9800998ecf8427e");
  o = NewMemoryObject("dir/a", time::Time::Date(2020, 1, 1), "abc");
  EXPECT_EQ(*o->Hash(Context(), hash::SHA1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // This value must stay one that no registered hash uses, as the test expects an error for it.
  EXPECT_FALSE(o->Hash(Context(), hash::Type(1 << 20)));
  EXPECT_EQ(o->Size(), 3);
  EXPECT_EQ(o->String(), "dir/a");
  EXPECT_EQ(o->Fs(), MemoryFs());
  EXPECT_EQ(o->Remove(Context()).Message(), "memoryObject.Remove not supported");
  EXPECT_FALSE(o->SetModTime(Context(), time::Time::Date(2021, 1, 1)));
  EXPECT_EQ(o->ModTime(Context()), time::Time::Date(2021, 1, 1));
  // A null remote does not clear the field for callers: Fs() still answers with the memory remote.
  o->SetFs(nullptr);
  EXPECT_EQ(o->Fs(), MemoryFs());
  o->WithMetadata({{"k", "v"}});
  EXPECT_EQ(*o->Metadata(Context()), (Metadata{{"k", "v"}}));
}

// A remote that only has a hash set.
class HashOnlyFs final : public Info {
 public:
  const fs::Features* Features() const override { return nullptr; }
  hash::Set Hashes() const override { return hash::NewHashSet(hash::MD5, hash::SHA1); }
  std::string Name() const override { return "h"; }
  time::Duration Precision() const override { return time::Second; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "h"; }
  std::string_view TypeName() const override { return "*object.HashOnlyFs"; }
};

TEST_F(ObjectTest, StaticObjectInfoHashes) {
  // Without given hashes, the remote's set decides: a listed kind succeeds with an empty text,
  // meaning no value is known, and an unlisted kind is an error.
  auto with_fs = NewStaticObjectInfo("a", time::Time(), 1, true, {}, std::make_shared<HashOnlyFs>());
  EXPECT_EQ(*with_fs->Hash(Context(), hash::MD5), "");
  EXPECT_EQ(*with_fs->Hash(Context(), hash::SHA1), "");
  EXPECT_EQ(with_fs->Hash(Context(), hash::SHA256).error().Message(), "hash type not supported");

  // Fs() falls back to the memory remote, yet that remote's hash set is not used in its place:
  // each supported kind gives an error.
  auto bare = NewStaticObjectInfo("a", time::Time(), 1, true);
  EXPECT_EQ(bare->Fs(), MemoryFs());
  for (hash::Type t : hash::Supported().Array()) EXPECT_FALSE(bare->Hash(Context(), t)) << t.String();

  // Given hashes replace the remote's set, so SHA1 fails here although HashOnlyFs lists it.
  auto given = NewStaticObjectInfo("a", time::Time(), 1, false, {{hash::MD5, "abc"}}, std::make_shared<HashOnlyFs>());
  EXPECT_EQ(*given->Hash(Context(), hash::MD5), "abc");
  EXPECT_FALSE(given->Hash(Context(), hash::SHA1));
  EXPECT_FALSE(given->Storable());
}

TEST_F(ObjectTest, MemoryFs) {
  // Kept for the comparison after Put, which expects the new object to point at this same
  // instance.
  const FsPtr f = MemoryFs();
  EXPECT_EQ(f->Name(), "memory");
  EXPECT_EQ(f->String(), "memory");
  EXPECT_EQ(f->Root(), "");
  EXPECT_EQ(f->Precision(), time::Nanosecond);
  EXPECT_EQ(f->Hashes(), hash::Supported());
  EXPECT_TRUE(f->List(Context(), "")->empty());
  EXPECT_TRUE(Is(f->NewObject(Context(), "x").error(), ErrorObjectMissing));
  EXPECT_TRUE(Is(f->Rmdir(Context(), "x"), ErrorDirectoryMissing));
  EXPECT_EQ(f->Mkdir(Context(), "x").Message(), "memoryFs: can't make directory");
  EXPECT_FALSE(f->Features()->ReadMetadata);

  io::StringReader in("payload");
  auto o = f->Put(Context(), in, Src(7), {});
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->Fs(), f);
  EXPECT_EQ((*o)->Remote(), "src");
  // Put gives the general object type, so the cast is needed to reach the stored bytes.
  EXPECT_EQ(std::dynamic_pointer_cast<MemoryObject>(*o)->Content(), "payload");
}

}  // namespace
}  // namespace ferrow::fs::object
