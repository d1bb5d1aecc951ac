/*
 * Drives NewFs and its helpers against an in-memory backend and checks what reaches that backend:
 * the name with or without a suffix, the option values and the global options its constructor
 * sees. Settings come in through connection strings, environment variables, a changed backend flag
 * and a hook that answers for the configuration file. The fixture resets the in-memory stores
 * before each test, while the suffix table, the registered options and the global config live on
 * for the process, so tests that change the latter two put them back.
 */
#include "fs/newfs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/environ/environ.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/fs.h"
#include "fs/hash/hash.h"
#include "fs/registry.h"
#include "testing/memfs.h"

namespace ferrow::fs {
namespace {

using testing::MemFs;
using testing::MemStore;

// Gives null when the result holds no remote or one of another type, so callers check the result's
// error before they use the pointer.
std::shared_ptr<MemFs> Mem(const NewFsResult& r) { return std::dynamic_pointer_cast<MemFs>(r.f); }

// The suffix a settings text must get: five characters of its MD5 digest.
std::string ExpectedSuffix(const std::string& settings) {
  hash::RegisterBuiltins();
  auto hasher = hash::NewMultiHasherTypes(hash::NewHashSet(hash::MD5));
  hasher->WriteString(settings);
  // Five is the length SuffixFor tries first. It would go on to six only if another settings text
  // in this process already held the same five characters, so the expectation rests on the test
  // texts not colliding.
  return "{" + base64::Encode(base64::RawURLEncoding, *hasher->Sum(hash::MD5)).substr(0, 5) + "}";
}

class NewFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestBackends();
    MemStore::ResetAll();
  }
  Context ctx = context::Background();
};

// The type variable lets ParseRemote find the backend, and the password variable counts as an
// overridden setting, which earns the name its suffix.
TEST_F(NewFsTest, EnvironmentDefinedRemoteGetsStableSuffixAndRevealedPassword) {
  auto obscured = config::obscure::Obscure("s3cret");
  ASSERT_TRUE(obscured);
  environ::ScopedSet type("FERROW_CONFIG_ENC_TYPE", "testmem");
  environ::ScopedSet password("FERROW_CONFIG_ENC_PASSWORD", *obscured);

  auto first = NewFs(ctx, "enc:");
  ASSERT_FALSE(first.err) << first.err.Message();
  // The digested text holds the password in its obscured form and leaves out the type; the
  // revealed value is checked at the backend.
  const std::string want = "enc" + ExpectedSuffix("password='" + *obscured + "'");
  EXPECT_EQ(first.f->Name(), want);
  EXPECT_TRUE(re2::RE2::FullMatch(first.f->Name(), R"(enc\{[A-Za-z0-9_-]{5}\})")) << first.f->Name();
  EXPECT_EQ(Mem(first)->Password(), "s3cret");

  // SuffixFor finds the suffix already stored for the very same text and returns it again instead
  // of growing to six characters.
  auto second = NewFs(ctx, "enc:");
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.f->Name(), want);

  // Only the type from the environment: nothing overridden, no suffix.
  environ::ScopedSet plain("FERROW_CONFIG_PLAIN_TYPE", "testmem");
  auto unsuffixed = NewFs(ctx, "plain:dir");
  ASSERT_FALSE(unsuffixed.err);
  EXPECT_EQ(unsuffixed.f->Name(), "plain");
  EXPECT_EQ(ConfigString(*unsuffixed.f), "plain:dir");
}

// Turns on the sources from position top downwards and expects the first of them to win. At top =
// 2 the connection string and the flag are off, so "remote-env" must beat the backend variable,
// the file and the default.
TEST_F(NewFsTest, SettingsSourcesInPrecedenceOrder) {
  auto info = Find("testmem");
  ASSERT_TRUE(info);
  Option* flag = nullptr;
  for (Option& o : *(*info)->Options) {
    if (o.Name == "opt") flag = &o;
  }
  ASSERT_NE(flag, nullptr);
  // Puts the hook back even when an ASSERT leaves the test early; otherwise later tests would call
  // a lambda whose captured locals are gone.
  struct RestoreHook {
    decltype(FileGetHook) saved = FileGetHook;
    ~RestoreHook() { FileGetHook = saved; }
  } restore;

  struct Source {
    std::string value;
    std::function<void(bool on)> enable;
  };
  std::optional<environ::ScopedSet> remote_env, backend_env;
  bool file_on = false;
  bool conn_on = false;
  FileGetHook = [&](std::string_view section, std::string_view key) -> std::optional<std::string> {
    // Answered whichever sources are on, since without a type ParseRemote fails with
    // ErrorRemoteSectionMissing before the option is looked at.
    if (section == "prec" && key == "type") return "testmem";
    if (file_on && section == "prec" && key == "opt") return "file";
    return std::nullopt;
  };
  std::vector<Source> sources = {
      {"conn", [&](bool on) { conn_on = on; }},
      {"flag",
       [&](bool on) {
         flag->Value = {};
         if (on) {
           ASSERT_FALSE(flag->Set("flag"));
         }
       }},
      {"remote-env", [&](bool on) {
         remote_env.reset();
         if (on) remote_env.emplace("FERROW_CONFIG_PREC_OPT", "remote-env");
       }},
      {"backend-env", [&](bool on) {
         backend_env.reset();
         if (on) backend_env.emplace("FERROW_TESTMEM_OPT", "backend-env");
       }},
      {"file", [&](bool on) { file_on = on; }},
      {"default", [](bool) {}},
  };
  for (std::size_t top = 0; top < sources.size(); top++) {
    SCOPED_TRACE(sources[top].value);
    for (std::size_t i = 0; i < sources.size(); i++) sources[i].enable(i >= top);
    auto r = NewFs(ctx, conn_on ? "prec,opt=conn:" : "prec:");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Mem(r)->Opt(), sources[top].value);
    // Values found ahead of the configuration file count as overridden.
    EXPECT_EQ(r.f->Name() != "prec", top < 4) << r.f->Name();
  }
  // The flag's value sits in the registered option and would outlast this test, so it is cleared
  // by hand.
  for (auto& s : sources) s.enable(false);
}

TEST_F(NewFsTest, ConnectionStringsMayNotSetUnsafeGlobalOptions) {
  for (std::string key : {"metadata_mapper", "password_command", "name_transform", "no_check_certificate", "ca_cert",
                          "http_proxy"}) {
    for (std::string prefix : {"override.", "global."}) {
      auto r = NewFs(ctx, ":testmem," + prefix + key + "=x:dir");
      EXPECT_EQ(r.f, nullptr) << prefix + key;
      // ApplyGlobalOptions refuses these keys too, but with another message; matching this text
      // shows that the connection string check came first.
      EXPECT_NE(r.err.Message().find("can't set \"" + prefix + key + "\" in a connection string"), std::string::npos)
          << r.err.Message();
    }
  }
  // The prefix alone is not refused: checkers is not among the unsafe options.
  auto safe = NewFs(ctx, ":testmem,override.checkers=2:dir");
  EXPECT_NE(safe.f, nullptr) << safe.err.Message();
}

TEST_F(NewFsTest, PerRemoteGlobalOptions) {
  const int before = GetConfig()->Transfers;
  auto over = NewFs(ctx, ":testmem,override.transfers=2:dir");
  ASSERT_FALSE(over.err) << over.err.Message();
  // The override lands in the config that AddConfig attaches to the constructor's context, so the
  // process-wide value must stay as it was.
  EXPECT_EQ(Mem(over)->Transfers(), 2);
  EXPECT_EQ(GetConfig()->Transfers, before);

  auto bad = NewFs(ctx, ":testmem,override.transfers=x:");
  EXPECT_EQ(bad.f, nullptr);
  EXPECT_NE(bad.err.Message().find("failed to set override config variables \"transfers\""), std::string::npos)
      << bad.err.Message();

  // A "global." setting is applied both to the constructor's context and to the process-wide
  // config, so both must read 3.
  auto global = NewFs(ctx, ":testmem,global.transfers=3:dir");
  ASSERT_FALSE(global.err) << global.err.Message();
  EXPECT_EQ(Mem(global)->Transfers(), 3);
  EXPECT_EQ(GetConfig()->Transfers, 3);
  // The global setting stays in force after NewFs returns, so the earlier value goes back for the
  // tests that follow.
  UpdateConfig([&](ConfigInfo& ci) {
    ci.Transfers = before;
    return Error();
  });
}

TEST_F(NewFsTest, ParseFailures) {
  // Without a leading colon the name is looked up as a configured remote, and the missing type is
  // the failure. With one, as in the next case, the rest names the backend directly and Find fails
  // instead.
  auto missing = ParseRemote("nosuch:dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorRemoteSectionMissing));
  EXPECT_EQ(missing.error().Message(), "didn't find section in config file (\"nosuch\")");

  auto unknown = NewFs(ctx, ":nosuchbackend:dir");
  EXPECT_EQ(unknown.f, nullptr);
  EXPECT_EQ(unknown.err.Message(), "didn't find backend called \"nosuchbackend\"");

  auto parsed = ParseRemote(":testmem,opt=x:a/b");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->info->Name, "testmem");
  EXPECT_EQ(parsed->name, ":testmem");
  EXPECT_EQ(parsed->root, "a/b");
  EXPECT_EQ(parsed->params.Get("opt"), "x");
}

TEST_F(NewFsTest, ConfigStringFullRoundTrips) {
  // Within single quotes a doubled quote stands for one, so opt is "it's". The expanded text must
  // quote it the same way, or parsing it again would give another value and another suffix.
  auto r = NewFs(ctx, ":testmem,opt='it''s':dir");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.f->Name().starts_with(":testmem{"));
  EXPECT_EQ(ConfigString(*r.f), r.f->Name() + ":dir");
  const std::string full = ConfigStringFull(*r.f);
  EXPECT_EQ(full, ":testmem,opt='it''s':dir");
  auto again = NewFs(ctx, full);
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(Mem(again)->Opt(), "it's");
  EXPECT_EQ(again.f->Name(), r.f->Name());

  // Made without NewFs, so this suffix was not stored; ConfigStringFull then logs an error and
  // keeps the name unchanged.
  auto unknown = MemFs::Make(ctx, "x{zzzzz}", "root", MemStore::Get("x"), "", "");
  EXPECT_EQ(ConfigStringFull(*unknown), "x{zzzzz}:root");
}

TEST_F(NewFsTest, FilePathGivesParentRemoteWithError) {
  MemStore::Get(":testmem")->PutFile("dir/file.txt", "data", time::Time::Unix(1));
  // NewFs unpacks the backend's PathIsFileError into the parent remote and the plain
  // ErrorPathIsFile, so an error and a usable remote come together here.
  auto r = NewFs(ctx, ":testmem:dir/file.txt");
  EXPECT_TRUE(Is(r.err, ErrorPathIsFile));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(r.f->Root(), "dir");
}

}  // namespace
}  // namespace ferrow::fs
