/*
 * Plays scripted replies into the console dialogues and compares the returned values and the
 * printed text, in places character by character. Answer installs a script and clears the recorded
 * output, so a test can run several dialogues one after another. Password prompts are recorded in
 * a buffer of their own. The backend tests pair the dialogue loop with a mapper that falls back to
 * the options' defaults, which shows the settings that were written apart from those left alone.
 */
#include "fs/config/ui.h"

#include <gtest/gtest.h>

#include "fs/backend_config.h"
#include "fs/choices.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/password.h"
#include "fs/parseduration.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::config {
namespace {

// Answers the dialogues from a script and records what they print.
class DialogueTest : public ::testing::Test {
 protected:
  // The prompt input borrows the reader, so input_ keeps it alive until the next script replaces
  // it. Each reply in the script needs its line end, except the last.
  void Answer(std::string input) {
    input_ = std::make_unique<io::StringReader>(std::move(input));
    SetPromptInput({input_.get(), -1});
    output_.Reset();
  }
  void SetUp() override {
    // Starts with an empty script, so a test that forgets its own meets the end of input instead
    // of waiting at the console.
    Answer("");
    SetPromptOutput(&output_);
    SetPasswordPromptOutput(&password_output_);
  }
  // The prompt settings point at members of the fixture and must be withdrawn before those are
  // destroyed.
  void TearDown() override {
    SetPromptInput({});
    SetPromptOutput(nullptr);
    SetPasswordPromptOutput(nullptr);
  }
  std::string Output() { return output_.String(); }
  bool Printed(std::string_view text) { return Output().find(text) != std::string::npos; }

  std::unique_ptr<io::StringReader> input_;
  io::Buffer output_;
  io::Buffer password_output_;
};

const std::string kYesNo[] = {"yYes", "nNo"};

// Reduces results of different types to a plain Error, so that the end-of-input questions fit into
// one list.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

TEST_F(DialogueTest, CommandDefault) {
  Answer("\n");
  EXPECT_EQ(CommandDefault(kYesNo, 0), 'y');
  EXPECT_EQ(Output(), "y) Yes (default)\nn) No\ny/n> ");

  // A script with a message begins with a reply that has to be refused with that text, followed by
  // one that is accepted. The upper-case replies must come back as the lower-case letters of the
  // list.
  struct Case {
    std::string input;
    int default_index;
    char want;
    std::string_view message;
  } cases[] = {
      {"Y\n", 0, 'y', ""},
      {"x\nn\n", 0, 'n', "This value must be one of the following characters: y, n.\n"},
      {"yes\ny\n", 0, 'y', "This value must be a single character, one of the following: y, n.\n"},
      {"\nN\n", -1, 'n', "This value is required and it has no default.\n"},
  };
  for (const auto& c : cases) {
    Answer(c.input);
    EXPECT_EQ(CommandDefault(kYesNo, c.default_index), c.want) << c.input;
    if (!c.message.empty()) {
      EXPECT_TRUE(Printed(c.message)) << Output();
    }
  }
}

TEST_F(DialogueTest, ChooseShowsNumberedChoices) {
  const std::string values[] = {"eu", "ap", "us"};
  // Two help lines, one and none give the three layouts: the number on the second of three lines,
  // on the first of two, and the one-line form.
  const std::string helps[] = {"Europe\nWest", "Asia", ""};
  Answer("2\n");
  EXPECT_EQ(Choose("region", "value", values, helps, "eu", true, true), "ap");
  EXPECT_EQ(Output(),
            "Choose a number from below, or type in an existing value.\n"
            "Press Enter for the default (eu).\n"
            "\x1b[91m"
            "   / Europe\n"
            " 1 | West\n"
            "   \\ (eu)\n"
            "\x1b[0m\x1b[92m"
            " 2 / Asia\n"
            "   \\ (ap)\n"
            "\x1b[0m\x1b[91m"
            " 3 > us\n"
            "\x1b[0m"
            "region> ");

  // There are three choices, so in "4\n0\n3\n" both 4 and 0 fall outside 1 to 3 and the final 3
  // picks "us". The last two cases send the same Enter and differ in required alone, which decides
  // between "" and the default.
  struct Case {
    std::string input;
    bool required, exclusive;
    std::string want;
    std::string_view message;
  } cases[] = {
      {"us\n", true, true, "us", ""},
      {"mars\n1\n", true, true, "eu", "This value must match an existing value.\n"},
      {"4\n0\n3\n", true, true, "us", "No choices with this number.\n"},
      {"4\nmars\n", false, false, "mars", "No choices with this number.\n"},  // never a value of one's own
      {"\n", false, false, "", ""},                                           // keeps the default
      {"\n", true, false, "eu", ""},
  };
  for (const auto& c : cases) {
    Answer(c.input);
    auto got = Choose("region", "value", values, helps, "eu", c.required, c.exclusive);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    if (!c.message.empty()) {
      EXPECT_TRUE(Printed(c.message)) << c.input << Output();
    }
  }
  // Without helps each choice takes the one-line form. The question is required and has no
  // default, so two empty replies are refused before "us" is accepted.
  Answer("\n\nus\n");
  EXPECT_EQ(Choose("region", "value", values, {}, "", true, false), "us");
  EXPECT_TRUE(Printed("This value is required and it has no default.\n"));
  EXPECT_TRUE(Printed("\x1b[92m 2 > ap\n\x1b[0m"));
}

TEST_F(DialogueTest, EnterAndChooseNumber) {
  Answer("\n");
  EXPECT_EQ(Enter("name", "value", "bob", true), "bob");
  EXPECT_EQ(Output(), "Enter a value. Press Enter for the default (bob).\nname> ");
  // The same reply and default as before, but optional, so Enter gives "" and not "bob".
  Answer("\n");
  EXPECT_EQ(Enter("name", "value", "bob", false), "");
  Answer("\nalice\n");
  EXPECT_EQ(Enter("name", "value", "", true), "alice");
  EXPECT_EQ(Output(), "Enter a value.\nname> This value is required and it has no default.\nname> ");

  // "abc" is no number, 2000 is above 1024 and 63 is below 64, so three complaints are printed
  // before 100 is taken.
  Answer("abc\n2000\n63\n100\n");
  EXPECT_EQ(ChooseNumber("Bits", 64, 1024), 100);
  EXPECT_EQ(Output(),
            "Bits> Bad number: strconv.ParseInt: parsing \"abc\": invalid syntax\n"
            "Bits> Out of range - 64 to 1024 inclusive\n"
            "Bits> Out of range - 64 to 1024 inclusive\n"
            "Bits> ");
}

TEST_F(DialogueTest, EndOfInputIsEnterAndFailsWhatCannotBeAnswered) {
  // An ended input answers as Enter: defaults are taken.
  Answer("");
  // The "?" fallbacks stand for an error, which none of these questions may give.
  EXPECT_EQ(CommandDefault(kYesNo, 1).value_or('?'), 'n');
  EXPECT_EQ(Enter("v", "value", "dflt", true).value_or("?"), "dflt");
  EXPECT_EQ(Enter("v", "value", "", false).value_or("?"), "");
  Answer("y");  // a last line without its line end still counts
  EXPECT_EQ(CommandDefault(kYesNo, -1).value_or('?'), 'y');

  // Shared by the lambda below that captures it by reference, so it has to outlive the loop.
  const std::string values[] = {"a", "b"};
  // Each question first gets an answer it refuses, or none, then the input
  // ends: asking again could never succeed.
  std::vector<std::pair<std::string, std::function<Error()>>> questions = {
      {"x\n", [] { return ErrorOf(CommandDefault(kYesNo, -1)); }},
      {"c\n", [&] { return ErrorOf(Choose("v", "value", values, {}, "", true, true)); }},
      {"", [] { return ErrorOf(Enter("v", "value", "", true)); }},
      {"\n", [] { return ErrorOf(Enter("v", "value", "", true)); }},
      {"1\n", [] { return ErrorOf(ChooseNumber("n", 5, 9)); }},
      {"", [] { return ErrorOf(ChoosePassword("", true)); }},
      {"y\npw\n", [] { return ErrorOf(ChoosePassword("", true)); }},
  };
  // The scripts stop at different depths. "1\n" is outside 5 to 9, and "y\npw\n" chooses to type a
  // password and gives it once, leaving the confirmation without a reply. Each has to end with the
  // same error.
  for (const auto& [input, ask] : questions) {
    Answer(input);
    Error err = ask();
    EXPECT_TRUE(Is(err, ErrPromptInputEnded)) << input << ": " << err.Message();
  }
}

TEST_F(DialogueTest, ChooseOptionParsesIntoTheDefaultsType) {
  Option count{.Name = "count", .Help = "How many.\n\nAt most ten.\n", .Default = AnyValue::Of(4)};
  // Parsing happens after the text was entered, so "many" brings the whole question back, its
  // first line included, and not just the "count> " prompt.
  Answer("many\n7\n");
  EXPECT_EQ(ChooseOption(count, "remote"), "7");
  EXPECT_EQ(Output(),
            "Option count.\nHow many.\nAt most ten.\n"
            "Enter a signed integer. Press Enter for the default (4).\n"
            "count> Failed to parse \"many\": parsing \"many\" as int failed: expected integer\n"
            "Enter a signed integer. Press Enter for the default (4).\n"
            "count> ");

  // Enter gives "" for these optional questions whatever the default is, so each case is about the
  // wording. A type without a phrase of its own, such as LogLevel, is named as it is.
  struct Case {
    AnyValue def;
    std::string_view kind;
  } kinds[] = {
      {AnyValue(), "Enter a value."},
      {AnyValue::Of(std::string()), "Enter a value."},
      {AnyValue::Of(std::string("x")), "Enter a value of type string."},
      {AnyValue::Of(true), "Enter a boolean value (true or false)."},
      {AnyValue::Of(int64_t{-1}), "Enter a signed integer."},
      {AnyValue::Of(uint32_t{1}), "Enter a unsigned integer."},
      {AnyValue::Of(fs::Duration(time::Minute)), "Enter a duration s,m,h,d,w,M,y."},
      {AnyValue::Of(SizeSuffix(1024)), "Enter a size with suffix K,M,G,T."},
      {AnyValue::Of(LogLevelNotice), "Enter a value of type LogLevel."},
  };
  for (const auto& c : kinds) {
    Answer("\n");
    EXPECT_EQ(ChooseOption(Option{.Name = "o", .Default = c.def}, "remote"), "");
    EXPECT_TRUE(Printed(c.kind)) << Output();
  }

  // Examples make it a choice; the answer comes back in the option's form.
  Option size{.Name = "chunk", .Default = AnyValue::Of(SizeSuffix(8 * 1024 * 1024)), .Examples = {{"16M", "", ""}}};
  // The reply is the position of the example, not a size: it picks "16M", which is parsed and
  // written back as "16Mi".
  Answer("1\n");
  EXPECT_EQ(ChooseOption(size, "remote"), "16Mi");
}

TEST_F(DialogueTest, Passwords) {
  // Optional without a current value: Enter leaves it blank.
  Answer("\n");
  EXPECT_EQ(ChoosePassword("", false), "");
  EXPECT_TRUE(Printed("Choose an alternative below. Press Enter for the default (n).\n"));
  EXPECT_TRUE(Printed("n) No, leave this optional password blank (default)\n"));

  // With a current value Enter keeps it.
  Answer("\n");
  // Being required makes no difference once there is a password to keep, so Enter is accepted
  // here.
  EXPECT_EQ(ChoosePassword("obscured", true), "obscured");

  // Required: Enter is refused; typed passwords must agree.
  Answer("\ny\nsecret\nsecrat\nsecret\nsecret\n");
  // Enter is refused, "y" chooses typing, "secret" and "secrat" disagree, and the second pair
  // matches.
  auto typed = ChoosePassword("", true);
  ASSERT_TRUE(typed) << typed.error().Message();
  // The result is obscured, so it has to be revealed before it can be compared.
  EXPECT_EQ(obscure::Reveal(*typed), "secret");
  EXPECT_TRUE(Printed("Choose an alternative below.\ny) Yes, type in my own password\ng) Generate random password\n"));
  EXPECT_TRUE(Printed("This value is required and it has no default.\n"));
  EXPECT_TRUE(Printed("Passwords do not match!\n"));
  EXPECT_NE(password_output_.String().find("Confirm the password:\npassword:"), std::string::npos);

  // Generated: refuse the first, take the second.
  Answer("g\n64\nn\n128\n\n");
  // After "g", 64 bits and "n" discard the first password; 128 bits and Enter, which stands for
  // yes, accept the second.
  auto generated = ChoosePassword("", true);
  ASSERT_TRUE(generated) << generated.error().Message();
  auto plain = obscure::Reveal(*generated);
  ASSERT_TRUE(plain);
  // The length tells the second password from the first and fits six bits a character: 21
  // characters would hold 126 bits, 22 hold 132, enough for 128.
  EXPECT_EQ(plain->size(), 22u);
  EXPECT_TRUE(Printed("Your password is: " + *plain + "\n"));
  EXPECT_TRUE(Printed("Use this password? Please note that an obscured version of this \npassword"));
}

// Settings over the options' defaults, recording what is written.
class DefaultsMapper : public configmap::Mapper {
 public:
  explicit DefaultsMapper(std::shared_ptr<const Options> options) : options_(std::move(options)) {}
  // Written values win over the defaults. A dialogue thus finds the default as the current
  // setting, while nothing has been written yet.
  std::optional<std::string> Get(std::string_view key) const override {
    if (auto v = values.Get(key)) return v;
    if (const Option* o = options_->Get(key)) return o->String();
    return std::nullopt;
  }
  void Set(std::string_view key, std::string_view value) override { values.Set(key, value); }
  // Holds just what Set received, never a default, and is public so that tests can compare it
  // whole.
  configmap::Simple values;

 private:
  std::shared_ptr<const Options> options_;
};

// The options lead to three kinds of question: an exclusive choice, a typed number and a password.
// The Config function adds a confirmation.
RegInfo Backend() {
  RegInfo ri;
  ri.Name = "fake";
  ri.Options = std::make_shared<Options>(Options{
      {.Name = "region",
       .Help = "Where the data lives.",
       .Default = AnyValue::Of(std::string("eu")),
       .Examples = {{"eu", "Europe", ""}, {"ap", "Asia", ""}},
       .Exclusive = true},
      {.Name = "count", .Default = AnyValue::Of(4)},
      {.Name = "key", .Default = AnyValue::Of(std::string()), .IsPassword = true},
  });
  ri.Config = [](const Context&, std::string_view, configmap::Mapper& m, const ConfigIn& in) -> Result<ConfigOut> {
    // The empty state is the start of the backend's own steps. The reply arrives in the state
    // "confirmed" and is stored as "go", "true" for yes.
    if (in.State.empty()) return ConfigConfirm("confirmed", true, "go", "Go on?");
    m.Set("go", in.Result);
    return ConfigOut{};
  };
  return ri;
}

TEST_F(DialogueTest, BackendConfigAsksEveryQuestion) {
  RegInfo ri = Backend();
  DefaultsMapper m(ri.Options);
  configmap::Simple none;
  // region by number, count left at its default, no key, Enter for yes.
  Answer("2\n\n\n\n");
  // Starting at "*all" goes through the options first and then through the backend's own steps, so
  // four replies are used up.
  Error err = backendConfig(context::Background(), "remote", m, ri, none, "*all");
  ASSERT_FALSE(err) << err.Message();
  // count and key are missing because Enter left them alone; a setting that keeps its default is
  // not written.
  EXPECT_EQ(m.values, (configmap::Simple{{"region", "ap"}, {"go", "true"}}));
  EXPECT_TRUE(Printed("count> \nOption key.\n")) << Output();
  EXPECT_TRUE(Printed("Go on?\ny) Yes (default)\nn) No\ny/n> ")) << Output();

  // The input ends in the middle: the questions after it take their
  // defaults, as Enter would.
  DefaultsMapper partial(ri.Options);
  // Picks "eu", which is region's default already, so region isn't written even though it was
  // answered. The ended input then leaves count and key alone and confirms with the default, yes.
  Answer("1\n");
  err = backendConfig(context::Background(), "remote", partial, ri, none, "*all");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(partial.values, (configmap::Simple{{"go", "true"}})) << partial.values.String();

  // A step's error ends the dialogue with it.
  Answer("");
  err = backendConfig(context::Background(), "remote", m, ri, none, "*nowhere");
  EXPECT_EQ(err.Message(), "unknown internal state \"*nowhere\"");
}

TEST_F(DialogueTest, BackendConfigTakesAListWhole) {
  // No Config function is set, so the dialogue consists of the options alone.
  RegInfo ri;
  ri.Name = "lists";
  ri.Options = std::make_shared<Options>(Options{
      {.Name = "names", .Default = AnyValue::Of(std::vector<std::string>{"x"})},
  });
  configmap::Simple none;
  struct Case {
    std::string input, want;
  } cases[] = {
      {"a,b\n", "a,b"},
      {"solo\n", "solo"},
      {"\"c,d\",e\n", "\"c,d\",e"},
  };
  // The reply is one line for the whole list, and the stored text must match what was typed. In
  // the last case the quotes keep "c,d" together as one item, so losing them would turn two items
  // into three.
  for (const auto& c : cases) {
    DefaultsMapper m(ri.Options);
    Answer(c.input);
    Error err = backendConfig(context::Background(), "remote", m, ri, none, "*all");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m.values.Get("names"), c.want) << c.input;
  }
}

TEST_F(DialogueTest, DeleteRemote) {
  // Fresh storage makes the two sections below the complete list, so the comparison also shows
  // that the other remote survives.
  SetData(NewDefaultStorage());
  FileSetValue("gone", "type", "local");
  FileSetValue("kept", "type", "local");
  DeleteRemote("gone");
  EXPECT_EQ(FileSections(), (std::vector<std::string>{"kept"}));
  // Drops the storage again, so that "kept" isn't visible to later tests.
  SetData(NewDefaultStorage());
}

}  // namespace
}  // namespace ferrow::fs::config
