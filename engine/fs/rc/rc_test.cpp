/*
 * Exercises the remote calls by looking them up by path in the process's registry and running
 * their functions directly, with no server in between. RCTest registers the option blocks and
 * calls once. The options are shared by the whole process, so the tests that use options/set keep
 * a copy and put it back, or later tests would see the change. RCCacheTest adds an in-memory
 * backend, a fake clock and a reset remote cache. The core/command tests start this same test
 * program as their child, and a death test covers core/quit, which ends its process.
 */
#include "fs/rc/rc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <iostream>

#include "base/environ/environ.h"
#include "base/platform/memory.h"
#include "base/strfmt/format.h"
#include "base/time/clock.h"
#include "fs/cache/cache.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/filter/fs_filter.h"
#include "fs/main_options.h"
#include "fs/rc/cache.h"
#include "fs/rc/internal.h"
#include "fs/version.h"
#include "lib/atexit/atexit.h"
#include "lib/http/request.h"
#include "testing/memfs.h"
#include "testing/on_windows.h"

namespace ferrow::fs::rc {
namespace {

// The blocks and calls as the program registers them, once per process.
void RegisterOnce() {
  // The fixture calls this before each test, and the flag makes the registration happen a single
  // time, also when tests run in one process after one another.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMainOptions();
    RegisterRCOptions();
    RegisterBuiltinCalls();
  });
}

// Runs a call the way these tests need it: an unknown path becomes an ordinary error instead of a
// null dereference, and the function gets the context directly. Nothing here looks at
// AuthRequired, so calls that need a login run too; the tests check that flag separately.
Result<Params> CallRC(std::string_view path, const Params& in = {}, const Context& ctx = Context()) {
  auto call = Calls().Get(path);
  if (!call) return Unexpected(errors::New("no call %q", path));
  return call->Fn(ctx, in);
}

// Base for tests that go through CallRC, which finds nothing until the calls are registered.
class RCTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }
};

// The 48 rows are 14 of the package's own plus two copies of 17 server rows: indexes 0 to 13, then
// 14 to 30 with the prefix "rc_", then 31 to 47 with "metrics_". A row added to any of the tables
// shifts these numbers.
TEST_F(RCTest, BlockTableCopiesTheServerTablesTwice) {
  const fs::Options& t = OptionsInfo();
  ASSERT_EQ(t.size(), 48u);
  EXPECT_EQ(t[0].Name, "rc");
  EXPECT_EQ(t[13].Name, "metrics_addr");
  EXPECT_EQ(t[14].Name, "rc_addr");
  EXPECT_EQ(t[30].Name, "rc_template");
  EXPECT_EQ(t[31].Name, "metrics_addr");
  EXPECT_EQ(t[47].Name, "metrics_template");
  struct Case {
    const char* name;
    std::string value;
    const char* groups;
  };
  for (const Case& c : {Case{"metrics_addr", "[]", "Metrics"}, Case{"rc_addr", "[localhost:5572]", "RC"},
                        Case{"metrics_server_read_timeout", "1h0m0s", "Metrics"},
                        Case{"rc_max_header_bytes", "4096", "RC"}, Case{"rc_min_tls_version", "tls1.0", "RC"},
                        Case{"rc_salt", std::string(lib::http::DefaultAuthSalt), "RC"},
                        Case{"rc_job_expire_interval", "10s", "RC"},
                        Case{"rc_enable_metrics", "false", "RC,Metrics"}}) {
    const Option* o = t.Get(c.name);
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_EQ(o->Default.String(), c.value) << c.name;
    EXPECT_EQ(o->Groups, c.groups) << c.name;
  }
  // Read by index, because a lookup by name would stop at row 13 and never reach this copy.
  EXPECT_EQ(t[31].Default.String(), "[127.0.0.1:8080]") << "the copy keeps the server's default";
  // Lookups take the first metrics_addr: the metrics server stays off.
  Options opt = GetOpt();
  EXPECT_TRUE(opt.MetricsHTTP.ListenAddr.empty());
  EXPECT_EQ(opt.HTTP.ListenAddr, std::vector<std::string>{"localhost:5572"});
  // Registration links each option to its place in the record, written as a path through the
  // nested records.
  EXPECT_EQ(OptionBlocks().at("rc")->Options->Get("rc_pass")->FieldName, "Auth.BasicPass");
}

// "blocks" is a comma-separated choice. Empty names in it are skipped, an unknown name selects
// nothing and is no error, and an empty or missing text selects every block.
TEST_F(RCTest, OptionsGetAndInfoSelectBlocks) {
  struct Case {
    Params in;
    std::vector<std::string> want;  // empty: every block
  };
  for (const Case& c : {Case{Params{{"blocks", "main,,rc"}}, {"main", "rc"}}, Case{Params{{"blocks", "nosuch"}}, {}},
                        Case{Params{{"blocks", ""}}, {}}, Case{Params{}, {}}}) {
    for (const char* path : {"options/get", "options/info"}) {
      auto out = CallRC(path, c.in);
      ASSERT_TRUE(out) << out.error().Message();
      std::vector<std::string> keys;
      // Params iterates in key order, so want has to list its names sorted.
      for (const auto& [k, v] : *out) keys.push_back(k);
      // This case needs its own branch: its want is empty as well, but here the reply must be
      // empty rather than hold every block.
      if (c.in.Contains("blocks") && *c.in.GetString("blocks") == "nosuch") {
        EXPECT_TRUE(keys.empty()) << path;
      } else if (!c.want.empty()) {
        EXPECT_EQ(keys, c.want) << path;
      } else {
        EXPECT_EQ(keys.size(), OptionBlocks().size()) << path;
      }
    }
  }
  // A "blocks" of the wrong type is an error and is not treated like a missing one, which would
  // return every block.
  auto bad = CallRC("options/get", Params{{"blocks", 1.0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(expecting string value for key "blocks" (was float64))");

  auto got = CallRC("options/get", Params{{"blocks", "main,rc"}});
  ASSERT_TRUE(got);
  // options/get answers with the record's field names, such as "Transfers", and with live values,
  // so the results are compared with GetConfig.
  const Params main = *got->Get("main")->AsParams();
  EXPECT_EQ(*main.GetInt64("Transfers"), GetConfig()->Transfers);
  EXPECT_EQ(*main.GetString("LogLevel"), GetConfig()->LogLevel.String());
  const Params rc = *got->Get("rc")->AsParams();
  EXPECT_EQ(*(*rc.Get("HTTP")).AsParams()->Get("ListenAddr"), Value(List{"localhost:5572"}));

  auto info = CallRC("options/info", Params{{"blocks", "rc"}});
  ASSERT_TRUE(info);
  // options/info gives one row per option in table order. Row 13 is the package's own
  // metrics_addr, and it is tied to the metrics server's address field although it does not come
  // from the server tables.
  const List rows = *info->Get("rc")->AsList();
  ASSERT_EQ(rows.size(), 48u);
  EXPECT_EQ(*rows[13].AsParams()->GetString("Name"), "metrics_addr");
  EXPECT_EQ(*rows[13].AsParams()->GetString("FieldName"), "MetricsHTTP.ListenAddr");
}

TEST_F(RCTest, OptionsSetWritesTheLiveBlocks) {
  // Both blocks are saved first, since options/set writes to the options in use by the whole
  // process.
  const ConfigInfo saved = *GetConfig();
  const Options saved_rc = GetOpt();
  // Names in any case; each field read by its own JSON reading: a size as a
  // number of bytes, a level by name.
  auto out = CallRC("options/set", Params{{"main", Params{{"loglevel", "INFO"}, {"Transfers", 7.0}, {"BufferSize", 1024.0}}},
                                         {"rc", Params{{"HTTP", Params{{"ListenAddr", List{"127.0.0.1:1"}}}},
                                                       {"JobExpireDuration", "2m"}}}});
  // The results are picked up and the saved options put back before the first ASSERT, which could
  // otherwise leave the test early with the changed options still in force. ci keeps pointing at
  // the changed record after SetConfig has installed the saved one.
  ConfigInfoPtr ci = GetConfig();
  Options rc = GetOpt();
  SetConfig(saved);
  SetOpt(saved_rc);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(ci->LogLevel, LogLevelInfo);
  EXPECT_EQ(ci->Transfers, 7);
  EXPECT_EQ(ci->BufferSize.String(), "1Ki");
  EXPECT_EQ(ci->Checkers, saved.Checkers) << "fields not named stay";
  EXPECT_EQ(rc.HTTP.ListenAddr, std::vector<std::string>{"127.0.0.1:1"});
  EXPECT_EQ(rc.JobExpireDuration, fs::Duration(2 * time::Minute));

  struct Case {
    Params in;
    std::string error;
  };
  // An unknown block is refused here, unlike in options/get, where it is passed over. For a bad
  // value the message names the block first and then the field.
  for (const Case& c : {Case{Params{{"nosuch", Params{}}}, R"(unknown option block "nosuch")"},
                        Case{Params{{"main", Params{{"Transfers", "x"}}}},
                             R"(failed to write options from block "main": Reshape failed to Unmarshal: field Transfers: json: cannot unmarshal string into int64)"}}) {
    auto failed = CallRC("options/set", c.in);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), c.error);
  }
  // The failed calls must not have written anything.
  EXPECT_EQ(GetConfig()->Transfers, saved.Transfers);
}

// The options calls need no login, so they never show a secret; setting
// needs one, and even then the options that run programs, weaken TLS or
// lift the login are refused.
TEST_F(RCTest, OptionsCallsHideSecretsAndRefuseUnsafeKeys) {
  const Options saved_rc = GetOpt();
  const ConfigInfo saved = *GetConfig();
  // Puts a recognisable secret in each password field that the three reading calls could show, so
  // that the search below has something to find.
  Options with_pass = saved_rc;
  with_pass.Auth.BasicPass = "rc-secret";
  with_pass.MetricsAuth.BasicPass = "metrics-secret";
  SetOpt(with_pass);
  UpdateConfig([](ConfigInfo& ci) {
    ci.ClientPass = "client-secret";
    return Error();
  });
  // Made after the client password is set, so the context's own options carry it and options/local
  // has a secret to hide.
  auto [ctx, ci] = AddConfig(Context());
  auto get = CallRC("options/get", Params{{"blocks", "main,rc"}});
  auto info = CallRC("options/info", Params{{"blocks", "main,rc"}});
  auto local = CallRC("options/local", {}, ctx);
  // Everything is restored as soon as the three replies are in hand; the checks below work on the
  // replies alone.
  SetOpt(saved_rc);
  SetConfig(saved);
  ASSERT_TRUE(get && info && local);
  // The search runs over the encoded text of the whole reply, so a secret is noticed wherever it
  // sits, in a nested record or in a default.
  for (const Result<Params>* out : {&get, &info, &local}) {
    auto text = detail::EncodeJSON(Value(**out), false);
    ASSERT_TRUE(text);
    for (const char* secret : {"rc-secret", "metrics-secret", "client-secret"}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << *text;
    }
  }
  // A hidden password is still present as a field, with an empty value.
  EXPECT_EQ(*(*get->Get("rc")).AsParams()->Get("Auth")->AsParams()->GetString("BasicPass"), "");
  EXPECT_EQ(*(*local->Get("config")).AsParams()->GetString("ClientPass"), "");
  EXPECT_EQ(*(*get->Get("rc")).AsParams()->Get("Auth")->AsParams()->GetString("BasicUser"), "")
      << "other fields keep their values";

  EXPECT_TRUE(Calls().Get("options/set")->AuthRequired);
  EXPECT_FALSE(Calls().Get("options/get")->AuthRequired);
  struct Case {
    const char* block;
    const char* field;
    Value value;
    const char* key;
  };
  // Fields are given by their JSON names, while the refusal names the option key.
  // "insecureskipverify" in small letters checks that a different spelling does not get around the
  // refusal.
  for (const Case& c : {Case{"main", "PasswordCommand", List{"evil"}, "password_command"},
                        Case{"main", "MetadataMapper", List{"evil"}, "metadata_mapper"},
                        Case{"main", "NameTransform", List{"all,prefix=x"}, "name_transform"},
                        Case{"main", "CaCert", List{"/tmp/ca"}, "ca_cert"},
                        Case{"main", "insecureskipverify", true, "no_check_certificate"},
                        Case{"main", "HTTPProxy", "http://proxy", "http_proxy"},
                        Case{"rc", "NoAuth", true, "rc_no_auth"}}) {
    // With a harmless change beside it, which must not be made either.
    Params in{{"main", Params{{"Checkers", 3.0}}}};
    // For "main" this finds the object that already holds Checkers and adds the field to it. For
    // "rc" the entry is new and null, so it is made an object first, and the harmless change then
    // sits in another block of the same request.
    Value& block = in[c.block];
    if (block.AsParams() == nullptr) block = Params();
    (*block.AsParams())[c.field] = c.value;
    auto out = CallRC("options/set", in);
    ASSERT_FALSE(out) << c.key;
    EXPECT_EQ(out.error().Message(), strfmt::Sprintf("can't set %q over remote control: set it in the environment or "
                                                     "the config file", c.key));
    // The refusal has to come before any write, across blocks too: "main" sorts ahead of "rc", so
    // checking block by block while writing would already have changed Checkers.
    EXPECT_EQ(GetConfig()->Checkers, saved.Checkers) << c.key;
  }
  EXPECT_FALSE(GetOpt().NoAuth);
  EXPECT_TRUE(GetConfig()->PasswordCommand.Items().empty());

  // What options/get gives sets again unchanged, the hidden passwords
  // included.
  SetOpt(with_pass);
  // The full reply also contains the refused options at their present values. It must be accepted
  // all the same, so the refusal concerns a change of such an option and not its mere mention, and
  // an empty password must not erase the one that is set.
  auto every = CallRC("options/get");
  ASSERT_TRUE(every);
  auto again = CallRC("options/set", *every);
  // Read before the restore, because the restore would bring back the saved passwords.
  const Options after = GetOpt();
  SetOpt(saved_rc);
  SetConfig(saved);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(after.Auth.BasicPass, "rc-secret");
  EXPECT_EQ(after.MetricsAuth.BasicPass, "metrics-secret");
}

// Two options/set calls at once on one block each keep their change, and
// the filter in force matches its record afterwards.
TEST_F(RCTest, OptionsSetAtOnceLosesNoChange) {
  // This test also writes the "filter" block, so that block has to be registered before the
  // threads start.
  filter::RegisterFilterOptions();
  const Options saved_rc = GetOpt();
  const filter::Options saved_filter = filter::GetOpt();
  // One thread's share of the work: the field it sets and a function that reads the same field
  // back as a plain integer.
  struct Writer {
    const char* block;
    const char* field;
    std::function<int64_t()> read;
  };
  // Two writers share each block but no two share a field. A value that differs from what its own
  // thread has just set can therefore only come from another call that wrote back an older copy of
  // the block.
  const Writer writers[] = {
      {"rc", "JobExpireDuration", [] { return GetOpt().JobExpireDuration.Nanoseconds(); }},
      {"rc", "JobExpireInterval", [] { return GetOpt().JobExpireInterval.Nanoseconds(); }},
      {"filter", "MinSize", [] { return filter::GetOpt().MinSize.Int64(); }},
      {"filter", "MaxSize", [] { return filter::GetOpt().MaxSize.Int64(); }},
  };
  // Counted by four threads and read once they have all ended.
  std::atomic<int> lost{0};
  {
    // A jthread joins when it is destroyed, so the closing brace of this scope waits for all
    // writers, and the code after it reads settled values.
    std::vector<std::jthread> threads;
    for (const Writer& w : writers) {
      // The reference to w stays good because the array outlives the threads. The ASSERT inside
      // ends this lambda only, not the test.
      threads.emplace_back([&w, &lost] {
        for (int i = 1; i <= 300; ++i) {
          // Runs from 1 MiB to 300 MiB, or 314572800, far below 2^53, so the trip through a double
          // loses nothing. For the two durations the same number counts nanoseconds.
          const int64_t want = int64_t{i} << 20;  // whole MiB: sizes print exactly
          auto out = CallRC("options/set", Params{{w.block, Params{{w.field, static_cast<double>(want)}}}});
          ASSERT_TRUE(out) << out.error().Message();
          // Only a writer that published a stale copy can have undone it.
          if (w.read() != want) ++lost;
        }
      });
    }
  }
  // The filter block exists twice, as the option record and as the filter built from it. Both are
  // copied here, before the restore, to be compared afterwards.
  const filter::Options record = filter::GetOpt();
  const filter::Options in_force = filter::GetConfig()->Opt;
  SetOpt(saved_rc);
  filter::SetOpt(saved_filter);
  // Setting the record alone does not rebuild the filter, so Reload puts the saved options in
  // force for later tests.
  ASSERT_FALSE(filter::Reload(Context()));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(in_force.MinSize, record.MinSize);
  EXPECT_EQ(in_force.MaxSize, record.MaxSize);
}

// Two writers of the "filter" block, one field each, many times over:
// each one's last value is the one that stays, in the record and in force.
TEST_F(RCTest, OptionsSetOnOneBlockKeepsEachWritersLastValue) {
  filter::RegisterFilterOptions();
  const filter::Options saved = filter::GetOpt();
  // Both writers count to the same number, so both limits must end at 3000 * 1000 + 1 = 3000001.
  constexpr int kRounds = 3000;
  // Adding 1 makes every value odd and so no whole number of KiB. The checks at the end want the
  // last one back exactly, which a rounded size would not give.
  auto writer = [](const char* field) {
    for (int i = 1; i <= kRounds; ++i) {
      auto out = CallRC("options/set", Params{{"filter", Params{{field, static_cast<double>(int64_t{i} * 1000 + 1)}}}});
      ASSERT_TRUE(out) << out.error().Message();
    }
  };
  {
    // Both threads are joined at the end of this scope, so each writer's last call has returned
    // before the record is read.
    std::jthread max([&] { writer("MaxSize"); });
    std::jthread min([&] { writer("MinSize"); });
  }
  // Record and filter are taken together before the restore; the comparison below needs the state
  // the two writers left behind.
  const filter::Options record = filter::GetOpt();
  const filter::Options in_force = filter::GetConfig()->Opt;
  filter::SetOpt(saved);
  ASSERT_FALSE(filter::Reload(Context()));
  EXPECT_EQ(record.MaxSize.Int64(), int64_t{kRounds} * 1000 + 1);
  EXPECT_EQ(record.MinSize.Int64(), int64_t{kRounds} * 1000 + 1);
  EXPECT_EQ(in_force.MaxSize, record.MaxSize);
  EXPECT_EQ(in_force.MinSize, record.MinSize);
}

// AddConfig gives the context options of its own, and options/local has to report those instead of
// the process-wide ones.
TEST_F(RCTest, OptionsLocalShowsTheCallsOwnOptions) {
  auto [ctx, ci] = AddConfig(Context());
  ci->Transfers = 2;
  ci->MaxDuration = DurationOff;
  auto out = CallRC("options/local", {}, ctx);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*(*out->Get("config")).AsParams()->GetInt64("Transfers"), 2);
  // DurationOff is the largest int64. Passed through a double it would become 2^63, which GetInt64
  // refuses as an overflow, so this also shows that the reply keeps it as an integer.
  EXPECT_EQ(*(*out->Get("config")).AsParams()->GetInt64("MaxDuration"), INT64_MAX) << "64-bit values keep every digit";
  EXPECT_TRUE((*out->Get("filter")).AsParams()->Contains("MaxSize"));
}

TEST_F(RCTest, TestCallsAndTheList) {
  // Mixes a number, a list, a nested object and a null, so that the echoing calls have to hand
  // back each kind unchanged.
  Params in{{"a", 1.0}, {"b", List{"x", "y"}}, {"c", Params{{"d", nullptr}}}};
  EXPECT_EQ(*CallRC("rc/noop", in), in);
  EXPECT_EQ(*CallRC("rc/noopauth", in), in);
  EXPECT_TRUE(Calls().Get("rc/noopauth")->AuthRequired);
  auto err = CallRC("rc/error", in);
  ASSERT_FALSE(err);
  // The input is printed with its keys sorted, which makes the message the same on every run.
  EXPECT_EQ(err.error().Message(), "arbitrary error on input map[a:1 b:[x y] c:map[d:<nil>]]");

  auto list = CallRC("rc/list");
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  const List commands = *list->Get("commands")->AsList();
  for (const Value& c : commands) paths.push_back(*c.AsParams()->GetString("Path"));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // Checks that these calls are present and titled, and does not forbid others, so adding a call
  // does not break the test.
  for (const char* path :
       {"options/blocks", "options/get", "options/info", "options/local", "options/set", "rc/noop", "rc/noopauth",
        "rc/error", "rc/list", "core/pid", "core/memstats", "core/gc", "core/version", "core/obscure", "core/quit",
        "core/command", "debug/set-mutex-profile-fraction", "debug/set-block-profile-rate",
        "debug/set-soft-memory-limit", "debug/set-gc-percent", "fscache/clear", "fscache/entries"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    EXPECT_FALSE(Calls().Get(path)->Title.empty()) << path;
  }
}

// Compares the facts a client gets with the same facts read directly from the process.
TEST_F(RCTest, ProcessFacts) {
  EXPECT_EQ(*CallRC("core/pid")->GetInt64("pid"), platform::ProcessID());
  auto mem = CallRC("core/memstats");
  ASSERT_TRUE(mem);
  // Fixes the number of statistics in the reply; the next line is a plausibility check, as the
  // heap can't be larger than all the memory obtained.
  EXPECT_EQ(mem->size(), 20u);
  EXPECT_GE(*mem->GetInt64("Sys"), *mem->GetInt64("HeapAlloc"));

  auto v = CallRC("core/version");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v->GetString("version"), VersionString());
  // The first character of the version text is not part of the semantic version and is cut off
  // before parsing.
  auto sv = ParseSemver(VersionString().substr(1));
  ASSERT_TRUE(sv);
  EXPECT_EQ(*v->Get("decomposed"), Value(List{sv->major, sv->minor, sv->patch}));
  // A "-DEV" build counts as a git version and, since "DEV" is a pre-release part, as a beta too.
  EXPECT_EQ(*v->GetBool("isGit"), VersionString().ends_with("-DEV"));
  EXPECT_EQ(*v->GetBool("isBeta"), !sv->pre_release.empty());
  EXPECT_EQ(*v->GetString("os"), ferrow::testing::kOnWindows ? "windows" : "linux");

  auto obscured = CallRC("core/obscure", Params{{"clear", "pw"}});
  ASSERT_TRUE(obscured);
  // Compared after revealing it again, so the test does not depend on what the obscured text looks
  // like.
  EXPECT_EQ(*config::obscure::Reveal(*obscured->GetString("obscured")), "pw");
  EXPECT_EQ(CallRC("core/obscure").error().Message(), R"(Didn't find key "clear" in input)");
}

// Exactly three numbers are needed, without signs or leading zeros, and a dash must be followed by
// a pre-release part. Build data after "+" is accepted and left out of the pre-release text:
// "beta.1+build.5" gives "beta.1".
TEST(ParseSemver, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t major, minor, patch;
    const char* pre;
  };
  for (const Case& c : {Case{"1.2.3", true, 1, 2, 3, ""}, Case{"0.10.0-DEV", true, 0, 10, 0, "DEV"},
                        Case{"1.2.3-beta.1+build.5", true, 1, 2, 3, "beta.1"}, Case{"1.2", false},
                        Case{"1.2.3.4", false}, Case{"01.2.3", false}, Case{"1.-2.3", false}, Case{"1.2.3-", false}}) {
    auto got = ParseSemver(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // The refused texts have no parts to compare, and reading got without a value would be
    // undefined.
    if (!c.ok) continue;
    EXPECT_EQ(got->major, c.major) << c.text;
    EXPECT_EQ(got->minor, c.minor) << c.text;
    EXPECT_EQ(got->patch, c.patch) << c.text;
    EXPECT_EQ(got->pre_release, c.pre) << c.text;
  }
}

// Each call sets a value and returns the one before, so the order matters: the first finds 100 and
// sets 50, the second finds 50 and sets 100 again, which also leaves the process as it was. The
// second passes its number as text.
TEST_F(RCTest, TuningCallsReportTheSettingBefore) {
  EXPECT_EQ(*CallRC("debug/set-gc-percent", Params{{"gc-percent", 50.0}})->GetInt64("existing-gc-percent"), 100);
  EXPECT_EQ(*CallRC("debug/set-gc-percent", Params{{"gc-percent", "100"}})->GetInt64("existing-gc-percent"), 50);
  // A negative value only reads.
  EXPECT_EQ(*CallRC("debug/set-soft-memory-limit", Params{{"mem-limit", -1.0}})->GetInt64("existing-mem-limit"),
            INT64_MAX);
  EXPECT_EQ(*CallRC("debug/set-mutex-profile-fraction", Params{{"rate", -1.0}})->GetInt64("previousRate"), 0);
  EXPECT_EQ(CallRC("debug/set-block-profile-rate", Params{{"rate", true}}).error().Message(),
            R"(expecting int64 value for key "rate" (was bool))");
}

// The code has to be checked before the quit is arranged, or this call would end the test program
// itself.
TEST_F(RCTest, QuitRejectsABadExitCode) {
  auto out = CallRC("core/quit", Params{{"exitCode", true}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), R"(expecting int64 value for key "exitCode" (was bool))");
}

// The statement runs in a child process, which does its own registration because no fixture is
// involved. The fake clock stops 1 ms short of the delay, where the quit must still be pending,
// and then moves on by that last millisecond. Exit codes 10 and 11 mark the two ways it can go
// wrong, so they can't be mistaken for the expected 3. The final wait has nothing to fulfil it:
// only the quit task can end the child.
TEST(RCDeathTest, QuitRunsTheExitHandlersAndEndsWithTheCode) {
  EXPECT_EXIT(
      {
        RegisterOnce();
        lib::atexit::Register([] { std::cerr << "handlers ran" << std::endl; });
        time::FakeClock clock;
        Context ctx = context::WithClock(Context(), clock);
        if (!CallRC("core/quit", Params{{"exitCode", "3"}}, ctx)) std::exit(10);
        clock.Advance(kQuitDelay - time::Millisecond);
        if (clock.Pending() != 1) std::exit(11);  // not yet
        clock.Advance(time::Millisecond);
        std::promise<void>().get_future().wait();  // the exit comes from the quit task
      },
      ::testing::ExitedWithCode(3), "handlers ran");
}

// Gives each test an empty in-memory store named "mem" with one file in it, and a remote cache
// that runs on a fake clock.
class RCCacheTest : public RCTest {
 protected:
  // The stores are cleared before one is fetched and filled; the other way round the file would be
  // gone. The cache is reset too, so that no remote from an earlier test is handed out again.
  void SetUp() override {
    RCTest::SetUp();
    testing::RegisterTestBackends();
    testing::MemStore::ResetAll();
    cache::ResetForTest(clock);
    store = testing::MemStore::Get("mem");
    store->PutFile("dir/file.txt", "data", clock.Now());
  }
  // The cache was given the fixture's clock, which is about to be destroyed, so it is moved back
  // to the system clock here.
  void TearDown() override { cache::ResetForTest(time::SystemClock()); }

  time::FakeClock clock;
  // Defines the remote "mem" through the environment for as long as the fixture lives, so no
  // config file is needed.
  environ::ScopedSet type{"FERROW_CONFIG_MEM_TYPE", "testmem"};
  std::shared_ptr<testing::MemStore> store;
  Context ctx;
};

// "fs" may be a text such as "mem:dir" or an object with "_name" or "type". Both spellings of one
// remote must lead to the same cached instance, which is why the pointers themselves are compared.
TEST_F(RCCacheTest, GetFsFromATextOrAnObject) {
  auto by_text = GetFs(ctx, Params{{"fs", "mem:dir"}});
  ASSERT_TRUE(by_text) << by_text.error().Message();
  auto by_name = GetFs(ctx, Params{{"fs", Params{{"_name", "mem"}, {"_root", "dir"}}}});
  ASSERT_TRUE(by_name) << by_name.error().Message();
  EXPECT_EQ(*by_name, *by_text) << "both name the same cached remote";

  // A backend made on the fly, with an option as a connection-string parameter.
  auto by_type = GetFs(ctx, Params{{"fs", Params{{"type", "testmem"}, {"_root", "x"}, {"opt", "it's"}}}});
  ASSERT_TRUE(by_type) << by_type.error().Message();
  EXPECT_EQ(std::dynamic_pointer_cast<testing::MemFs>(*by_type)->Opt(), "it's");
  EXPECT_EQ((*by_type)->Root(), "x");

  struct Case {
    const char* name;
    Params in;
    std::string error;
    bool invalid;
  };
  // A value of the wrong shape counts as an invalid parameter, while a missing "fs" and an object
  // that names no remote are reported as other kinds of error. The last column records which.
  const Case cases[] = {
      {"missing", Params{}, R"(Didn't find key "fs" in input)", false},
      {"neither type nor name", Params{{"fs", Params{{"_root", "/tmp"}}}},
       R"(couldn't find "type" or "_name" in JSON config definition)", false},
      {"a number", Params{{"fs", 5.0}},
       R"(key "fs": Reshape failed to Unmarshal: json: cannot unmarshal number into configmap.Simple)", true},
      {"an object of numbers", Params{{"fs", Params{{"type", 1.0}}}},
       R"(key "fs": Reshape failed to Unmarshal: json: cannot unmarshal number into string)", true},
  };
  for (const Case& c : cases) {
    auto got = GetFs(ctx, c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(IsErrParamInvalid(got.error()), c.invalid) << c.name;
  }
  // A name or a type that is no name could carry parameters or a path.
  for (const Params& fs_param : {Params{{"_name", "mem:/elsewhere"}}, Params{{"type", "testmem,opt=x"}}}) {
    auto got = GetFs(ctx, Params{{"fs", fs_param}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsErrParamInvalid(got.error())) << got.error().Message();
  }
}

// When the path names a file, the remote is opened at its parent directory and the returned
// context carries a filter that lets just that file through. Callers have to use that context, or
// they would work on the whole directory.
TEST_F(RCCacheTest, GetFsNamedFileOKLimitsTheCallToTheFile) {
  auto got = GetFsNamedFileOK(ctx, Params{{"src", "mem:dir/file.txt"}}, "src");
  ASSERT_TRUE(got) << got.error().Message();
  auto [file_ctx, f] = *got;
  EXPECT_EQ(f->Root(), "dir");
  auto fi = filter::GetConfig(file_ctx);
  EXPECT_TRUE(fi->IncludeRemote("file.txt"));
  EXPECT_FALSE(fi->IncludeRemote("other.txt"));
  EXPECT_TRUE(filter::GetConfig(ctx)->IncludeRemote("other.txt")) << "the caller's filter is untouched";

  // For a directory there is nothing to limit, so the very same filter object must come back.
  auto dir = GetFsNamedFileOK(ctx, Params{{"src", "mem:dir"}}, "src");
  ASSERT_TRUE(dir);
  EXPECT_EQ(filter::GetConfig(dir->first), filter::GetConfig(ctx));

  // Limiting to one file can't be combined with rules that are already there, so the call fails
  // instead of dropping either of them.
  auto [rules_ctx, rules] = filter::AddConfig(ctx);
  ASSERT_FALSE(rules->AddRule("- *.jpg"));
  auto limited = GetFsNamedFileOK(rules_ctx, Params{{"src", "mem:dir/file.txt"}}, "src");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), R"(can't limit to single files when using filters: "file.txt")");
}

// The request without "remote" has to fail before the remote is opened. The counter is read ahead
// of the second, successful call, which would raise it.
TEST_F(RCCacheTest, GetFsAndRemoteReadsThePathFirst) {
  auto missing = GetFsAndRemote(ctx, Params{{"fs", "mem:dir"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrParamNotFound(missing.error()));
  EXPECT_EQ(store->Made(), 0) << "no remote is made";
  auto got = GetFsAndRemote(ctx, Params{{"fs", "mem:dir"}, {"remote", "file.txt"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->second, "file.txt");
  EXPECT_EQ(got->first->Root(), "dir");
}

// One lookup leaves one entry, clearing brings the count to zero, and the store's counter shows
// that the cached remote was also shut down and not merely forgotten.
TEST_F(RCCacheTest, CacheCalls) {
  ASSERT_TRUE(GetFs(ctx, Params{{"fs", "mem:dir"}}));
  EXPECT_EQ(*CallRC("fscache/entries")->GetInt64("entries"), 1);
  EXPECT_TRUE(Calls().Get("fscache/clear")->AuthRequired);
  ASSERT_TRUE(CallRC("fscache/clear"));
  EXPECT_EQ(*CallRC("fscache/entries")->GetInt64("entries"), 0);
  EXPECT_EQ(store->Shutdowns(), 1);
}

// What core/command writes into the response.
class Response final : public lib::http::ResponseWriter {
 public:
  // Collects the body and always reports success, so a streaming failure in these tests comes from
  // the child program.
  io::IOResult Write(io::ConstBytes p) override {
    body.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Headers and status are not looked at here, so both are dropped.
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  Error Flush() override {
    ++flushes;
    return nullptr;
  }
  std::string body;
  // Lets the streaming test see that output was pushed on to the client and not just written.
  int flushes = 0;
};

// The child that core/command starts: this very test program, running only
// the disabled test below.
Params ChildCommand(const char* return_type, std::shared_ptr<Response> response) {
  // The gtest flag stands where a subcommand would, and the filter keeps the child to a single
  // test; without it the child would run these command tests itself and start further children.
  // The response is cast to its base type before it is stored, since that is the type the value is
  // to be read back as.
  return Params{{"command", "--gtest_also_run_disabled_tests"},
                {"arg", List{"--gtest_filter=RCCommandChild.DISABLED_WritesAndFails"}},
                {"returnType", return_type},
                {"_response", Value::Of(std::static_pointer_cast<lib::http::ResponseWriter>(response),
                                        "*http.response")}};
}

// Writes one known line to each stream and then fails, which makes the child end with status 1.
// The DISABLED_ prefix keeps it out of normal runs.
TEST(RCCommandChild, DISABLED_WritesAndFails) {
  std::cout << "child-stdout" << std::endl;
  std::cerr << "child-stderr" << std::endl;
  FAIL();
}

// The order is command, arguments, options. A one-letter option gets a single dash and longer ones
// two, an empty value is still passed as an argument of its own, and an empty command is left out.
TEST(CommandArgs, CommandArgumentsThenOptions) {
  EXPECT_EQ(CommandArgs("ls", {"remote:", "a b"}, {{"max-depth", "1"}, {"v", ""}}),
            (std::vector<std::string>{"ls", "remote:", "a b", "--max-depth", "1", "-v", ""}));
  EXPECT_EQ(CommandArgs("", {"x"}, {}), std::vector<std::string>{"x"});
}

// Without a "returnType" and with "COMBINED_OUTPUT" the output comes back in the reply, next to an
// "error" flag that tells whether the program failed. The three stream types send it to the HTTP
// response instead.
TEST_F(RCTest, CommandRunsTheEnginesOwnProgram) {
  auto response = std::make_shared<Response>();
  Params list{{"command", "--gtest_list_tests"},
              {"arg", List{"--gtest_filter=RCCommandChild.*"}},
              {"_response", Value::Of(std::static_pointer_cast<lib::http::ResponseWriter>(response), "*http.response")}};
  auto out = CallRC("core/command", list);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->GetString("result")->find("RCCommandChild."), std::string::npos) << *out->GetString("result");
  EXPECT_FALSE(*out->GetBool("error"));

  auto failed = CallRC("core/command", ChildCommand("COMBINED_OUTPUT", response));
  ASSERT_TRUE(failed) << "a failing program is no failing call";
  EXPECT_TRUE(*failed->GetBool("error"));
  std::string result = *failed->GetString("result");
  EXPECT_NE(result.find("child-stdout"), std::string::npos);
  EXPECT_NE(result.find("child-stderr"), std::string::npos);
  // Neither of the two calls so far may have written to the response, as both put their output in
  // the reply.
  EXPECT_TRUE(response->body.empty());

  struct Case {
    const char* type;
    bool out, err;
  };
  // The flags say which of the child's streams each type passes on. A failing child fails the
  // whole call here, with its exit status as the message, whereas "COMBINED_OUTPUT" succeeds and
  // sets "error".
  for (const Case& c : {Case{"STREAM", true, true}, Case{"STREAM_ONLY_STDOUT", true, false},
                        Case{"STREAM_ONLY_STDERR", false, true}}) {
    // A new response for each type, so that its body holds the output of one run.
    auto streamed = std::make_shared<Response>();
    auto got = CallRC("core/command", ChildCommand(c.type, streamed));
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().Message(), "exit status 1") << c.type;
    EXPECT_EQ(streamed->body.find("child-stdout") != std::string::npos, c.out) << c.type;
    EXPECT_EQ(streamed->body.find("child-stderr") != std::string::npos, c.err) << c.type;
    EXPECT_GT(streamed->flushes, 0) << c.type;
  }

  auto unknown = CallRC("core/command", ChildCommand("BOGUS", response));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(unknown returnType "BOGUS")");
  Params no_response = ChildCommand("COMBINED_OUTPUT", response);
  // The response is required even for a type that does not write to it.
  no_response.Erase("_response");
  EXPECT_EQ(CallRC("core/command", no_response).error().Message(),
            "response object is required\nDidn't find key \"_response\" in input");
}

// The options options/set refuses are refused in core/command's arguments
// and options too, in every way a flag can be written, before anything
// runs; other arguments still run.
TEST_F(RCTest, CommandRefusesUnsafeOptions) {
  auto response = std::make_shared<Response>();
  // Adds the response that core/command insists on, so that a refusal is due to the option and not
  // to a missing response.
  auto with = [&](Params p) {
    p["_response"] = Value::Of(std::static_pointer_cast<lib::http::ResponseWriter>(response), "*http.response");
    return p;
  };
  struct Case {
    Params in;
    const char* key;
  };
  // Covers a flag with its value in the next argument, one joined by "=", an entry in "opt", a
  // flag in place of the command and a flag without a value. The dashes of the flag become
  // underscores in the key that is reported.
  for (const Case& c :
       {Case{{{"command", "ls"}, {"arg", List{"--password-command", "echo pw", "x:"}}}, "password_command"},
        Case{{{"command", "ls"}, {"arg", List{"--password-command=echo pw"}}}, "password_command"},
        Case{{{"command", "sync"}, {"opt", Params{{"metadata-mapper", "/bin/sh"}}}}, "metadata_mapper"},
        Case{{{"command", "--rc-no-auth"}}, "rc_no_auth"},
        Case{{{"command", "ls"}, {"arg", List{"--no-check-certificate"}}}, "no_check_certificate"}}) {
    auto out = CallRC("core/command", with(c.in));
    ASSERT_FALSE(out) << c.key;
    EXPECT_EQ(out.error().Message(), strfmt::Sprintf("can't set %q over remote control: set it in the environment or "
                                                     "the config file",
                                                     c.key));
  }
  EXPECT_TRUE(response->body.empty());
  // The same word without leading dashes is an ordinary argument and must not be refused.
  auto fine = CallRC("core/command", with({{"command", "--gtest_list_tests"},
                                           {"arg", List{"--gtest_filter=RCCommandChild.*", "password-command"}}}));
  ASSERT_TRUE(fine) << fine.error().Message();
  EXPECT_FALSE(*fine->GetBool("error"));
}

}  // namespace
}  // namespace ferrow::fs::rc
