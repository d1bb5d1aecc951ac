#include "backend/local/local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <set>

#include "backend/local/local_testing.h"
#include "backend/local/object.h"
#include "base/platform/files.h"
#include "base/platform/memory.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fs.h"
#include "fs/fserrors/fserrors.h"
#include "fs/registry.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "lib/file/file.h"
#include "testing/log_capture.h"
#include "testing/on_windows.h"

namespace ferrow::backend::local {
namespace {

namespace sfs = std::filesystem;

TEST_F(LocalTest, RegistrationHasTheOptionsInOrder) {
  auto info = fs::Find("local");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Description, "Local Disk");
  std::vector<std::string> names;
  for (const auto& o : *(*info)->Options) names.push_back(o.Name);
  const std::vector<std::string> want = {"nounc", "copy_links", "links", "skip_links", "zero_size_links",
                                         "unicode_normalization", "no_check_updated", "one_file_system",
                                         "case_sensitive", "case_insensitive", "no_clone", "no_preallocate",
                                         "no_sparse", "no_set_modtime", "time_type", "hashes", "encoding",
                                         "description"};
  EXPECT_EQ(names, want);
  const fs::Option* copyLinks = (*info)->Options->Get("copy_links");
  EXPECT_TRUE(copyLinks->NoPrefix);
  EXPECT_EQ(copyLinks->ShortOpt, "L");
  EXPECT_EQ((*info)->Options->Get("encoding")->Default.String(), kDefaultEncoding.String());
  EXPECT_EQ((*info)->Options->Get("encoding")->Type(), "Encoding");
  EXPECT_EQ((*info)->Options->Get("time_type")->Default.String(), "mtime");
  ASSERT_EQ((*info)->CommandHelp.size(), 1u);
  EXPECT_EQ((*info)->CommandHelp[0].Name, "noop");
  EXPECT_EQ((*info)->MetadataInfo->System.size(), 7u);
}

TEST_F(LocalTest, RootsAbsoluteAndNamedFiles) {
  // A relative root is made absolute.
  const sfs::path cwd = sfs::current_path();
  sfs::current_path(dir_);
  fs::config::configmap::Simple none;
  auto rel = Fs::NewFs(ctx_, "local", "sub/dir", none);
  sfs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->Root(), Shown("sub/dir"));

  // A file gives its folder's remote and ErrorPathIsFile.
  Write("d/file.txt", "x");
  auto file = MakeAt("d/file.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), fs::ErrorPathIsFile));
  auto* pif = As<fs::PathIsFileError>(file.error());
  ASSERT_NE(pif, nullptr);
  EXPECT_EQ(pif->Parent()->Root(), Shown("d"));

  // A missing root is fine; later operations report.
  EXPECT_TRUE(MakeAt("missing"));

  // Names the disk cannot hold are stored encoded and shown decoded: with
  // the Windows set "*", "?" and a trailing period; with the default set
  // they are names here and encoded on Windows.
  const std::string encoded = "a\xEF\xBC\x8A" "b\xEF\xBC\x9F/c\xEF\xBC\x8E";
  auto odd = MakeAt("a*b?/c.", {{"encoding", kWindowsEncoding.String()}});
  ASSERT_TRUE(odd);
  auto* local = dynamic_cast<Fs*>(odd->get());
  EXPECT_EQ(local->LocalRoot(), OnDisk(encoded));
  EXPECT_EQ((*odd)->Root(), Shown("a*b?/c."));
  EXPECT_EQ((*odd)->String(), "Local file system at " + Shown("a*b?/c."));
  auto plain = MakeAt("a*b?/c.");
  ASSERT_TRUE(plain);
  EXPECT_EQ(dynamic_cast<Fs*>(plain->get())->LocalRoot(), OnDisk(testing::kOnWindows ? encoded : "a*b?/c."));
  EXPECT_EQ((*plain)->Root(), Shown("a*b?/c."));
}

TEST_F(LocalTest, LinkOptionsAndTheLinkSuffix) {
  auto both = MakeAt("", {{"links", "true"}, {"copy_links", "true"}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "can't use -l/--links with -L/--copy-links");
  // The global -l counts as the backend's own.
  auto [ctx, ci] = fs::AddConfig(ctx_);
  ci->Links = true;
  fs::config::configmap::Simple follow{{"copy_links", "true"}};
  EXPECT_FALSE(Fs::NewFs(ctx, "local", dir_, follow));

  FERROW_SKIP_ON_WINDOWS("the C++ library makes no symbolic links there");
  Write("target.txt", "t");
  sfs::create_symlink(P("target.txt"), P("link"));
  fs::config::configmap::Simple links{{"links", "true"}};
  auto bare = MakeAt("link", links);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "need \".ferrowlink\" suffix to refer to symlink when using -l/--links");
  auto suffixed = MakeAt("link.ferrowlink", links);
  ASSERT_FALSE(suffixed);
  ASSERT_TRUE(Is(suffixed.error(), fs::ErrorPathIsFile));
  EXPECT_EQ(As<fs::PathIsFileError>(suffixed.error())->Parent()->Root(), dir_);

  // Without links, a root that is a link to a folder lists that folder.
  Write("real/inside.txt", "i");
  sfs::create_directory_symlink(P("real"), P("dirlink"));
  auto viaLink = MakeAt("dirlink");
  ASSERT_TRUE(viaLink);
  auto list = (*viaLink)->List(ctx_, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Remote(), "inside.txt");
}

TEST_F(LocalTest, CaseInsensitiveOnlyWhenAsked) {
  struct Case {
    fs::config::configmap::Simple settings;
    bool want;
  } cases[] = {
      {{}, testing::kOnWindows},  // Windows volumes are case insensitive
      {{{"case_insensitive", "true"}}, true},
      {{{"case_sensitive", "true"}}, false},
      {{{"case_sensitive", "true"}, {"case_insensitive", "true"}}, false},
  };
  for (auto& c : cases) {
    auto f = Make(c.settings);
    EXPECT_EQ(f->Features()->CaseInsensitive, c.want);
    EXPECT_TRUE(f->Features()->IsLocal);
    EXPECT_TRUE(f->Features()->About);
    EXPECT_FALSE(f->Features()->Copy);
    EXPECT_FALSE(f->Features()->Purge);
  }
}

TEST_F(LocalTest, AboutIsTheVolumeUsage) {
  auto f = Make();
  auto usage = f->About(ctx_);
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(*(*usage)->Total, static_cast<int64_t>(sfs::space(dir_).capacity));
  EXPECT_LE(*(*usage)->Free, *(*usage)->Total);
  EXPECT_FALSE((*usage)->Objects);
}

TEST_F(LocalTest, CommandNoop) {
  auto f = Make();
  auto err = f->Command(ctx_, "noop", {}, {{"error", ""}});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "unspecified error");
  err = f->Command(ctx_, "noop", {}, {{"error", "boom"}, {"echo", ""}});
  EXPECT_EQ(err.error().Message(), "boom");
  auto echo = f->Command(ctx_, "noop", {"a", "b"}, {{"echo", "yes"}});
  ASSERT_TRUE(echo);
  auto m = std::any_cast<std::map<std::string, std::any>>(*echo);
  EXPECT_EQ(std::any_cast<std::string>(m["name"]), "noop");
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(m["arg"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((std::any_cast<std::map<std::string, std::string>>(m["opt"]).at("echo")), "yes");
  auto nothing = f->Command(ctx_, "noop", {}, {});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  auto unknown = f->Command(ctx_, "other", {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), fs::ErrorBackendCommandUnknown));
}

TEST_F(LocalTest, Precision) {
  // The disk keeps nanoseconds here, 100 ns units on Windows.
  EXPECT_EQ(Make()->Precision(), testing::kOnWindows ? time::Duration(100) : time::Nanosecond);
  EXPECT_EQ(Make({{"no_set_modtime", "true"}})->Precision(), fs::ModTimeUnsupported);
  // Stores that keep times in 100 ns units and in 2 s units.
  for (auto [unit, want] : {std::pair{time::Duration(100), time::Duration(100)},
                            std::pair{time::Duration(2 * time::Second.Nanoseconds()), time::Second}}) {
    time::Time stored;
    auto got = ProbePrecision(
        time::Time::Unix(1700000001, 987654321),
        [&](time::Time t) -> Error {
          stored = t.Truncate(unit);
          return nullptr;
        },
        [&]() -> Result<time::Time> { return stored; });
    EXPECT_EQ(got, want) << unit.String();
  }
}

TEST_F(LocalTest, HashesFromTheOption) {
  EXPECT_EQ(Make()->Hashes(), fs::hash::Supported());
  testing::LogCapture log;
  auto f = Make({{"hashes", "md5,nonsense"}});
  EXPECT_EQ(f->Hashes(), fs::hash::NewHashSet(fs::hash::MD5));
  EXPECT_TRUE(log.Has("INFO: Invalid token \"nonsense\" in hash string \"md5,nonsense\""));
}

// ---- names and listing ------------------------------------------------------

TEST_F(LocalTest, EncodedNamesRoundTrip) {
  auto f = Make({{"encoding", kWindowsEncoding.String()}});
  for (std::string name : {"a*b?.txt", "trailing ", "period.", "sub/x<y>.txt"}) {
    ASSERT_TRUE(Put(*f, name, "data of " + name)) << name;
  }
  // On the disk as look-alikes.
  EXPECT_TRUE(Exists("a\xEF\xBC\x8A" "b\xEF\xBC\x9F.txt"));
  EXPECT_TRUE(Exists("trailing\xE2\x90\xA0"));
  EXPECT_TRUE(Exists("period\xEF\xBC\x8E"));
  auto list = f->List(ctx_, "");
  ASSERT_TRUE(list);
  list->Sort();
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e->Remote());
  EXPECT_EQ(names, (std::vector<std::string>{"a*b?.txt", "period.", "sub", "trailing "}));
  auto sub = f->List(ctx_, "sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0]->Remote(), "sub/x<y>.txt");
  auto o = f->NewObject(ctx_, "a*b?.txt");
  ASSERT_TRUE(o);
  EXPECT_EQ(*ReadAll(ctx_, **o), "data of a*b?.txt");
}

TEST_F(LocalTest, DefaultEncodingKeepsEveryPosixName) {
  // The default is the platform's: here only what a name cannot hold.
  if (testing::kOnWindows) {
    EXPECT_EQ(kDefaultEncoding, kWindowsEncoding);
    GTEST_SKIP() << "not on Windows: its names hold none of these characters (EncodedNamesRoundTrip has its set)";
  }
  EXPECT_EQ(kDefaultEncoding, kPosixEncoding);
  EXPECT_EQ(kPosixEncoding, lib::encoder::Slash | lib::encoder::InvalidUtf8 | lib::encoder::Dot);
  EXPECT_EQ(kWindowsEncoding.String(),
            "Slash,LtGt,DoubleQuote,Colon,Question,Asterisk,Pipe,BackSlash,Ctl,RightSpace,RightPeriod,InvalidUtf8,Dot");
  // Each name as it is on the disk, and the remote path it lists as.
  struct Case {
    std::string disk, remote;
  } cases[] = {
      {"a*b?.txt", "a*b?.txt"},
      {"12:30:00.jpg", "12:30:00.jpg"},
      {"x<y>|\"q.txt", "x<y>|\"q.txt"},
      {"back\\slash.txt", "back\\slash.txt"},
      {"trailing. ", "trailing. "},
      {"line\nbreak", "line\xE2\x90\x8A" "break"},  // the standard form of a control byte
      {"tab\there", "tab\xE2\x90\x89" "here"},
      {"\xEF\xBC\x8A.txt", "\xEF\xBC\x8A.txt"},  // a genuine look-alike stays itself
  };
  auto f = Make();
  for (const auto& c : cases) ASSERT_TRUE(Put(*f, c.remote, "data of " + c.disk)) << c.disk;
  auto list = f->List(ctx_, "");
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  for (auto& e : *list) listed.insert(e->Remote());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    EXPECT_EQ(Read(P(c.disk)), "data of " + c.disk);
    EXPECT_TRUE(listed.contains(c.remote));
    auto o = f->NewObject(ctx_, c.remote);
    ASSERT_TRUE(o);
    EXPECT_EQ(*ReadAll(ctx_, **o), "data of " + c.disk);
  }
  EXPECT_EQ(listed.size(), std::size(cases));
}

// A listed object finds its file on the disk whether its name was stored
// as it is or encoded, at the top or in a folder whose name was encoded,
// and in a remote rooted at a folder below: it is read, hashed, dated and
// removed there.
TEST_F(LocalTest, ListedObjectsWorkOnTheirOwnFiles) {
  struct Case {
    std::string root;
    fs::config::configmap::Simple settings;
    std::vector<std::string> remotes;
  } cases[] = {
      {"", {}, {"plain.txt", "line\xE2\x90\x8A" "break", "sub/plain.txt", "sub/tab\xE2\x90\x89" "here"}},
      {"deep/er", {}, {"plain.txt", "sub/plain.txt"}},
      {"win", {{"encoding", kWindowsEncoding.String()}}, {"plain.txt", "a*b?.txt", "x<y>/plain.txt", "x<y>/q:r.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    if (!c.root.empty()) sfs::create_directories(P(c.root));
    auto made = MakeAt(c.root, c.settings);
    ASSERT_TRUE(made) << made.error().Message();
    fs::Fs& f = **made;
    for (const auto& remote : c.remotes) ASSERT_TRUE(Put(f, remote, "data of " + remote)) << remote;
    std::vector<fs::ObjectPtr> listed;
    for (std::string dir : {"", "sub", "x<y>"}) {
      auto list = f.List(ctx_, dir);
      if (!list) continue;
      list->ForObject([&](const fs::ObjectPtr& o) { listed.push_back(o); });
    }
    ASSERT_EQ(listed.size(), c.remotes.size());
    for (const auto& o : listed) {
      SCOPED_TRACE(o->Remote());
      const std::string want = "data of " + o->Remote();
      auto got = ReadAll(ctx_, *o);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, want);
      auto sum = o->Hash(ctx_, fs::hash::MD5);
      ASSERT_TRUE(sum) << sum.error().Message();
      EXPECT_EQ(sum->size(), 32u);
      EXPECT_FALSE(o->SetModTime(ctx_, time::Time::Unix(1500000000, 0)));
      auto again = f.NewObject(ctx_, o->Remote());
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)->ModTime(ctx_).UnixSeconds(), 1500000000);
      EXPECT_FALSE(o->Remove(ctx_));
      EXPECT_FALSE(f.NewObject(ctx_, o->Remote()));
    }
  }
}

// A listed entry's remote path is its name in the standard form and its
// path on the disk is what LocalPath gives for that remote, its own file,
// whatever the encoding makes of the characters inside a name and at its
// ends. A name holding, as it is, what the encoding would have written
// otherwise stands for no remote of its own: it is reported, not listed.
TEST_F(LocalTest, ListedEntriesHaveTheRemoteAndPathOfTheirName) {
  std::vector<std::string> names = {"plain_name-1.txt", "a b", ".hidden", "~tilde", " lead", "a%b#c", "dir.d",
                                    "e\xCC\x81", "\xEF\xBC\x8A", "A"};
  // A Windows name ends in no period or space, holds no "*" and is UTF-16.
  if (!testing::kOnWindows) names.insert(names.end(), {"trail.", "trail ", "x*y", "bad\xff"});
  const std::string encodings[] = {kPosixEncoding.String(), kWindowsEncoding.String(),
                                   "Slash,LeftSpace,LeftPeriod,LeftTilde,RightSpace,RightPeriod,Percent,Hash,Dot",
                                   "Raw"};
  for (std::size_t e = 0; e < std::size(encodings); ++e) {
    SCOPED_TRACE(encodings[e]);
    const std::string root = "enc" + std::to_string(e);
    for (const std::string& name : names) Write(root + "/" + name, "x");
    Write(root + "/" + names[0] + ".d/inner", "x");
    auto made = MakeAt(root, {{"encoding", encodings[e]}, {"unicode_normalization", "true"}});
    ASSERT_TRUE(made);
    auto f = std::dynamic_pointer_cast<Fs>(*made);
    const auto enc = f->Opt().Enc;
    for (const std::string dir : {std::string(), enc.ToStandardName(names[0] + ".d")}) {
      testing::LogCapture log;
      auto list = f->List(ctx_, dir);
      ASSERT_TRUE(list);
      std::set<std::string> remotes;
      for (const auto& entry : *list) {
        const std::string remote = entry->Remote();
        remotes.insert(remote);
        auto lp = f->LocalPath(remote);
        ASSERT_TRUE(lp) << remote;
        if (auto o = std::dynamic_pointer_cast<Object>(entry)) {
          EXPECT_EQ(o->Path(), *lp) << remote;
          // (A name brought to its normal form is looked for under that form.)
          if (remote != "\u00e9") EXPECT_TRUE(platform::Lstat(*lp)) << remote;
        }
      }
      std::set<std::string> want;
      std::size_t reported = 0;
      for (const std::string& name : dir.empty() ? names : std::vector<std::string>{"inner"}) {
        const std::string n = utf8::NFC(name);
        std::string leaf = enc.ToStandardName(n);
        if (enc.FromStandardName(leaf) != n) {
          EXPECT_TRUE(log.Logged(strfmt::Sprintf("object %+q is not listed", name))) << name;
          ++reported;
          continue;
        }
        want.insert(dir.empty() ? leaf : dir + "/" + leaf);
      }
      if (dir.empty()) want.insert(enc.ToStandardName(names[0] + ".d"));
      EXPECT_EQ(remotes, want);
      EXPECT_EQ(log.At(fs::LogLevelError).size(), reported);
    }
  }
}

// Names holding the quote of the encodings as a user or another program
// writes them: each lists under a remote that opens its own file, and a
// remote written to the disk lands under that same name.
TEST_F(LocalTest, NamesWithQuotesListAndOpenAsThemselves) {
  const std::vector<std::string> names = {"\u201bx.jpg", "a\u201bb.jpg", "end\u201b", "\u201b\u201bx.jpg",
                                          "\u201b70s.jpg", ".\uff0e", "\uff0e\u201b\uff0e", "\u201b\uff0e"};
  // In a folder whose own name holds a quote, given as the root.
  for (const std::string& name : names) Write("\u201bsrc/" + name, "data of " + name);
  auto src = MakeAt("\u201bsrc");
  ASSERT_TRUE(src);
  testing::LogCapture log;
  auto list = (*src)->List(ctx_, "");
  ASSERT_TRUE(list);
  EXPECT_EQ(log.At(fs::LogLevelError), std::vector<std::string>{});
  ASSERT_EQ(list->size(), names.size());
  auto dst = MakeAt("dst");
  ASSERT_TRUE(dst);
  for (const auto& entry : *list) {
    const std::string remote = entry->Remote();
    SCOPED_TRACE(remote);
    auto o = (*src)->NewObject(ctx_, remote);
    ASSERT_TRUE(o) << o.error().Message();
    auto data = ReadAll(ctx_, **o);
    ASSERT_TRUE(data);
    ASSERT_TRUE(Put(**dst, remote, *data));
  }
  for (const std::string& name : names) EXPECT_EQ(Read(P("dst/" + name)), "data of " + name) << name;
}

// Two names on the disk that one remote stands for: the one the remote
// opens is listed, the other is reported naming both and counted; a name
// whose remote stands for no file there is reported too. Neither is taken
// for the file that is.
TEST_F(LocalTest, NamesOfAnotherRemoteAreReportedNotListed) {
  // A quote alone before a character the standard form escapes (␡, DEL's
  // picture) is written doubled there.
  Write("\u201b\u2421.jpg", "alone");
  Write("\u201b\u201b\u2421.jpg", "doubled");
  Write("x\u201b\u2421", "no twin");
  auto f = Make();
  ctx_ = fs::accounting::WithStatsGroup(ctx_, "twins-" + dir_);
  auto stats = fs::accounting::Stats(ctx_);
  testing::LogCapture log;
  auto list = f->List(ctx_, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const std::string remote = (*list)[0]->Remote();
  EXPECT_EQ(remote, "\u201b\u201b\u201b\u2421.jpg");
  auto o = f->NewObject(ctx_, remote);
  ASSERT_TRUE(o);
  EXPECT_EQ(*ReadAll(ctx_, **o), "doubled");
  auto errors = log.At(fs::LogLevelError);
  std::ranges::sort(errors);  // in the order the folder is read
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "Duplicate object found: \"\\u201b\\u201b\\u2421.jpg\" and \"\\u201b\\u2421.jpg\" have the same name "
                "\"\\u201b\\u201b\\u201b\\u2421.jpg\" - \"\\u201b\\u2421.jpg\" is not listed",
                "object \"x\\u201b\\u2421\" is not listed: its name has no standard form of its own "
                "(\"x\\u201b\\u201b\\u201b\\u2421\" stands for \"x\\u201b\\u201b\\u2421\")"}));
  EXPECT_EQ(stats->GetErrors(), 2);
}

// A remote with a quote alone where the disk's names would read an escape
// has no name on the disk: nothing is written for it, and it is not found.
TEST_F(LocalTest, RemotesWithNoNameOnTheDiskAreRefused) {
  auto f = Make({{"encoding", kWindowsEncoding.String()}});
  for (const std::string remote : {"\u201b:x", "a/\u201b*", "\u201b\uff1ax"}) {
    SCOPED_TRACE(remote);
    auto put = Put(*f, remote, "x");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(),
              strfmt::Sprintf("can't use remote path %q: no name on the disk stands for it", remote));
    EXPECT_FALSE(f->NewObject(ctx_, remote));
  }
  EXPECT_EQ(sfs::directory_iterator(dir_), sfs::directory_iterator());
}

TEST_F(LocalTest, InvalidUtf8WarnedOnceAndNfcOnRequest) {
  FERROW_SKIP_ON_WINDOWS("its names are UTF-16: a name that is not UTF-8 cannot be made");
  Write("bad\xff", "x");
  Write("e\xCC\x81", "decomposed");  // "e" and a combining acute accent
  testing::LogCapture log;
  auto f = Make({{"unicode_normalization", "true"}});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f->List(ctx_, ""));
  int warnings = 0;
  for (const auto& m : log.At(fs::LogLevelNotice)) warnings += m.starts_with("Replacing invalid UTF-8 characters in");
  EXPECT_EQ(warnings, 1);
  auto list = f->List(ctx_, "");
  std::set<std::string> names;
  for (auto& e : *list) names.insert(e->Remote());
  EXPECT_TRUE(names.contains("\xC3\xA9")) << "NFC form of the decomposed name";
}

TEST_F(LocalTest, FilterAppliedOnlyUnderTheMark) {
  Write("keep.txt", "k");
  Write("skip.log", "s");
  Write("logs.log/inside", "i");
  auto [ctx, filter] = fs::filter::AddConfig(ctx_);
  ASSERT_FALSE(filter->AddRule("- *.log"));
  auto f = Make();
  auto count = [&](const Context& c) {
    auto list = f->List(c, "");
    return list ? list->size() : 0u;
  };
  EXPECT_EQ(count(ctx), 3u);
  // Excluded files go; folders are always listed.
  EXPECT_EQ(count(fs::filter::SetUseFilter(ctx, true)), 2u);
}

TEST_F(LocalTest, ListErrorsAndMissingThings) {
  auto f = Make();
  Write("dir/file", "x");
  auto missing = f->List(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fs::ErrorDirectoryMissing);
  auto rmFile = f->Rmdir(ctx_, "dir/file");
  EXPECT_EQ(rmFile.Message(), "is a file not a directory");
  EXPECT_TRUE(f->Rmdir(ctx_, "nope"));
  auto ofDir = f->NewObject(ctx_, "dir");
  EXPECT_TRUE(!ofDir && Is(ofDir.error(), fs::ErrorPathIsDirectory));
  auto noParent = f->NewObject(ctx_, "none/file");
  EXPECT_TRUE(!noParent && Is(noParent.error(), fs::ErrorObjectMissing));
  // Entries are typed: a folder is never an object.
  auto list = f->List(ctx_, "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(std::dynamic_pointer_cast<fs::Object>((*list)[0]));
}

TEST_F(LocalTest, MovesAndTheirRefusals) {
  auto f = Make();
  Write("a.txt", "a");
  Write("b.txt", "b");
  Write("folder/x", "x");
  auto a = f->NewObject(ctx_, "a.txt");
  ASSERT_TRUE(a);
  auto ontoDir = f->Move(ctx_, *a, "folder");
  ASSERT_FALSE(ontoDir);
  EXPECT_EQ(ontoDir.error().Message(), "can't move file onto non-file");
  auto moved = f->Move(ctx_, *a, "b.txt");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(Read(P("b.txt")), "a");
  EXPECT_FALSE(sfs::exists(P("a.txt")));
  auto deep = f->Move(ctx_, *moved, "new/deep/c.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ(Read(P("new/deep/c.txt")), "a");

  EXPECT_EQ(f->DirMove(ctx_, f, "folder", "new"), fs::ErrorDestinationDirExists);
  EXPECT_FALSE(f->DirMove(ctx_, f, "folder", "other/place"));
  EXPECT_EQ(Read(P("other/place/x")), "x");
}

// A rename within a folder lands where the new name is looked up, names
// the disk cannot hold as they are included; a name that cannot be a
// segment on the disk is refused as a path of it is.
TEST_F(LocalTest, RenameWithinAFolderLandsWhereTheNameIsFound) {
  auto f = Make();
  const std::string cases[] = {"d/b.txt", "d/..", "d/.", "top.txt", "d/bad\xff", "d/sub/c.txt"};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    const std::string from = name.starts_with("d/") ? "d/part" : "part";
    Write(from, "moved");
    auto o = f->NewObject(ctx_, from);
    ASSERT_TRUE(o) << o.error().Message();
    auto moved = f->Move(ctx_, *o, name);
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ((*moved)->Remote(), name);
    auto found = f->NewObject(ctx_, name);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*ReadAll(ctx_, **found), "moved");
    EXPECT_EQ(std::dynamic_pointer_cast<Object>(*moved)->Path(), std::dynamic_pointer_cast<Object>(*found)->Path());
    EXPECT_FALSE(sfs::exists(P(from)));
  }
}

TEST_F(LocalTest, MoveAcrossVolumesFallsBackToCopy) {
  FERROW_SKIP_ON_WINDOWS("no second volume to move to");
  auto here = platform::Stat(dir_);
  auto shm = platform::Stat("/dev/shm");
  if (!here || !shm || here->device == shm->device) {
    GTEST_SKIP() << "no second volume";
  }
  std::string other = "/dev/shm/ferrow-local-" + std::to_string(platform::ProcessID());
  sfs::create_directories(other);
  Write("a.txt", "a");
  auto src = Make();
  fs::config::configmap::Simple none;
  auto dst = Fs::NewFs(ctx_, "local", other, none);
  ASSERT_TRUE(dst);
  auto a = src->NewObject(ctx_, "a.txt");
  ASSERT_TRUE(a);
  auto moved = dynamic_cast<Fs*>(dst->get())->Move(ctx_, *a, "a.txt");
  sfs::remove_all(other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), fs::ErrorMoveIncompatible);
  EXPECT_TRUE(sfs::exists(P("a.txt")));
}

TEST_F(LocalTest, LinksTranslatedFollowedOrSkipped) {
  FERROW_SKIP_ON_WINDOWS("the C++ library makes no symbolic links there");
  Write("target.txt", "target data");
  Write("realdir/in.txt", "in");
  sfs::create_symlink("target.txt", P("link"));
  sfs::create_directory_symlink(P("realdir"), P("dirlink"));
  sfs::create_symlink(P("gone"), P("dangling"));

  auto names = [&](fs::Fs& f) {
    auto list = f.List(ctx_, "");
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    if (!list) return out;
    list->Sort();
    for (auto& e : *list) out.push_back(e->Remote() + (std::dynamic_pointer_cast<fs::Directory>(e) ? "/" : ""));
    return out;
  };

  {  // links: every link is a link file.
    auto f = Make({{"links", "true"}});
    EXPECT_EQ(names(*f), (std::vector<std::string>{"dangling.ferrowlink", "dirlink.ferrowlink", "link.ferrowlink",
                                                   "realdir/", "target.txt"}));
    auto bare = f->NewObject(ctx_, "link");
    EXPECT_TRUE(!bare && Is(bare.error(), fs::ErrorObjectMissing));
    auto link = f->NewObject(ctx_, "link.ferrowlink");
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)->Size(), 10);
    EXPECT_EQ(*ReadAll(ctx_, **link), "target.txt");
  }
  {  // copy_links: followed; a dangling link is reported, counted and skipped.
    ctx_ = fs::accounting::WithStatsGroup(ctx_, "links-" + dir_);
    auto stats = fs::accounting::Stats(ctx_);
    testing::LogCapture log;
    auto f = Make({{"copy_links", "true"}});
    EXPECT_EQ(names(*f), (std::vector<std::string>{"dirlink/", "link", "realdir/", "target.txt"}));
    EXPECT_EQ(stats->GetErrors(), 1);
    EXPECT_FALSE(stats->HadRetryError());
    bool reported = false;
    for (const auto& line : log.Lines()) {
      reported |= line.starts_with("ERROR: Listing error: symlink: stat " + P("dangling"));
    }
    EXPECT_TRUE(reported);
  }
  {  // neither: links are left out with a NOTICE each, unless skip_links.
    testing::LogCapture log;
    auto f = Make();
    EXPECT_EQ(names(*f), (std::vector<std::string>{"realdir/", "target.txt"}));
    int notices = 0;
    for (const auto& line : log.Lines()) notices += line == "NOTICE: Can't follow symlink without -L/--copy-links";
    EXPECT_EQ(notices, 3);
    log.Clear();
    EXPECT_EQ(names(*Make({{"skip_links", "true"}})), (std::vector<std::string>{"realdir/", "target.txt"}));
    EXPECT_FALSE(log.Logged("symlink"));
  }
}

TEST_F(LocalTest, UnreadableFolderFailsItsListingCountedOnce) {
  Write("locked/a.txt", "a");
  auto f = Make();
  f->TestSeams().OpenDir = [&](std::string_view path) -> Error {
    return path == OnDisk("locked") ? PathError("open", path, EACCES) : nullptr;
  };
  ctx_ = fs::accounting::WithStatsGroup(ctx_, "locked-" + dir_);
  auto stats = fs::accounting::Stats(ctx_);
  auto list = f->List(ctx_, "locked");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "failed to open directory \"locked\": open " + OnDisk("locked") + ": permission denied");
  EXPECT_TRUE(fs::fserrors::IsNoRetryError(list.error()));
  EXPECT_EQ(stats->GetErrors(), 1);
  EXPECT_TRUE(fs::fserrors::IsCounted(list.error()));
  EXPECT_FALSE(stats->HadRetryError());
  EXPECT_TRUE(f->List(ctx_, ""));
}

TEST_F(LocalTest, DotSegmentsNeverLeaveTheRoot) {
  // With the default encoding dots are stored as look-alikes.
  auto f = Make();
  ASSERT_TRUE(Put(*f, "../x", "x"));
  EXPECT_TRUE(Exists("\xEF\xBC\x8E\xEF\xBC\x8E/x"));
  // Without the Dot class they would be resolved: refused.
  auto raw = Make({{"encoding", "Slash"}});
  auto put = Put(*raw, "sub/../../escape", "x");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().Message().find("\"..\""), std::string::npos);
  // A backslash separates folders on Windows too; here it is part of a name.
  EXPECT_EQ(!Put(*raw, "sub\\..\\..\\escape", "x"), testing::kOnWindows);
  EXPECT_FALSE(sfs::exists(sfs::path(dir_).parent_path() / "escape"));
  EXPECT_TRUE(raw->Mkdir(ctx_, "."));
  EXPECT_TRUE(!raw->List(ctx_, ".."));
}

TEST_F(LocalTest, WritesNeverGoThroughLinksBelowTheRoot) {
  FERROW_SKIP_ON_WINDOWS("the C++ library makes no symbolic links there");
  std::string outside = dir_ + "-outside";
  sfs::create_directory(outside);
  Write("root/keep.txt", "k");
  Write("root/keepdir/f", "f");
  sfs::create_directory_symlink(outside, P("root/evil"));
  fs::config::configmap::Simple links{{"links", "true"}};
  auto made = MakeAt("root", links);
  ASSERT_TRUE(made);
  auto f = std::dynamic_pointer_cast<Fs>(*made);

  EXPECT_TRUE(!Put(*f, "evil/x.txt", "x"));
  EXPECT_TRUE(f->Mkdir(ctx_, "evil/sub"));
  EXPECT_TRUE(f->Rmdir(ctx_, "evil"));
  auto keep = f->NewObject(ctx_, "keep.txt");
  ASSERT_TRUE(keep);
  EXPECT_TRUE(!f->Move(ctx_, *keep, "evil/moved.txt"));
  EXPECT_TRUE(f->DirMove(ctx_, f, "keepdir", "evil/moved"));
  EXPECT_TRUE(!f->OpenWriterAt(ctx_, "evil/w", 10));
  EXPECT_TRUE(!f->MkdirMetadata(ctx_, "evil/m", {}));
  EXPECT_TRUE(sfs::is_empty(outside));
  std::ofstream(outside + "/victim", std::ios::binary) << "v";
  auto victim = f->NewObject(ctx_, "evil/victim");
  ASSERT_TRUE(victim);
  EXPECT_TRUE(!f->Move(ctx_, *victim, "evil/renamed")) << "a rename within a linked folder is refused as well";
  EXPECT_TRUE(sfs::exists(outside + "/victim"));
  EXPECT_FALSE(sfs::exists(outside + "/renamed"));
  EXPECT_TRUE((*victim)->Remove(ctx_));
  io::StringReader over("overwritten");
  EXPECT_TRUE((*victim)->Update(ctx_, over, Src("evil/victim", 11), {}));
  EXPECT_EQ(Read(outside + "/victim"), "v");
  sfs::remove(outside + "/victim");
  EXPECT_TRUE(sfs::exists(P("root/keep.txt")));

  // The link file itself is still written and removed as a link.
  auto link = f->NewObject(ctx_, "evil.ferrowlink");
  ASSERT_TRUE(link);
  EXPECT_FALSE((*link)->Remove(ctx_));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(P("root/evil"))));

  // Followed on purpose with copy_links.
  sfs::create_directory_symlink(outside, P("root/evil"));
  auto follow = MakeAt("root", {{"copy_links", "true"}});
  ASSERT_TRUE(follow);
  EXPECT_TRUE(Put(**follow, "evil/x.txt", "x"));
  EXPECT_EQ(Read(outside + "/x.txt"), "x");
  sfs::remove_all(outside);
}

}  // namespace
}  // namespace ferrow::backend::local
