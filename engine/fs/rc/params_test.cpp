/*
 * Pins down how Params values are read and converted, how Reshape fills records from them, how
 * JSON is parsed and written, and how ErrorReply and Registry behave. The larger tests are tables
 * of cases run through one loop, with exact message texts, because clients see those messages.
 * Each test builds its own inputs, records and registry, so nothing here depends on process-wide
 * options or on the order in which the tests run. Accessor turns differently typed getters into
 * one signature, and StringWriter catches written JSON so that it can be compared byte for byte.
 */
#include "fs/rc/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fs/fs.h"
#include "fs/rc/rc.h"
#include "fs/rc/registry.h"
#include "fs/sizesuffix.h"

namespace ferrow::fs::rc {
namespace {

// Any accessor's result as text, so one table covers them all.
using Accessor = std::function<Result<std::string>(const Params&)>;

// Wraps a typed getter so that its value becomes text through "%v". An error is handed on as it is
// rather than rebuilt, which lets the tests below check its identity as well as its message.
template <class F>
Accessor Text(F get) {
  // The getter is captured by copy, so the returned Accessor stays usable after Text has returned.
  return [get](const Params& p) -> Result<std::string> {
    auto r = get(p);
    if (!r) return Unexpected(r.error());
    return strfmt::Sprintf("%v", *r);
  };
}

const Accessor kString = Text([](const Params& p) { return p.GetString("k"); });
const Accessor kInt = Text([](const Params& p) { return p.GetInt64("k"); });
const Accessor kFloat = Text([](const Params& p) { return p.GetFloat64("k"); });
const Accessor kBool = Text([](const Params& p) { return p.GetBool("k"); });
const Accessor kDuration = Text([](const Params& p) { return p.GetDuration("k"); });

// Runs each accessor over matching, convertible and unusable values of the key "k". Text goes
// through a parser while a float is cut toward zero, so 12.9 reads as 12 and -12.9 as -12, yet the
// text "12.9" is refused.
TEST(Params, AccessorsConvertOrFailTyped) {
  struct Case {
    const char* name;
    Accessor get;
    Value value;
    std::string want;  // the value's text, or the error's
    bool ok;
  };
  // The int64 range is tested at both ends: -2^63 is a valid int64 and a float holds it exactly,
  // while 2^63 is one more than the largest int64 and must be reported as an overflow. NaN fails
  // the same way. An accessor that cast without a range check would hit undefined behaviour on
  // these two.
  const Case cases[] = {
      {"string", kString, "x", "x", true},
      {"string of a number", kString, 5.0, R"(expecting string value for key "k" (was float64))", false},
      {"int of a text", kInt, "12", "12", true},
      {"int of a signed text", kInt, "-7", "-7", true},
      {"int of a float", kInt, 12.9, "12", true},
      {"int of a negative float", kInt, -12.9, "-12", true},
      {"int of an integer", kInt, int64_t{1} << 40, "1099511627776", true},
      {"int of -2^63", kInt, -9223372036854775808.0, "-9223372036854775808", true},
      {"int of 2^63", kInt, 9223372036854775808.0, R"(key "k" (9.223372036854776e+18) overflows int64 )", false},
      {"int of NaN", kInt, std::nan(""), R"(key "k" (NaN) overflows int64 )", false},
      {"int of a fraction text", kInt, "12.9",
       R"(couldn't parse key "k" (12.9) as int64: strconv.ParseInt: parsing "12.9": invalid syntax)", false},
      {"int of a flag", kInt, true, R"(expecting int64 value for key "k" (was bool))", false},
      {"float of an integer", kFloat, 3, "3", true},
      {"float of a text", kFloat, "1.5", "1.5", true},
      {"float of a bad text", kFloat, "x",
       R"(couldn't parse key "k" (x) as float64: strconv.ParseFloat: parsing "x": invalid syntax)", false},
      {"float of a list", kFloat, List{}, R"(expecting float64 value for key "k" (was []interface {}))", false},
      {"bool of zero", kBool, 0.0, "false", true},
      {"bool of an integer", kBool, 2, "true", true},
      {"bool of a text", kBool, "True", "true", true},
      {"bool of yes", kBool, "yes",
       R"(couldn't parse key "k" (yes) as bool: strconv.ParseBool: parsing "yes": invalid syntax)", false},
      {"bool of null", kBool, nullptr, R"(expecting bool value for key "k" (was <nil>))", false},
      {"duration", kDuration, "1h30m", "1h30m0s", true},
      {"duration with a day", kDuration, "2d", "48h0m0s", true},
      {"duration of a number", kDuration, 5.0, R"(expecting string value for key "k" (was float64))", false},
  };
  for (const Case& c : cases) {
    Params p{{"k", c.value}};
    // The text of the whole input is taken before the read and compared afterwards, to show that a
    // conversion does not alter the stored value.
    const std::string before = strfmt::Sprintf("%v", p);
    auto got = c.get(p);
    EXPECT_EQ(strfmt::Sprintf("%v", p), before) << c.name;
    if (c.ok) {
      // ASSERT leaves the test here on failure, so *got below is not read from a result that holds
      // an error.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
      // A value that is present but unusable has to count as invalid and not as missing, since
      // callers use that difference to fall back to a default.
      EXPECT_TRUE(IsErrParamInvalid(got.error())) << c.name;
      EXPECT_TRUE(NotErrParamNotFound(got.error())) << c.name;
    }
  }
  // Kept out of the table because only the start of this message is fixed; the rest comes from the
  // duration parser.
  auto bad = Params{{"k", "soon"}}.GetDuration("k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse duration: ")) << bad.error().Message();
  EXPECT_TRUE(IsErrParamInvalid(bad.error()));

  // The input holds a different key, so the lookup itself has to fail. All five accessors must
  // then give the same message and the same error type, whatever type they were asked for.
  for (const Accessor& get : {kString, kInt, kFloat, kBool, kDuration}) {
    auto missing = get(Params{{"other", 1}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), R"(Didn't find key "k" in input)");
    EXPECT_TRUE(IsErrParamNotFound(missing.error()));
    EXPECT_FALSE(NotErrParamNotFound(missing.error()));
  }
  // With no error at all the answer is false too, so NotErrParamNotFound means "failed for some
  // other reason" and is not the plain opposite of IsErrParamNotFound.
  EXPECT_FALSE(NotErrParamNotFound(Error()));
  // The tests look at the error itself, not along its chain.
  Error wrapped = errors::New("call: %w", NewErrParamNotFound("k"));
  EXPECT_FALSE(IsErrParamNotFound(wrapped));
  EXPECT_TRUE(NotErrParamNotFound(wrapped));
}

// The two getters look under the fixed keys "_request" and "_response". A value of the wrong kind
// is refused with its type name, and for a value made by Value::Of that is the name passed along
// with the pointer, here "*int".
TEST(Params, HTTPExchangeValuesAreTyped) {
  auto missing = Params{}.GetHTTPResponseWriter();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(Didn't find key "_response" in input)");
  Params p{{"_request", "text"}, {"_response", Value::Of(std::make_shared<int>(1), "*int")}};
  EXPECT_EQ(p.GetHTTPRequest().error().Message(), R"(expecting http.request value for key "_request" (was string))");
  EXPECT_EQ(p.GetHTTPResponseWriter().error().Message(),
            R"(expecting http.ResponseWriter value for key "_response" (was *int))");
}

// GetStruct takes either an object or a text that holds JSON, and both must fill the same map.
// Every failure in the table has the key in front of its message and counts as an invalid
// parameter.
TEST(Params, GetStructReadsObjectsAndJSONTexts) {
  struct Case {
    const char* name;
    Value value;
    std::string error;  // empty: reads {"a": "1"}
  };
  // The messages show how far a value got. "a=1" stops at the JSON parser, "[1]" parses but does
  // not fit a map, and the in-process pointer fails earlier in Reshape, when it is to be turned
  // into JSON.
  const Case cases[] = {
      {"object", Params{{"a", "1"}}, ""},
      {"JSON text", R"({"a": "1"})", ""},
      {"text that is no JSON", "a=1", R"(key "k": invalid JSON)"},
      {"JSON text of the wrong shape", "[1]",
       R"(key "k": Reshape failed to Unmarshal: json: cannot unmarshal array into map[string]string)"},
      {"object of a number", Params{{"a", 1.0}},
       R"(key "k": Reshape failed to Unmarshal: json: cannot unmarshal number into string)"},
      {"value of the process", Value::Of(std::make_shared<int>(1), "*int"),
       R"(key "k": Reshape failed to Marshal: json: unsupported type: *int)"},
  };
  for (const Case& c : cases) {
    // A new map for each case, so an earlier success can't stand in for a result.
    std::map<std::string, std::string> got;
    Error err = Params{{"k", c.value}}.GetStruct("k", got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "1"}})) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
      EXPECT_TRUE(IsErrParamInvalid(err)) << c.name;
    }
  }
  // A missing key leaves the destination as it was and is no error for GetStructMissingOK, while
  // GetStruct reports it. An Error tests as true when it holds a failure, so EXPECT_FALSE here
  // means success.
  std::vector<std::string> kept{"x"};
  EXPECT_FALSE(Params{}.GetStructMissingOK("k", kept));
  EXPECT_EQ(kept, std::vector<std::string>{"x"});
  EXPECT_TRUE(IsErrParamNotFound(Params{}.GetStruct("k", kept)));
  const Params list{{"k", List{"a", "b"}}};
  // A list that is present replaces the old content instead of adding to it: {"x"} becomes {"a",
  // "b"}.
  EXPECT_FALSE(list.GetStructMissingOK("k", kept));
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
}

// The nested half of the record used below. Its Fields table ties each member to its names, and
// Reshape reaches it through the "In" entry of Record.
struct Inner {
  SizeSuffix Size{-1};
  std::string Name;
  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"size", &Inner::Size, "Size"}, Field{"name", &Inner::Name, "Name"}};
  }
};

// Covers the three kinds of field the test needs: a nested record, a duration with its own text
// form and a plain integer. The defaults of Wait and Count are not zero, so a field left alone can
// be told from one that was cleared.
struct Record {
  Inner In;
  fs::Duration Wait{time::Second};
  int Count = 1;
  static constexpr auto Fields() {
    using config::configstruct::Field;
    return std::tuple{Field{"in", &Record::In, "In"}, Field{"wait", &Record::Wait, "Wait"},
                      Field{"count", &Record::Count, "Count"}};
  }
};

// Reshape merges into the record it is given, and the steps here build on one another: the second
// call works on the result of the first.
TEST(Reshape, RecordsTakeTheFieldsNamedByTheirOwnJSONReading) {
  Record r;
  // Names in any case, unknown names ignored, a size as a number of bytes.
  Params in{{"in", Params{{"SIZE", 1024.0}}}, {"count", 5.0}, {"Unknown", "x"}};
  ASSERT_FALSE(Reshape(r, in));
  EXPECT_EQ(r.In.Size.String(), "1Ki");
  EXPECT_EQ(r.Count, 5);
  EXPECT_EQ(r.Wait, fs::Duration(time::Second)) << "a field not named stays";

  // The same fields given as text: "1M" is read in binary units and so prints as "1Mi", and "2m"
  // becomes two minutes.
  ASSERT_FALSE(Reshape(r, Params{{"Wait", "2m"}, {"In", Params{{"Name", "n"}, {"Size", "1M"}}}}));
  EXPECT_EQ(r.Wait, fs::Duration(2 * time::Minute));
  EXPECT_EQ(r.In.Size.String(), "1Mi");
  EXPECT_EQ(r.In.Name, "n");

  struct Case {
    Value value;
    std::string error;
  };
  // Reshape is stricter than GetInt64: 1.5 is refused for an integer field, where the accessor
  // would cut it to 1. The other two cases give a text where a nested record and where the whole
  // record is expected.
  for (const Case& c : {Case{Params{{"Count", 1.5}}, "Reshape failed to Unmarshal: field Count: json: cannot unmarshal number into int64"},
                        Case{Params{{"In", "x"}}, "Reshape failed to Unmarshal: json: cannot unmarshal string into record field In"},
                        Case{"x", "Reshape failed to Unmarshal: json: cannot unmarshal string into record"}}) {
    Record before = r;
    EXPECT_EQ(Reshape(r, c.value).Message(), c.error);
    EXPECT_EQ(r.Count, before.Count) << "a failed reshape changes nothing";
  }
}

// Collects what is written.
class StringWriter final : public io::Writer {
 public:
  // Takes all bytes and reports success, so any error WriteJSON returns in these tests comes from
  // the encoding. Several writes would add up in out.
  io::IOResult Write(io::ConstBytes p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

// The keys are given out of order to show that nested and outer objects are both sorted. Empty
// objects and lists stay on one line, and 1e21 is written with an exponent, while 1 and 2 carry no
// decimal point.
TEST(WriteJSON, TabIndentedSortedAndHTMLSafe) {
  StringWriter w;
  Params out{{"z", true},     {"a", "<b> & c"}, {"list", List{1, 1.5, "x"}}, {"empty", Params{}},
             {"none", List{}}, {"null", nullptr}, {"n", Params{{"y", 2}, {"x", 1e21}}}};
  ASSERT_FALSE(WriteJSON(w, out));
  EXPECT_EQ(w.out, "{\n"
                   "\t\"a\": \"\\u003cb\\u003e \\u0026 c\",\n"
                   "\t\"empty\": {},\n"
                   "\t\"list\": [\n"
                   "\t\t1,\n"
                   "\t\t1.5,\n"
                   "\t\t\"x\"\n"
                   "\t],\n"
                   "\t\"n\": {\n"
                   "\t\t\"x\": 1e+21,\n"
                   "\t\t\"y\": 2\n"
                   "\t},\n"
                   "\t\"none\": [],\n"
                   "\t\"null\": null,\n"
                   "\t\"z\": true\n"
                   "}\n");
  // A value without a JSON form fails the call as a whole. WriteJSON encodes everything before it
  // writes, so this writer receives nothing.
  StringWriter unused;
  EXPECT_EQ(WriteJSON(unused, Params{{"w", Value::Of(std::make_shared<int>(1), "*int")}}).Message(),
            "json: unsupported type: *int");
}

// A number in client JSON is stored as float64 even when it is written as 12, so reading it as a
// string names that type, while GetInt64 still gives 12.
TEST(ParseJSON, NumbersFromClientsAreFloats) {
  auto v = ParseJSON(R"({"n": 12, "l": [true, null], "o": {"s": "t"}})");
  ASSERT_TRUE(v);
  // The reference points into v, which has to outlive it.
  const Params& p = *v->AsParams();
  EXPECT_EQ(p.GetString("n").error().Message(), R"(expecting string value for key "n" (was float64))");
  EXPECT_EQ(*p.GetInt64("n"), 12);
  EXPECT_EQ(strfmt::Sprintf("%+v", p), "map[l:[true <nil>] n:12 o:map[s:t]]");
  // The text breaks off inside a string. The parser's message must not repeat the fragment,
  // because a request may carry a password.
  auto bad = ParseJSON(R"({"secret": "pw)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("pw"), std::string::npos) << "the input is never quoted";
}

// A client's JSON is read without recursion on the stack: nesting beyond the
// limit is an error, never a crash.
TEST(ParseJSON, DeepNestingIsRefused) {
  // Builds depth opening brackets and as many closing ones, which is valid JSON: nested(2) is
  // "[[]]". Only the depth can make it fail.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deepest = ParseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  // Each level adds exactly two brackets, so the encoded size also shows that no level was lost
  // and that the encoder copes with the deepest value the parser lets through.
  EXPECT_EQ(detail::EncodeJSON(*deepest)->size(), 2 * kMaxJSONDepth);
  // One level past the limit checks the exact boundary; 100,000 levels check input that could
  // exhaust the stack of a recursive parser.
  for (std::size_t depth : {kMaxJSONDepth + 1, std::size_t{100'000}}) {
    auto got = ParseJSON(nested(depth));
    ASSERT_FALSE(got) << depth;
    EXPECT_EQ(got.error().Message(), "invalid JSON: nested too deeply") << depth;
  }
  // The same with objects, which open a level through a key instead of a bare bracket.
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(ParseJSON(objects + "1" + std::string(100'000, '}')));
}

// The status argument, 500 here, is a fallback that known errors override. The not-found errors
// are recognised through wrapping, but parameter errors only when they are the error itself, so a
// wrapped invalid parameter keeps 500.
TEST(ErrorReply, StatusFromTheErrorsIdentity) {
  struct Case {
    const char* name;
    Error err;
    int want;
  };
  const Case cases[] = {
      {"wrapped object not found", errors::New("open: %w", ErrorObjectMissing), 404},
      {"directory not found", ErrorDirectoryMissing, 404},
      {"invalid parameter", NewErrParamInvalid(errors::New("bad")), 400},
      {"missing parameter", NewErrParamNotFound("fs"), 400},
      {"wrapped invalid parameter", errors::New("call: %w", NewErrParamInvalid(errors::New("bad"))), 500},
      {"anything else", errors::New("boom"), 500},
  };
  for (const Case& c : cases) {
    // The status is returned twice, as the number for the HTTP answer and inside the reply body,
    // and the two must agree.
    auto [reply, status] = ErrorReply("/core/x", Params{{"a", 1}}, c.err, 500);
    EXPECT_EQ(status, c.want) << c.name;
    EXPECT_EQ(*reply.GetInt64("status"), c.want) << c.name;
  }
  // The HTTP exchange in the input is left out of the echo, so that the
  // reply can always be written.
  auto [reply, status] = ErrorReply("core/x", Params{{"a", "<"}, {"_response", Value::Of(std::make_shared<int>(1), "*int")}},
                                    errors::New("boom"), 500);
  // Writing the reply is the real check: had "_response" stayed in the echoed input, WriteJSON
  // would fail.
  StringWriter w;
  ASSERT_FALSE(WriteJSON(w, reply));
  EXPECT_EQ(w.out, "{\n\t\"error\": \"boom\",\n\t\"input\": {\n\t\t\"a\": \"\\u003c\"\n\t},\n"
                   "\t\"path\": \"core/x\",\n\t\"status\": 500\n}\n");
}

// Add strips the slashes around a path and the white space around the help text, but Get compares
// the path as given, so "core/x" is found and "/core/x" is not.
TEST(Registry, PathsTrimmedAndListedInByteOrder) {
  Registry r;
  for (const char* path : {"/core/x/", "b", "a/b", "A"}) r.Add({.Path = path, .Title = path, .Help = "\n  help \n"});
  // Adding "b" again replaces the first entry, so five calls to Add leave four paths in the list.
  r.Add({.Path = "b", .Title = "second"});
  ASSERT_NE(r.Get("core/x"), nullptr);
  EXPECT_EQ(r.Get("core/x")->Help, "help");
  EXPECT_EQ(r.Get("/core/x"), nullptr);
  EXPECT_EQ(r.Get("b")->Title, "second") << "a later call replaces the earlier";
  // Byte order puts capital letters before small ones, hence "A" ahead of "a/b".
  std::vector<std::string> paths;
  for (const auto& c : r.List()) paths.push_back(c->Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "a/b", "b", "core/x"}));
  // The listing form of a call holds its descriptive fields but not its function, which has no
  // JSON form.
  EXPECT_EQ(strfmt::Sprintf("%v", Value(r.Get("A")->ToParams())),
            "map[AuthRequired:false Help:help NeedsRequest:false NeedsResponse:false Path:A Title:A]");
}

}  // namespace
}  // namespace ferrow::fs::rc
