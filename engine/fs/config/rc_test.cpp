/*
 * Runs the configuration calls through the call registry and checks both the parameters they
 * return and what they leave in the storage. The suite first runs the start-up sequence, which
 * registers the calls, and then adds a small backend with a password option and a one-question
 * dialogue. The fixture installs fresh storage for each test and keeps a pointer to it in data_,
 * so a test can read stored values back without another call. The prompt input is an empty reader,
 * so a question that reaches the console meets the end of input instead of blocking.
 */
#include "fs/config/rc.h"

#include <gtest/gtest.h>

#include <string>

#include "base/environ/environ.h"
#include "base/io/io.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/password.h"
#include "fs/config/startup.h"
#include "fs/rc/registry.h"
#include "fs/registry.h"

namespace ferrow::fs::config {
namespace {

// A backend whose dialogue asks one question, "answer", unless it has one.
void RegisterDialogueBackend() {
  // The initialiser of a function-local static runs once per process, so calling this again, as a
  // repeated run of the suite does, can't register the backend twice.
  static const bool registered = [] {
    RegInfo ri;
    ri.Name = "rcdialogue";
    ri.Description = "Dialogue test backend";
    ri.Options = std::make_shared<Options>(Options{
        {.Name = "user", .Help = "User name."},
        {.Name = "pass", .Help = "Password.", .IsPassword = true},
    });
    // A dialogue of two steps. In any state but "asked" it returns the question, unless the mapper
    // already holds an answer; the reply then arrives with the state "asked" and is stored under
    // the same key. The empty ConfigOut names no next state and so ends the dialogue. Giving
    // "answer" among the parameters therefore skips the question.
    ri.Config = [](const Context&, std::string_view, configmap::Mapper& m, const ConfigIn& in) -> Result<ConfigOut> {
      if (in.State == "asked") {
        m.Set("answer", in.Result);
        return ConfigOut{};
      }
      if (m.Get("answer")) return ConfigOut{};
      return ConfigInput("asked", "answer", "The answer?");
    };
    Register(std::move(ri));
    return true;
  }();
  (void)registered;
}

class ConfigCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registers the calls that Call looks up; without it each lookup would fail with "no call".
    Startup({});
    RegisterDialogueBackend();
  }
  void SetUp() override {
    ASSERT_FALSE(SetConfigPath(""));
    data_ = NewDefaultStorage();
    // The configuration and the fixture share this storage, so what a call writes is visible
    // through data_ at once.
    SetData(data_);
    // Nothing here may wait for a user.
    SetPromptInput({&no_input_, -1});
  }
  // The installed prompt input points at the member no_input_, so it has to be replaced before the
  // fixture is destroyed. New storage keeps this test's remotes out of whatever runs next.
  void TearDown() override {
    SetPromptInput({});
    SetData(NewDefaultStorage());
  }

  // Runs the registered function directly, with no server in between. An unknown path becomes an
  // error result. The authorisation check is an EXPECT, so a call that lacks the mark fails the
  // test but still runs.
  Result<rc::Params> Call(std::string_view path, const rc::Params& in) {
    auto call = rc::Calls().Get(path);
    if (!call) return Unexpected(errors::New("no call %s", path));
    EXPECT_TRUE(call->AuthRequired) << path;
    return call->Fn(Context(), in);
  }
  // Success maps to "", so comparing with an expected message also fails when a call succeeds that
  // should not have.
  std::string Message(const Result<rc::Params>& r) { return r ? "" : r.error().Message(); }

  std::shared_ptr<Storage> data_;
  io::StringReader no_input_{""};
};

// Leaves out one required key at a time, then tries contradicting options and a value and a key
// that the configuration can't hold. The exact texts matter here, as they name the key or option
// at fault.
TEST_F(ConfigCallsTest, CreateParameterErrors) {
  rc::Params params{{"user", "u"}};
  EXPECT_EQ(Message(Call("config/create", {{"name", "r"}, {"parameters", params}})), "Didn't find key \"type\" in input");
  EXPECT_EQ(Message(Call("config/create", {{"name", "r"}, {"type", "rcdialogue"}})),
            "Didn't find key \"parameters\" in input");
  EXPECT_EQ(Message(Call("config/create", {{"type", "rcdialogue"}, {"parameters", params}})),
            "Didn't find key \"name\" in input");
  rc::Params both{{"obscure", true}, {"noObscure", true}};
  EXPECT_EQ(Message(Call("config/create", {{"name", "r"}, {"type", "rcdialogue"}, {"parameters", params}, {"opt", both}})),
            "can't use --obscure and --no-obscure together");
  EXPECT_EQ(Message(Call("config/create", {{"name", "r"},
                                           {"type", "rcdialogue"},
                                           {"parameters", rc::Params{{"user", "a\nb"}}},
                                           {"opt", rc::Params{{"nonInteractive", true}}}})),
            "update remote: invalid key or value contains \\n or \\r");
  // A key the file could not read back is refused before anything is set.
  EXPECT_EQ(Message(Call("config/create", {{"name", "r"},
                                           {"type", "rcdialogue"},
                                           {"parameters", rc::Params{{"a`\"", "x"}}},
                                           {"opt", rc::Params{{"nonInteractive", true}}}})),
            "update remote: invalid config key \"a`\\\"\": a key can't hold a line break, start or end with a "
            "double quote, or hold both a backtick and a double quote");
  EXPECT_FALSE(FileGetValue("r", "a`\""));
  // An update is given no type and needs one from the configuration. Nothing defines "nowhere", so
  // the missing type is what gets reported.
  EXPECT_EQ(Message(Call("config/update", {{"name", "nowhere"}, {"parameters", params}})),
            "couldn't find type field in config");
}

TEST_F(ConfigCallsTest, PasswordsAreStoredObscured) {
  // Used by two cases: by default it is stored untouched, while "obscure" wraps it a second time,
  // so that one Reveal gives this text back and not "secret".
  const std::string already = obscure::MustObscure("secret");
  struct Case {
    const char* name;
    std::string given;
    rc::Params opt;
    std::string want_revealed;  // "" when stored as given
  } cases[] = {
      {"plain is obscured", "secret", {}, "secret"},
      {"noObscure stores as given", "secret", {{"noObscure", true}}, ""},
      {"an obscured value stays", already, {}, ""},
      {"obscure obscures even that", already, {{"obscure", true}}, already},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.opt["nonInteractive"] = true;
    // The parameters include "answer", so the backend has nothing to ask and the remote is
    // complete after one call. The cases share the name "r", so each has to replace the password
    // of the one before.
    auto out = Call("config/create", {{"name", "r"},
                                      {"type", "rcdialogue"},
                                      {"parameters", rc::Params{{"pass", c.given}, {"user", "u"}, {"answer", "42"}}},
                                      {"opt", c.opt}});
    ASSERT_TRUE(out) << out.error().Message();
    // The "?" fallback equals no expected value, so a password that was never stored fails the
    // comparison below.
    std::string stored = data_->GetValue("r", "pass").value_or("?");
    if (c.want_revealed.empty()) {
      EXPECT_EQ(stored, c.given);
    } else {
      EXPECT_EQ(obscure::Reveal(stored).value_or("?"), c.want_revealed);
    }
    EXPECT_EQ(data_->GetValue("r", "user"), "u");  // not a password
  }

  // config/password obscures every value, password option or not.
  ASSERT_TRUE(Call("config/password", {{"name", "r"}, {"parameters", rc::Params{{"user", "v"}}}}));
  EXPECT_EQ(obscure::Reveal(data_->GetValue("r", "user").value_or("?")).value_or("?"), "v");
}

// Splits one dialogue over two calls. The first returns the question and its state; the caller
// sends that state back with the result in the second.
TEST_F(ConfigCallsTest, NonInteractiveDialogueContinues) {
  auto first = Call("config/create", {{"name", "r"},
                                      {"type", "rcdialogue"},
                                      {"parameters", rc::Params{{"config_hint", "x"}}},
                                      {"opt", rc::Params{{"nonInteractive", true}}}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["State"], rc::Value("asked"));
  const rc::Params* option = (*first)["Option"].AsParams();
  ASSERT_NE(option, nullptr);
  EXPECT_EQ((*option).Get("Name").value_or(rc::Value()), rc::Value("answer"));
  EXPECT_FALSE(data_->GetValue("r", "config_hint"));  // passed to the steps, never stored

  // With the state "asked" and the result "42" the backend's step stores the result under
  // "answer". The empty State in the reply tells the caller that no question is left.
  auto done = Call("config/create", {{"name", "r"},
                                     {"type", "rcdialogue"},
                                     {"parameters", rc::Params{}},
                                     {"opt", rc::Params{{"nonInteractive", true},
                                                        {"continue", true},
                                                        {"state", "asked"},
                                                        {"result", "42"}}}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ((*done)["State"], rc::Value(""));
  EXPECT_EQ(data_->GetValue("r", "answer"), "42");
  EXPECT_EQ(data_->GetValue("r", "type"), "rcdialogue");  // continuing keeps the section
}

// Follows one remote through its life, so the order matters: the update makes the section that the
// dump reads and the delete removes.
TEST_F(ConfigCallsTest, RemotesOfTheEnvironmentAndTheFile) {
  auto empty = Call("config/listremotes", {});
  ASSERT_TRUE(empty);
  ASSERT_NE((*empty)["remotes"].AsList(), nullptr);
  EXPECT_TRUE((*empty)["remotes"].AsList()->empty());
  // The fallback differs from the expected empty parameters, so a failed call can't pass for an
  // unknown remote.
  EXPECT_EQ(Call("config/get", {{"name", "unknown"}}).value_or(rc::Params{{"x", 1}}), rc::Params{});
  auto paths = Call("config/paths", {});
  ASSERT_TRUE(paths);
  EXPECT_EQ((*paths)["config"], rc::Value(""));

  // A remote of the environment can be updated: its keys go to a new section.
  environ::ScopedSet type("FERROW_CONFIG_ENVREMOTE_TYPE", "rcdialogue");
  // The type comes from the variable set above, so this succeeds where the update of "nowhere" is
  // refused.
  auto updated = Call("config/update", {{"name", "envremote"},
                                        {"parameters", rc::Params{{"user", "u"}, {"answer", "1"}}},
                                        {"opt", rc::Params{{"nonInteractive", true}}}});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(data_->GetValue("envremote", "user"), "u");

  // The environment wins in a dump, key by key.
  environ::ScopedSet user("FERROW_CONFIG_ENVREMOTE_USER", "from-env");
  auto dump = Call("config/dump", {});
  ASSERT_TRUE(dump);
  // The storage holds "u" for user, which the variable replaces, while answer has no variable and
  // stays "1". No type is expected although its variable is set: the environment overrides keys of
  // the section here but adds none.
  EXPECT_EQ((*dump)["envremote"], rc::Value(rc::Params{{"user", "from-env"}, {"answer", "1"}}));
  auto names = Call("config/listremotes", {});
  ASSERT_TRUE(names);
  // The remote is known to both the environment and the storage, yet it must be listed once.
  EXPECT_EQ((*names)["remotes"], rc::Value(std::vector<std::string>{"envremote"}));

  ASSERT_TRUE(Call("config/delete", {{"name", "envremote"}}));
  EXPECT_FALSE(data_->HasSection("envremote"));
}

// Looks for the test backend by name instead of counting the list, since other backends may be
// registered in the same process.
TEST_F(ConfigCallsTest, ProvidersAndUnlock) {
  auto providers = Call("config/providers", {});
  ASSERT_TRUE(providers);
  const rc::List* list = (*providers)["providers"].AsList();
  ASSERT_NE(list, nullptr);
  bool found = false;
  for (const rc::Value& p : *list) {
    const rc::Params* ri = p.AsParams();
    ASSERT_NE(ri, nullptr);
    if (ri->Get("Name").value_or(rc::Value()) == rc::Value("rcdialogue")) {
      found = true;
      EXPECT_EQ(ri->Get("Description").value_or(rc::Value()), rc::Value("Dialogue test backend"));
      ASSERT_NE(ri->Get("Options").value_or(rc::Value()).AsList(), nullptr);
    }
  }
  EXPECT_TRUE(found);
  // A password made of blanks alone has to be refused.
  EXPECT_EQ(Message(Call("config/unlock", {{"config_password", "  "}})), "failed to set config password");
}

}  // namespace
}  // namespace ferrow::fs::config
