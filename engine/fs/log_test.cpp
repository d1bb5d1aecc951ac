/*
 * Checks what the logging calls hand to the process-wide handler, and what reaches standard error
 * without a replacement. The LogTest fixture installs a handler that stores records, so message,
 * level and attributes can be looked at one by one, and afterwards restores the old handler and
 * the NOTICE level. The later tests work without it and read standard error or the exit code, so
 * those that change the level in this process must reset it themselves.
 */
#include "fs/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fs/sizesuffix.h"

namespace ferrow::fs {
namespace {

// Keeps the records handed over, with the threshold of a real handler.
class CaptureHandler : public LogHandler {
 public:
  // The threshold is read at each call, so a test can change the level halfway and see it take
  // effect at once.
  bool Enabled(int level) const override { return level >= LogLevelToSlog(ConfiguredLogLevel()); }
  void Handle(const LogRecord& r) override {
    // Guards additions only. Records() hands out the vector without the lock, so a test looks at
    // it when no other thread is logging.
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<LogRecord> records;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetLogHandler(capture_); }
  void TearDown() override {
    SetLogHandler(previous_);
    // The level is kept outside the handler, so restoring the handler does not reset it.
    detail::SetConfiguredLogLevel(LogLevelNotice);
  }
  std::vector<LogRecord>& Records() { return capture_->records; }

  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<LogHandler> previous_;
};

// Counts how often it is turned into text.
struct Counted {
  // A pointer, because String() is const and the logging call may work on a copy, while the count
  // must reach the test.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

struct Remote {
  std::string name;
  std::string String() const { return name; }
  // Appears as the objectType attribute when a Remote is the subject of a line.
  static constexpr std::string_view kTypeName = "*local.Fs";
};

TEST_F(LogTest, DefaultLevelPassesNoticeAndErrorOnly) {
  int calls = 0;
  Logf(nullptr, "notice %v", Counted{&calls});
  Errorf(nullptr, "error %v", Counted{&calls});
  Infof(nullptr, "info %v", Counted{&calls});
  Debugf(nullptr, "debug %v", Counted{&calls});
  ASSERT_EQ(Records().size(), 2u);
  // Two of the four calls are below NOTICE, and their arguments must never be formatted. Callers
  // can pass values that are costly to print.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Records()[0].message, "notice counted");
  EXPECT_EQ(Records()[0].level, 2);
  EXPECT_EQ(Records()[1].level, 8);
  EXPECT_TRUE(Records()[0].attrs.empty());
  // The source is the place of the call, here this test, and not the inside of the logging
  // functions.
  EXPECT_NE(std::string(Records()[0].source.file_name()).find("log_test.cpp"), std::string::npos);

  detail::SetConfiguredLogLevel(LogLevelDebug);
  Debugf(nullptr, "debug");
  EXPECT_EQ(Records().size(), 3u);
}

TEST_F(LogTest, ItemsBecomeAttributesAndSubjectComesLast) {
  Remote f{"drive:photos"};
  auto f_ptr = std::make_shared<Remote>(f);
  // A LogValue both fills its verb and becomes an attribute, while the plain "--dry-run" only
  // fills its verb. Two values plus object and objectType make the four attributes below.
  Logf(f_ptr, "Skipped %s as %s is set (size %v)", LogValue("skipped", "delete"), "--dry-run",
       LogValue("size", SizeSuffix(1536)));
  ASSERT_EQ(Records().size(), 1u);
  const LogRecord& r = Records()[0];
  // 1536 / 1024 is 1.5, printed as 1.500Ki in the text. The attribute keeps the number, so its
  // JSON is 1536.
  EXPECT_EQ(r.message, "Skipped delete as --dry-run is set (size 1.500Ki)");
  ASSERT_EQ(r.attrs.size(), 4u);
  EXPECT_EQ(r.attrs[0].key, "skipped");
  EXPECT_EQ(*r.attrs[0].value.Get<std::string>(), "delete");
  EXPECT_EQ(r.attrs[1].key, "size");
  ASSERT_NE(r.attrs[1].value.Get<SizeSuffix>(), nullptr);  // the value itself, not its text
  EXPECT_EQ(r.attrs[1].value.Get<SizeSuffix>()->Int64(), 1536);
  EXPECT_EQ(r.attrs[1].value.JSON(), "1536");
  EXPECT_EQ(r.attrs[2].key, "object");
  EXPECT_EQ(r.attrs[2].value.String(), "drive:photos");
  EXPECT_EQ(r.attrs[3].key, "objectType");
  EXPECT_EQ(r.attrs[3].value.String(), "*local.Fs");

  // A null reference names no subject.
  Logf(std::shared_ptr<Remote>(), "plain");
  EXPECT_TRUE(Records()[1].attrs.empty());
}

TEST_F(LogTest, HiddenItemPrintsNothing) {
  std::map<std::string, int64_t> stats{{"bytes", 10}, {"errors", 0}};
  // The hidden value uses up the second %v and prints as nothing, but the stats still travel with
  // the record.
  Logf(nullptr, "%v%v\n", "Transferred: 10 B", LogValueHide("stats", stats));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].message, "Transferred: 10 B\n");
  ASSERT_EQ(Records()[0].attrs.size(), 1u);
  EXPECT_EQ(Records()[0].attrs[0].value.JSON(), R"({"bytes":10,"errors":0})");
}

TEST_F(LogTest, MapKeysSortedAndJSONValuesNested) {
  std::unordered_map<std::string, int> unordered;
  // Put in unsorted, into a map with no order of its own, so sorted output can only come from the
  // JSON writer.
  for (const char* k : {"zeta", "alpha", "mid", "beta", "omega", "gamma"}) unordered[k] = 1;
  EXPECT_EQ(LogAttrValue::Of(unordered).JSON(),
            R"({"alpha":1,"beta":1,"gamma":1,"mid":1,"omega":1,"zeta":1})");

  nlohmann::json stats = {{"transferring", {{{"name", "a<b>.jpg"}, {"eta", nullptr}}}}, {"bytes", 10}, {"speed", 1.5}};
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", "x"}};
  Logf(nullptr, "%v%v", LogValueHide("stats", stats), LogValue("o", ordered));
  ASSERT_EQ(Records().size(), 1u);
  // Even a value that keeps insertion order, z before a, comes out sorted. The hidden stats add
  // nothing to the text.
  EXPECT_EQ(Records()[0].message, R"({"a":"x","z":1})");
  std::string log_form;
  Records()[0].attrs[0].value.AppendJSON(log_form, Style::kLog);
  EXPECT_EQ(log_form, R"({"bytes":10,"speed":1.5,"transferring":[{"eta":null,"name":"a<b>.jpg"}]})");
  EXPECT_EQ(Records()[0].attrs[0].value.JSON(),
            R"({"bytes":10,"speed":1.5,"transferring":[{"eta":null,"name":"a\u003cb\u003e.jpg"}]})");
}

TEST_F(LogTest, LevelOutsideTheTableMapsToError) {
  // 9 is not one of the known levels. It is logged as an error, level 8, and so still passes the
  // NOTICE threshold.
  LogPrintf(LogLevel(9), nullptr, "odd");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].level, 8);
  EXPECT_EQ(LogLevelToSlog(LogLevelOff), 24);
  EXPECT_EQ(LogLevelToSlog(LogLevelDebug), -4);
}

TEST_F(LogTest, PrettyPrint) {
  PrettyPrint(std::map<std::string, int>{}, "label", LogLevelNotice);
  PrettyPrint(std::map<std::string, std::vector<int>>{{"a", {1, 2}}}, "label", LogLevelNotice);
  PrettyPrint(std::map<std::string, int>{{"x", 1}}, "label", LogLevelInfo);  // below the level
  // The third call is at INFO, below the threshold, and leaves no record.
  ASSERT_EQ(Records().size(), 2u);
  // An empty map prints as map[] and not as {}. The label and its type follow as attributes.
  EXPECT_EQ(Records()[0].message, "\nmap[]\n");
  EXPECT_EQ(Records()[0].attrs[0].value.String(), "label");
  EXPECT_EQ(Records()[0].attrs[1].value.String(), "string");
  EXPECT_EQ(Records()[1].message, "\n{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}\n");
}

TEST(LogJSONTest, StringEscapes) {
  std::string out;
  AppendJSONString(out, "a\"b\\c\n<&>\x01\xff\u2028é");
  EXPECT_EQ(out, R"("a\"b\\c\n\u003c\u0026\u003e\u0001\ufffd\u2028é")");
}

TEST(LogPlainHandlerTest, OffWritesNothing) {
  detail::SetConfiguredLogLevel(LogLevelOff);
  ::testing::internal::CaptureStderr();
  Errorf(nullptr, "not shown");
  // OFF silences the gravest level too, not just errors.
  LogPrint(LogLevelEmergency, nullptr, "not shown either");
  std::string out = ::testing::internal::GetCapturedStderr();
  // Reset before the check, so the NOTICE line below can be printed.
  detail::SetConfiguredLogLevel(LogLevelNotice);
  EXPECT_EQ(out, "");

  ::testing::internal::CaptureStderr();
  Remote f{"enc:"};
  Logf(&f, "hello %d", 1);
  out = ::testing::internal::GetCapturedStderr();
  // The double colon is right: the first belongs to the name "enc:" and the second separates the
  // subject from the message.
  EXPECT_NE(out.find(" NOTICE: enc:: hello 1\n"), std::string::npos) << out;
}

TEST(LogDeathTest, FatalExitsWithOne) {
  // In this style the child starts the test program afresh instead of going on from a fork, which
  // is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf(nullptr, "broken %d", 7), ::testing::ExitedWithCode(1), "CRITICAL: broken 7");
  // With logging off, Fatal must still end the process with 1. The pattern ^$ demands that nothing
  // was written to standard error.
  EXPECT_EXIT(
      {
        detail::SetConfiguredLogLevel(LogLevelOff);
        Fatal(nullptr, "silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace ferrow::fs
