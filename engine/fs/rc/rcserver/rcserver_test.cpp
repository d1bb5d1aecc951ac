/*
 * Checks the redaction of parameters for log lines and the recognition of a loopback Host header
 * by comparing fixed inputs with literal results; no server is started.
 */
#include "fs/rc/rcserver/rcserver.h"

#include <gtest/gtest.h>

namespace ferrow::fs::rc::rcserver {
namespace {

TEST(RedactParamsTest, SecretsAtAnyDepthAndNoExchange) {
  // Keys count by a part of their name in any case, so "HTTPToken" is masked and "BwLimit" is not;
  // the number under "password" checks that values other than texts are masked too.
  Params in{{"name", "remote"},
            {"parameters", Params{{"pass", "hunter2"}, {"Client_Secret", "s"}, {"type", "drive"}}},
            {"_config", Params{{"BwLimit", "1M"}, {"HTTPToken", "t"}}},
            {"list", List{Value(Params{{"APIKEY", "k"}, {"keep", 1}})}},
            {"password", 3},
            {"_request", Value::Of(std::make_shared<int>(1), "*http.Request")},
            {"_response", "x"}};
  Params want{{"name", "remote"},
              {"parameters", Params{{"pass", "XXXX"}, {"Client_Secret", "XXXX"}, {"type", "drive"}}},
              {"_config", Params{{"BwLimit", "1M"}, {"HTTPToken", "XXXX"}}},
              {"list", List{Value(Params{{"APIKEY", "XXXX"}, {"keep", 1}})}},
              {"password", "XXXX"}};
  EXPECT_EQ(RedactParams(in), want);
}

TEST(LoopbackHostTest, Names) {
  // The false rows are mostly near misses: a loopback name that is only a prefix, an octet above
  // 255, three octets, a hexadecimal octet, a port that is not a number.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},        {"LOCALHOST:5572", true},     {"127.0.0.1", true},
      {"127.1.2.3:80", true},     {"[::1]", true},              {"[::1]:5572", true},
      {"", false},                {"evil.example", false},      {"localhost.evil.example", false},
      {"128.0.0.1", false},       {"127.0.0.1.evil", false},    {"127.0.0", false},
      {"127.0.0.256", false},     {"[::2]:1", false},           {"[::1]x", false},
      {"localhost:x", false},     {"10.0.0.1:5572", false},     {"0x7f.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(LoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace ferrow::fs::rc::rcserver
