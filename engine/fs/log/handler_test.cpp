/*
 * Pins the exact bytes of both line forms, the order in which outputs take over from each other,
 * and the way from a log call to the installed handler. Most tests build records by hand with a
 * fixed time and call the handler directly; the last one goes through Logf, so that the attributes
 * and the source come from the real call.
 */
#include "fs/log/handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs/sizesuffix.h"

namespace ferrow::fs::log {
namespace {

// A subject with a type name of its own, as objects report them.
struct Thing {
  std::string String() const { return "dir/file.txt"; }
  static constexpr std::string_view kTypeName = "*local.Object";
};

// The half second in the time makes fractions visible, as ".500000" in text and ".5" in JSON. The
// source is taken inside this function, so each record carries this position and not the caller's.
LogRecord Record(int level, std::string msg, std::vector<LogAttr> attrs = {}) {
  LogRecord r;
  r.time = time::Time::Date(2025, 3, 7, 14, 7, 9, 500000000);
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  r.source = std::source_location::current();
  return r;
}

std::vector<LogAttr> ObjectAttrs() {
  return {{"object", LogAttrValue::Of(std::string("dir/file.txt"))},
          {"objectType", LogAttrValue::Of(std::string("*local.Object"))}};
}

TEST(TextLine, FormatBits) {
  io::Buffer sink;
  struct Case {
    uint64_t format;
    int level;
    bool object;
    std::string want;
  };
  const std::string src = Source(std::source_location::current());
  const std::string file = src.substr(0, src.find(':'));
  // Format 3 is date plus time (1 | 2), and 128 drops the level but keeps the subject. Format 8
  // shows that UTC alone prints no time. The message already ends in a line feed, and the wanted
  // text shows that no second one is added.
  const Case cases[] = {
      {3, 2, false, "2025/03/07 14:07:09 NOTICE: hello\n"},
      {3, 0, true, "2025/03/07 14:07:09 INFO  : dir/file.txt: hello\n"},
      {0, -4, false, "DEBUG : hello\n"},
      {0, 4, false, "WARNING: hello\n"},
      {0, 12, false, "CRITICAL: hello\n"},
      {128, 2, true, "dir/file.txt: hello\n"},
      {4, 2, false, "14:07:09.500000 NOTICE: hello\n"},
      {8, 2, false, "NOTICE: hello\n"},
      {1 | 128, 8, false, "2025/03/07 hello\n"},
  };
  for (const auto& c : cases) {
    OutputHandler h(sink, -4, LogFormat(c.format));
    EXPECT_EQ(h.TextLine(Record(c.level, "hello\n", c.object ? ObjectAttrs() : std::vector<LogAttr>{})), c.want)
        << c.format;
  }
  OutputHandler longfile(sink, -4, logFormatLongFile | logFormatNoLevel);
  OutputHandler shortfile(sink, -4, logFormatShortFile | logFormatNoLevel);
  LogRecord r = Record(2, "x");
  EXPECT_EQ(longfile.TextLine(r), shortfile.TextLine(r));
  // rfind with position 0 is a starts-with test. The line number is left out, so edits above don't
  // break it.
  EXPECT_EQ(longfile.TextLine(r).rfind("log/handler_test.cpp:", 0), 0u) << longfile.TextLine(r);
}

TEST(JSONLine, KeysInOrderAndExactEscapes) {
  io::Buffer sink;
  OutputHandler h(sink, -4, logFormatJSON);
  std::vector<LogAttr> attrs = {{"skipped", LogAttrValue::Of(std::string("delete"))},
                                {"size", LogAttrValue::Of(SizeSuffix(1536))}};
  for (auto& a : ObjectAttrs()) attrs.push_back(a);
  LogRecord r = Record(2, "Skipped delete as --dry-run is set (size 1.500Ki)\n", attrs);
  const std::string src = Source(r.source);
  // The time passes through Local(), so the wanted "Z" holds only where the local zone has no
  // offset from UTC. The size is the number 1536 here, though the message shows it as 1.500Ki
  // (1536 / 1024).
  EXPECT_EQ(h.JSONLine(r), "{\"time\":\"2025-03-07T14:07:09.5Z\",\"level\":\"notice\","
                           "\"msg\":\"Skipped delete as --dry-run is set (size 1.500Ki)\\n\","
                           "\"skipped\":\"delete\",\"size\":1536,\"object\":\"dir/file.txt\","
                           "\"objectType\":\"*local.Object\",\"source\":\"" + src + "\"}\n");

  // The lone 0xff byte is not valid UTF-8 and must come out as U+FFFD, the bytes ef bf bd, while
  // <, > and & stay unescaped.
  LogRecord plain = Record(8, "a \"q\"\tb\n<c> & \xff");
  plain.time = time::Time::Date(2025, 3, 7, 14, 7, 9);
  EXPECT_EQ(h.JSONLine(plain), "{\"time\":\"2025-03-07T14:07:09Z\",\"level\":\"error\","
                               "\"msg\":\"a \\\"q\\\"\\tb\\n<c> & \xef\xbf\xbd\",\"source\":\"" + Source(plain.source) + "\"}\n");

  nlohmann::json stats = {{"bytes", 10}, {"checks", 0}, {"lastError", "x<y"}};
  LogRecord with_map = Record(0, "s", {{"stats", LogAttrValue::Of(std::map<std::string, int>{{"b", 2}, {"a", 1}})}});
  std::string line = h.JSONLine(with_map);
  EXPECT_NE(line.find(",\"stats\":{\"a\":1,\"b\":2},"), std::string::npos) << line;
}

TEST(OutputHandler, MainOutputExtrasStackAndLevel) {
  io::Buffer sink;
  OutputHandler h(sink, 2, logFormatJSON);
  std::vector<std::string> text_extra, a, b;
  h.AddOutput(false, [&](int, std::string_view line) { text_extra.emplace_back(line); });
  h.Handle(Record(2, "one"));
  EXPECT_EQ(sink.String().rfind("{\"time\"", 0), 0u);
  ASSERT_EQ(text_extra.size(), 1u);
  EXPECT_EQ(text_extra[0], "NOTICE: one\n") << "the extra output gets the text form, shaped by the format bits";

  // The functions stack: "two" goes to b alone, the first reset uncovers a for "three", and after
  // the second reset "four" reaches the writer again. Clearing the sink first removes the line
  // left by "one".
  h.SetOutput([&](int, std::string_view line) { a.emplace_back(line); });
  h.SetOutput([&](int, std::string_view line) { b.emplace_back(line); });
  h.Handle(Record(2, "two"));
  h.ResetOutput();
  h.Handle(Record(2, "three"));
  h.ResetOutput();
  h.ResetOutput();  // nothing left to pop
  sink.Reset();
  h.Handle(Record(2, "four"));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_NE(sink.String().find("four"), std::string::npos);

  EXPECT_EQ(h.SetLevel(24), 2);
  EXPECT_FALSE(h.Enabled(20));
  EXPECT_TRUE(h.Enabled(24) == true);
}

TEST(OutputHandler, LogCallsReachTheInstalledHandler) {
  io::Buffer sink;
  auto h = std::make_shared<OutputHandler>(sink, -4, logFormatJSON);
  auto previous = SetLogHandler(h);
  Thing thing;
  Logf(&thing, "Skipped %s as %s is set (size %v)", LogValue("skipped", "delete"), "--dry-run",
       LogValue("size", SizeSuffix(1536)));
  // Restored before any assertion, because ASSERT_NE returns early on failure and the process
  // would be left with a handler that writes to a dead local sink.
  SetLogHandler(previous);
  std::string line = sink.String();
  std::size_t msg = line.find("\"msg\":\"Skipped delete as --dry-run is set (size 1.500Ki)\"");
  ASSERT_NE(msg, std::string::npos) << line;
  EXPECT_NE(line.find(",\"skipped\":\"delete\",\"size\":1536,\"object\":\"dir/file.txt\","
                      "\"objectType\":\"*local.Object\",\"source\":\"log/handler_test.cpp:"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace ferrow::fs::log
