/*
 * Checks the merging of metadata, the exchange with a mapper program, and the choice of MIME
 * types. The mapper tests write a real shell script into a temporary directory, point a fresh
 * configuration at it and call GetMetadataOptions, so the process run and both JSON directions are
 * exercised together. Most of them share one source entry, whose name, time and metadata are
 * chosen so that the expected record can be written out exactly.
 */
#include "fs/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/platform/memory.h"
#include "fs/config_info.h"
#include "fs/mimetype.h"
#include "fs/object/object.h"
#include "testing/on_windows.h"

namespace ferrow::fs {
namespace {

// Key b is in both the map and an option, so it shows which side wins; the NullOption in the
// middle must be skipped without ending the loop.
TEST(MetadataTest, MergeAndMergeOptions) {
  Metadata m{{"a", "1"}, {"b", "2"}};
  MergeOptions(m, {std::make_shared<MetadataOption>(Metadata{{"b", "3"}, {"c", "4"}}),
                   std::make_shared<NullOption>(), std::make_shared<MetadataOption>(Metadata{{"d", "5"}})});
  EXPECT_EQ(m, (Metadata{{"a", "1"}, {"b", "3"}, {"c", "4"}, {"d", "5"}}));
}

TEST(MetadataTest, AsOpenOptions) {
  EXPECT_TRUE(MetadataAsOpenOptions(Context()).empty());
  // The settings are changed through ci after the context is made, and are seen by calls given
  // that ctx.
  auto [ctx, ci] = AddConfig(Context());
  ci->MetadataSet = {{"k", "v"}};
  const OpenOptions opts = MetadataAsOpenOptions(ctx);
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0]->String(), "MetadataOption(map[k:v])");
}

// The directory has a dot and the extension is in capitals, so a type of image/jpeg shows that
// only the last dot counts and case does not. The half second shows how fractions of ModTime are
// written.
std::shared_ptr<object::StaticObjectInfo> Source() {
  auto src = object::NewStaticObjectInfo("dir.d/photo.JPG", time::Time::Date(2024, 5, 6, 7, 8, 9, 500000000), 42,
                                         true);
  src->WithMetadata({{"a", "1"}, {"b", "2"}});
  return src;
}

// The same source and options are used twice: with the option off, even the explicit
// MetadataOption must not come through.
TEST(GetMetadataOptionsTest, MergesSourceAndOptionsOnlyWhenMetadataIsOn) {
  const OpenOptions opts{std::make_shared<MetadataOption>(Metadata{{"b", "3"}, {"c", "4"}})};
  const FsPtr dst = object::MemoryFs();
  auto off = GetMetadataOptions(Context(), *dst, *Source(), opts);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());

  auto [ctx, ci] = AddConfig(Context());
  ci->Metadata = true;
  auto on = GetMetadataOptions(ctx, *dst, *Source(), opts);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (Metadata{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
}

// A mapper program written by the test: it saves what it reads to a file
// and answers with a fixed text.
class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROW_SKIP_ON_WINDOWS("the mappers are shell scripts");
    // Process ID and test name keep test programs running at the same time, and the tests within
    // one, out of each other's files.
    dir_ = ::testing::TempDir() + "mapper_" + std::to_string(platform::ProcessID()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directory(dir_);
  }

  // Each call overwrites the script of the previous one, so a test can go through several mappers
  // in turn. The script gets the path of Input() as "$1".
  Context WithMapper(const std::string& script) {
    const std::string path = dir_ + "/mapper.sh";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is made executable and run.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto [ctx, ci] = AddConfig(Context());
    ci->Metadata = true;
    ci->MetadataMapper = SpaceSepList{path, Input()};
    return ctx;
  }

  std::string Input() const { return dir_ + "/input.json"; }
  // Gives "" when the file is missing or empty, so a script that saved nothing shows up as a
  // failed search in the text.
  std::string ReadInput() const {
    std::stringstream ss;
    ss << std::ifstream(Input(), std::ios::binary).rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// The source has a=1, b=2, and the option sets b=3. The script answers with b and x only, so the
// absence of a in the result proves that the answer replaces what was sent.
TEST_F(MapperTest, SendsTheRecordAndReturnsOnlyTheOutputMetadata) {
  Context ctx = WithMapper(R"(cat > "$1"
printf '%s' '{"Remote":"ignored","Metadata":{"x":"y","b":"mapped"}}'
)");
  const OpenOptions opts{std::make_shared<MetadataOption>(Metadata{{"b", "3"}})};
  const FsPtr dst = object::MemoryFs();
  auto got = GetMetadataOptions(ctx, *dst, *Source(), opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Metadata{{"b", "mapped"}, {"x", "y"}}));

  const std::string input = ReadInput();
  EXPECT_NE(input.find("\n\t\"SrcFs\": "), std::string::npos) << "one tab per level:\n" << input;
  // Parsed as ordered_json because the order of the keys is compared below; the plain json type
  // would sort them.
  const auto j = nlohmann::ordered_json::parse(input);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"SrcFs", "SrcFsType", "DstFs", "DstFsType", "Remote", "Size",
                                            "MimeType", "ModTime", "IsDir", "Metadata"}));
  EXPECT_EQ(j["SrcFs"], "memory:");
  EXPECT_EQ(j["DstFs"], "memory:");
  EXPECT_EQ(j["Remote"], "dir.d/photo.JPG");
  EXPECT_EQ(j["Size"], 42);
  EXPECT_EQ(j["MimeType"], "image/jpeg");
  // The 500000000 nanoseconds appear as ".5": trailing zeros are dropped.
  EXPECT_EQ(j["ModTime"], "2024-05-06T07:08:09.5Z");
  EXPECT_EQ(j["IsDir"], false);
  // b is "3", not the source's "2", so the options were merged before the mapper ran.
  EXPECT_EQ(j["Metadata"], (nlohmann::ordered_json{{"a", "1"}, {"b", "3"}}));
}

// The source has metadata, yet the result is empty: an answer without the field does not fall back
// to what was sent.
TEST_F(MapperTest, OutputWithoutMetadataGivesNone) {
  Context ctx = WithMapper("cat > \"$1\"; echo '{\"Size\": 1}'\n");
  auto got = GetMetadataOptions(ctx, *object::MemoryFs(), *Source(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(MapperTest, Failures) {
  struct Case {
    const char* script;
    const char* want_prefix;
  };
  // Each script first reads all its stdin, so that writing the record cannot fail and hide the
  // failure under test. In the second case the newline from echo is part of the quoted output,
  // hence the escaped \n in the expected text.
  const Case cases[] = {
      {"cat >/dev/null; echo ' went wrong ' >&2; exit 3\n", "metadata mapper: failed on "},
      {"cat >/dev/null; echo 'not json'\n", "metadata mapper: failed to read output: \"not json\\n\": "},
      {"cat >/dev/null; echo '{\"Metadata\": {\"a\": 1}}'\n", "metadata mapper: failed to read output: "},
  };
  for (const Case& c : cases) {
    Context ctx = WithMapper(c.script);
    auto got = GetMetadataOptions(ctx, *object::MemoryFs(), *Source(), {});
    ASSERT_FALSE(got) << c.script;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
  // Runs the first case again to check the end of the message: the blanks around the stderr text
  // are trimmed, and the exit status follows it.
  Context ctx = WithMapper("cat >/dev/null; echo ' went wrong ' >&2; exit 3\n");
  auto got = GetMetadataOptions(ctx, *object::MemoryFs(), *Source(), {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(": \"went wrong\": exit status 3"), std::string::npos)
      << got.error().Message();

  // Here no process starts, so the error comes from Run itself and not from an exit status.
  auto [missing, ci] = AddConfig(Context());
  ci->Metadata = true;
  ci->MetadataMapper = SpaceSepList{dir_ + "/no-such-program"};
  EXPECT_FALSE(GetMetadataOptions(missing, *object::MemoryFs(), *Source(), {}));
}

TEST(MimeTypeTest, FromName) {
  struct Case {
    const char* remote;
    const char* want;
  };
  // The last four rows reach the default in different ways: a dot only in the directory, no dot,
  // an extension of just ".", and one the table does not hold.
  const Case cases[] = {
      {"a/b/photo.jpg", "image/jpeg"},
      {"PHOTO.JPEG", "image/jpeg"},
      {"clip.MKV", "video/x-matroska"},
      {"x.heic", "image/heic"},
      {"x.mov", "video/quicktime"},
      {"x.mp3", "audio/mpeg"},
      {"x.tif", "image/tiff"},
      {"x.ts", "video/MP2T"},
      {"x.srt", "application/x-subrip"},
      {"x.txt", "text/plain; charset=utf-8"},
      {"folder.d/README", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(MimeTypeFromName(c.remote), c.want) << c.remote;
}

TEST(MimeTypeTest, OwnTypeFirstThenName) {
  // Starts without a type of its own, so the name decides until WithMimeType sets one that
  // outranks it.
  auto o = object::NewStaticObjectInfo("a.png", time::Time(), 1, true);
  EXPECT_EQ(MimeType(Context(), *o), "image/png");
  o->WithMimeType("image/x-own");
  EXPECT_EQ(MimeType(Context(), *o), "image/x-own");
  EXPECT_EQ(MimeTypeDirEntry(Context(), *object::NewMemoryObject("a.png", time::Time(), "")), "image/png");
  EXPECT_EQ(MimeTypeDirEntry(Context(), *o), "");  // an ObjectInfo is neither an object nor a directory
}

}  // namespace
}  // namespace ferrow::fs
