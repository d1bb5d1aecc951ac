/*
 * Checks the configuration dialogue from the bottom up: first the state text and the helpers that
 * build single steps, then whole dialogues run through BackendConfig. The tests play the caller:
 * they hand back the State they were given together with an answer, and an empty State tells them
 * the dialogue is over. Small made-up backends supply the questions, and in-memory settings show
 * what was stored. ConfigOAuthHook is global and replaced by some tests, so it has to be put back
 * afterwards: one test depends on finding the hook the program starts with.
 */
#include "fs/backend_config.h"

#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "testing/log_capture.h"

namespace ferrow::fs {
namespace {

using config::configmap::Simple;

TEST(StateStack, PushAndPopRoundTrip) {
  EXPECT_EQ(StatePush("", "*all", "3", "false"), "*all,3,false");
  EXPECT_EQ(StatePush("b,c", "a"), "a,b,c");
  EXPECT_EQ(StatePush("rest"), "rest");
  // The literal is split because \x takes in every hex digit that follows, and "b" would be read
  // as part of the escape.
  EXPECT_EQ(StatePush("", "a,b", "c"), "a\xef\xbc\x8c" "b,c");

  // Values holding the separator, its replacement and nothing at all come
  // back as pushed, most recent first.
  std::vector<std::string> values = {"*oauth", "a,b", ",", "", "x\xef\xbc\x8cy", "end"};
  std::string state = "tail";
  // Pushing from the back leaves the first value on top, so the pops below meet the list in its
  // own order.
  for (auto it = values.rbegin(); it != values.rend(); ++it) state = StatePush(state, *it);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto [rest, value] = StatePop(state);
    // A value that held the replacement itself comes back as a comma: the
    // one form both share.
    EXPECT_EQ(value, i == 4 ? "x,y" : values[i]) << i;
    // The empty value at index 3 is stored as nothing before a comma and still takes one pop of
    // its own, so the state shrinks by exactly one value per turn.
    state = rest;
  }
  EXPECT_EQ(state, "tail");

  auto [rest, value] = StatePop("x");
  EXPECT_EQ(value, "x");
  EXPECT_EQ(rest, "");
  auto [rest2, value2] = StatePop("");
  EXPECT_EQ(value2, "");
  EXPECT_EQ(rest2, "");
}

// Entries match by whole name and exact case, so "alpha" is neither found in "alphabet" nor equal
// to "Alpha". A leading "!" turns the entire list round, not just its first entry: "!alpha,beta"
// refuses beta. An empty provider matches even a "!" list.
TEST(MatchProviderTest, Lists) {
  struct Case {
    std::string_view list, provider;
    bool want;
  } cases[] = {
      {"alpha,beta", "beta", true},  {"alpha,beta", "gamma", false}, {"!alpha,beta", "beta", false},
      {"!alpha,beta", "gamma", true}, {"alpha", "", true},           {"", "gamma", true},
      {"alpha", "Alpha", false},     {"alphabet", "alpha", false},   {"!alpha", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchProvider(c.list, c.provider), c.want) << c.list << " / " << c.provider;
}

TEST(ConfigHelpers, ChoicesAndConfirm) {
  auto none = ConfigChooseExclusiveFixed("next", "drive", "Pick a drive", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no items found in: Pick a drive");

  // A lone choice leaves nothing to ask: the step carries "d1" in Result and has no Option, so a
  // dialogue can go straight on to "next".
  auto one = ConfigChooseExclusiveFixed("next", "drive", "Pick a drive", {{"d1", "Mine", ""}});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Option);
  EXPECT_EQ(one->State, "next");
  EXPECT_EQ(one->Result, "d1");

  auto two = ConfigChooseExclusiveFixed("next", "drive", "Pick a drive", {{"d1", "Mine", ""}, {"d2", "Team", ""}});
  ASSERT_TRUE(two && two->Option);
  EXPECT_TRUE(two->Option->Exclusive);
  EXPECT_FALSE(two->Option->Required);
  EXPECT_EQ(two->Option->Default.String(), "d1");

  // The callback is given the indexes 0 to 2, and the value for index 0 becomes the proposal.
  ConfigOut chosen = ConfigChoose("s", "n", "h", 3, [](int i) {
    return std::pair{std::to_string(i), "choice " + std::to_string(i)};
  });
  ASSERT_TRUE(chosen.Option);
  EXPECT_EQ(chosen.Option->Examples.size(), 3u);
  EXPECT_EQ(chosen.Option->Examples[2].Help, "choice 2");
  EXPECT_EQ(chosen.Option->Default.String(), "0");
  EXPECT_TRUE(chosen.Option->Required);

  ConfigOut yes_no = ConfigConfirm("s", true, "go", "Go on?");
  ASSERT_TRUE(yes_no.Option);
  // The proposal is a real bool, while the choices hold texts such as "true".
  EXPECT_EQ(yes_no.Option->Default, AnyValue::Of(true));
  ASSERT_EQ(yes_no.Option->Examples.size(), 2u);
  EXPECT_EQ(yes_no.Option->Examples[0].Value, "true");
  EXPECT_EQ(yes_no.Option->Examples[1].Help, "No");
  EXPECT_TRUE(yes_no.Option->Exclusive);
}

// Replaces the OAuth hook for one test.
class ScopedOAuthHook {
 public:
  // std::exchange installs f and hands back the previous hook in one step. The destructor restores
  // that hook even when a failed ASSERT leaves the test early.
  explicit ScopedOAuthHook(ConfigOAuthFunc f) : saved_(std::exchange(ConfigOAuthHook, std::move(f))) {}
  ~ScopedOAuthHook() { ConfigOAuthHook = std::move(saved_); }

 private:
  ConfigOAuthFunc saved_;
};

// A backend whose own dialogue asks for a name, signs in, asks for a yes or
// no and stores both answers.
RegInfo SignInBackend() {
  RegInfo ri;
  ri.Name = "signin";
  ri.Options = std::make_shared<Options>();
  ri.Config = [](const Context&, std::string_view, config::configmap::Mapper& m,
                 const ConfigIn& in) -> Result<ConfigOut> {
    // A question's State names the step that will receive the answer, so what is asked here is
    // answered in "got_name".
    if (in.State.empty()) return ConfigInput("got_name", "account", "Account name?");
    if (in.State == "got_name") {
      // Stored before the sign-in, because the answer is at hand only now: the test hook goes on
      // to "signed_in" without a Result.
      m.Set("account", in.Result);
      ConfigOut out = ConfigGoto("signed_in");
      out.OAuth = 1;
      return out;
    }
    if (in.State == "signed_in") return ConfigConfirm("got_confirm", false, "shared", "Use the shared drive?");
    if (in.State == "got_confirm") {
      m.Set("shared", in.Result);
      return ConfigOut{};
    }
    // Failing on an unknown state makes a wrong return from the sign-in show up as an error
    // instead of a quiet end.
    return Unexpected(errors::New("unexpected state %q", in.State));
  };
  return ri;
}

class BackendConfigTest : public ::testing::Test {
 protected:
  // The hook stands in for the OAuth steps: it records the state it was
  // given, stores a token and goes back to the state the backend asked for.
  ScopedOAuthHook hook_{[this](const Context&, std::string_view, config::configmap::Mapper& m, const RegInfo&,
                               const ConfigIn& in) -> Result<ConfigOut> {
    // Runs only while a test drives a dialogue; by then oauth_states_, which is declared after the
    // hook, has been constructed.
    oauth_states_.push_back(in.State);
    // For "*oauth,signed_in,got_name,a" this pop removes the tag and the one below takes
    // "signed_in". The asking state and its answer, which follow, are dropped.
    auto [rest, tag] = StatePop(in.State);
    if (tag != "*oauth") return Unexpected(errors::New("bad oauth state %q", in.State));
    m.Set("token", "tok");
    return ConfigGoto(StatePop(rest).second);
  }};
  std::vector<std::string> oauth_states_;
  Simple settings_;
  RegInfo ri_ = SignInBackend();
};

TEST_F(BackendConfigTest, RunsTheBackendsStepsThroughOAuth) {
  Simple none;
  auto q1 = BackendConfig(context::Background(), "remote", settings_, ri_, none, {});
  // The message is streamed only when the check fails, so error() is not read from a result that
  // holds a value.
  ASSERT_TRUE(q1) << q1.error().Message();
  ASSERT_TRUE(q1->Option);
  EXPECT_EQ(q1->Option->Name, "account");
  EXPECT_TRUE(q1->Option->Required);
  EXPECT_EQ(q1->State, "got_name");

  // One call runs three steps: "got_name" stores the account, the hook signs in, and "signed_in"
  // stops the run with its question.
  auto q2 = BackendConfig(context::Background(), "remote", settings_, ri_, none, {q1->State, "a,b"});
  ASSERT_TRUE(q2) << q2.error().Message();
  ASSERT_TRUE(q2->Option);
  EXPECT_EQ(q2->Option->Name, "shared");
  ASSERT_EQ(oauth_states_.size(), 1u);
  // After the tag come the state to return to, the state that asked for the sign-in and its
  // answer, whose comma is replaced so that it does not split the field.
  EXPECT_EQ(oauth_states_[0], "*oauth,signed_in,got_name,a\xef\xbc\x8c" "b");

  auto done = BackendConfig(context::Background(), "remote", settings_, ri_, none, {q2->State, "true"});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, "");
  EXPECT_FALSE(done->Option);
  // The account keeps its plain comma: only the copy of the answer inside the state is rewritten.
  EXPECT_EQ(settings_, (Simple{{"account", "a,b"}, {"token", "tok"}, {"shared", "true"}}));
}

TEST_F(BackendConfigTest, DebugLinesNeverCarryTheAnswer) {
  // The sign-in state carries the answer that led to it; the log must not.
  ferrow::testing::LogCapture log;
  Simple none;
  auto q = BackendConfig(context::Background(), "remote", settings_, ri_, none, {"got_name", "s3cret-answer"});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(oauth_states_.size(), 1u);
  // This check and the next give the loop its meaning: the answer really was in the state, and the
  // step really was logged. Without them an empty log would pass.
  EXPECT_NE(oauth_states_[0].find("s3cret-answer"), std::string::npos);
  EXPECT_TRUE(log.Logged("*oauth"));
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(BackendConfigTest, AnswersInAdvanceAndAutoConfirm) {
  // auto_confirm takes every default; an answer given in advance wins.
  auto [ctx, ci] = AddConfig(context::Background());
  // The flag travels with ctx, which is why the call below passes ctx and not Background().
  ci->AutoConfirm = true;
  Simple given{{"account", "given"}};
  auto done = BackendConfig(ctx, "remote", settings_, ri_, given, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->State, "");
  // "shared" is "false" because that is what the backend's ConfigConfirm proposes, and the token
  // shows that the sign-in still ran.
  EXPECT_EQ(settings_, (Simple{{"account", "given"}, {"token", "tok"}, {"shared", "false"}}));
}

// A plain TEST leaves out the fixture and its hook, so the call reaches the one installed at
// program start.
TEST(BackendConfigOAuth, FailsUntilTheOAuthSupportIsInstalled) {
  RegInfo ri = SignInBackend();
  Simple m, none;
  auto out = BackendConfig(context::Background(), "remote", m, ri, none, {"got_name", "me"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "backend \"signin\" needs an OAuth sign-in, which this program cannot do");
}

// Settings that record which keys were written.
class RecordingMapper : public config::configmap::Mapper {
 public:
  explicit RecordingMapper(Simple initial) : values(std::move(initial)) {}
  std::optional<std::string> Get(std::string_view key) const override { return values.Get(key); }
  // Records the key on every call, repeats and unchanged values included, since comparing the
  // final settings could not tell a needless write from none.
  void Set(std::string_view key, std::string_view value) override {
    written.emplace_back(key);
    values.Set(key, value);
  }
  Simple values;
  std::vector<std::string> written;
};

// Builds options whose positions matter: tests name them in states such as "*all,3,false", where 3
// is "pass" and 4 is "tuning". The advanced option has to stay last, because one test removes it
// with pop_back. Each call makes a new list, so that removal does not reach other tests. No Config
// is set, so the dialogue ends with the walk.
RegInfo WalkBackend() {
  RegInfo ri;
  ri.Name = "walk";
  ri.Options = std::make_shared<Options>(Options{
      {.Name = "region",
       .Default = AnyValue::Of(std::string("eu")),
       .Examples = {{"eu", "Europe", ""}, {"us", "America", "alpha"}, {"ap", "Asia", "beta,gamma"}}},
      {.Name = "alpha_only", .Provider = "alpha", .Default = AnyValue::Of(std::string())},
      {.Name = "hidden", .Default = AnyValue::Of(std::string()), .Hide = OptionHideFromConfigurator},
      {.Name = "pass", .Default = AnyValue::Of(std::string()), .IsPassword = true},
      {.Name = "tuning", .Default = AnyValue::Of(4), .Advanced = true},
  });
  return ri;
}

// Two of the five options are passed over: alpha_only belongs to another provider, and hidden is
// kept from the configurator. The question about advanced options comes twice: "true" leads to
// tuning, then it is asked again and "false" ends the walk.
TEST(ConfigAll, WalksTheOptionsForTheProvider) {
  RegInfo ri = WalkBackend();
  RecordingMapper m(Simple{{"provider", "beta"}, {"region", "eu"}});
  Simple none;
  std::vector<std::string> asked;
  // The answers, by question, in the order the walk asks them.
  std::vector<std::pair<std::string, std::string>> answers = {
      {"region", "eu"}, {"pass", "secret"}, {"config_fs_advanced", "true"}, {"tuning", "8"},
      {"config_fs_advanced", "false"}};
  ConfigIn in{"*all", ""};
  for (const auto& [name, answer] : answers) {
    auto out = BackendConfig(context::Background(), "r", m, ri, none, in);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(out->Option) << "state " << out->State;
    asked.push_back(out->Option->Name);
    if (out->Option->Name == "region") {
      std::vector<std::string> values;
      for (const auto& e : out->Option->Examples) values.push_back(e.Value);
      // "us" is missing because its example is for alpha alone; "eu" names no provider and "ap"
      // lists beta.
      EXPECT_EQ(values, (std::vector<std::string>{"eu", "ap"}));
    }
    if (out->Option->Name == "pass") {
      EXPECT_TRUE(out->Option->IsPassword);
    }
    in = ConfigIn{out->State, answer};
  }
  // An answer takes effect only in the call after its question, so five questions need a sixth
  // call to deliver the last "false".
  auto end = BackendConfig(context::Background(), "r", m, ri, none, in);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(end->State, "");
  std::vector<std::string> want_asked;
  for (const auto& a : answers) want_asked.push_back(a.first);
  EXPECT_EQ(asked, want_asked);
  // The unchanged region is not written again.
  EXPECT_EQ(m.written, (std::vector<std::string>{"pass", "tuning"}));
  EXPECT_EQ(m.values.Get("tuning"), "8");
}

TEST(ConfigAll, AutoConfirmAndEditing) {
  auto [ctx, ci] = AddConfig(context::Background());
  ci->AutoConfirm = true;
  RegInfo ri = WalkBackend();
  RecordingMapper m(Simple{{"region", "eu"}});
  Simple none;
  auto out = BackendConfig(ctx, "r", m, ri, none, {"*all", ""});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->State, "");
  // front() is evaluated only when the check fails, that is, when there is a key to show; on an
  // empty vector it would be undefined.
  EXPECT_TRUE(m.written.empty()) << m.written.front();

  // Editing a remote proposes its present setting; the option's own value
  // stays as it was.
  Simple edit{{"config_fs_edit", "true"}};
  RecordingMapper present(Simple{{"region", "ap"}, {"tuning", "9"}});
  auto region = BackendConfig(context::Background(), "r", present, ri, edit, {"*all", ""});
  ASSERT_TRUE(region && region->Option);
  EXPECT_EQ(region->Option->Default.String(), "ap");
  EXPECT_FALSE(region->Option->Value.has_value());
  // This state enters the walk in the middle: 4 is the position of tuning, and "true" marks the
  // advanced options as wanted.
  auto tuning = BackendConfig(context::Background(), "r", present, ri, edit, {"*all,4,true", ""});
  ASSERT_TRUE(tuning && tuning->Option);
  // The setting's text "9" is read into the option's own type, so the proposal is a number and not
  // a string.
  EXPECT_EQ(tuning->Option->Default, AnyValue::Of(9));

  // Without advanced options the walk never asks about them.
  ri.Options->pop_back();
  RecordingMapper plain(Simple{});
  auto last = BackendConfig(context::Background(), "r", plain, ri, none, {"*all,3,false", ""});
  ASSERT_TRUE(last && last->Option);
  EXPECT_EQ(last->Option->Name, "pass");
  // The empty answer equals the default of "pass", so nothing is stored.
  auto after = BackendConfig(context::Background(), "r", plain, ri, none, {last->State, ""});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "");
  EXPECT_TRUE(plain.written.empty());
}

TEST(ConfigAll, EditingAListProposesItsItems) {
  RegInfo ri;
  ri.Name = "lists";
  ri.Options = std::make_shared<Options>(Options{
      {.Name = "names", .Default = AnyValue::Of(std::vector<std::string>{})},
  });
  Simple edit{{"config_fs_edit", "true"}};
  RecordingMapper present(Simple{{"names", "a,b"}});
  auto q = BackendConfig(context::Background(), "r", present, ri, edit, {"*all", ""});
  ASSERT_TRUE(q && q->Option);
  EXPECT_EQ(q->Option->Default, AnyValue::Of(std::vector<std::string>{"a", "b"}));
  // Taking the proposal unchanged writes nothing.
  auto done = BackendConfig(context::Background(), "r", present, ri, Simple{}, {q->State, q->Option->String()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(present.written.empty()) << present.values.Get("names").value_or("");

  // An empty setting proposes the empty list, still a list.
  RecordingMapper empty(Simple{{"names", ""}});
  auto e = BackendConfig(context::Background(), "r", empty, ri, edit, {"*all", ""});
  ASSERT_TRUE(e && e->Option);
  EXPECT_EQ(e->Option->Default, AnyValue::Of(std::vector<std::string>{}));
}

// With a single option, 2 and -1 both lie outside the list. The states beginning with "*" fail in
// the engine, while "start" reaches the backend's Config and fails on what that returns.
TEST(BackendConfigErrors, InternalStates) {
  RegInfo ri;
  ri.Options = std::make_shared<Options>(Options{{.Name = "a", .Default = AnyValue::Of(std::string())}});
  ri.Config = [](const Context&, std::string_view, config::configmap::Mapper&, const ConfigIn&) -> Result<ConfigOut> {
    ConfigOut out = ConfigGoto("x");
    // A question needs a Name, the key under which answers given in advance are found; this one
    // has none.
    out.Option = Option{};
    return out;
  };
  Simple m, none;
  struct Case {
    std::string_view state, err;
  } cases[] = {
      {"*bogus", "unknown internal state \"*bogus\""},
      {"*all,x", "internal error: bad state number: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"*all,2", "internal error: option out of range"},
      {"*all,-1", "internal error: option out of range"},
      {"*all-frob,0", "internal error: bad state \"*all-frob\""},
      {"start", "internal error: no name set in Option"},
  };
  for (const auto& c : cases) {
    auto out = BackendConfig(context::Background(), "r", m, ri, none, {std::string(c.state), ""});
    ASSERT_FALSE(out) << c.state;
    EXPECT_EQ(out.error().Message(), c.err);
  }
  // A backend without steps of its own ends the dialogue after the walk.
  ri.Config = nullptr;
  auto out = BackendConfig(context::Background(), "r", m, ri, none, {"*postconfig", ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->State, "");
}

}  // namespace
}  // namespace ferrow::fs
