/*
 * Compares the written text byte for byte with the expected JSON, first for strings and then for
 * whole values. The helpers Str and Val return the appended text in the default log style; the
 * document style is called directly.
 */
#include "base/encoding/jsontext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ferrow::jsontext {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string Val(const nlohmann::json& v) {
  std::string out;
  AppendJSONValue(out, v);
  return out;
}

TEST(JSONString, EscapesExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("<a>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\x7f", "\"\x7f\""},
  };
  // In the "bad" case 0xff and the cut-off 0xc3 each yield their own replacement character.
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want);
  std::string html;
  AppendJSONString(html, "<a>&\xff", Style::kMarshal);
  EXPECT_EQ(html, R"("\u003ca\u003e\u0026\ufffd")");
}

TEST(JSONValue, SortedKeysNoSpaceGoNumbers) {
  nlohmann::json stats = nlohmann::json::object();
  stats["totalBytes"] = 1536;
  stats["errors"] = 0;
  stats["speed"] = 1.5;
  stats["eta"] = nullptr;
  stats["lastError"] = "x<y";
  // The inner braces list pairs that begin with a string, which nlohmann reads as an object, so
  // sorting is checked inside an array too.
  stats["transferring"] = nlohmann::json::array({nlohmann::json{{"name", "a"}, {"bytes", 3}}});
  stats["fatalError"] = false;
  EXPECT_EQ(Val(stats),
            R"({"errors":0,"eta":null,"fatalError":false,"lastError":"x<y","speed":1.5,"totalBytes":1536,)"
            R"("transferring":[{"bytes":3,"name":"a"}]})");
  // 1e21 is the first size written with an exponent, while 0.000001 below is the smallest still
  // written in full.
  EXPECT_EQ(Val(1e21), "1e+21");
  EXPECT_EQ(Val(1e-7), "1e-7");
  EXPECT_EQ(Val(123456789.0), "123456789");
  EXPECT_EQ(Val(0.000001), "0.000001");
  EXPECT_EQ(Val(-0.5), "-0.5");
  // The largest uint64_t, which would come out wrong if it passed through a signed integer or a
  // double.
  EXPECT_EQ(Val(uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace ferrow::jsontext
