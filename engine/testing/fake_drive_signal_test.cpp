// Not on Windows: the program is ended by a POSIX signal
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_drive_program.h"

namespace ferrow::testing {
namespace {

using json = nlohmann::json;
using fakedriveprogram::ExpectCleanEnd;
using fakedriveprogram::Program;
using fakedriveprogram::StartProgram;

#ifdef FERROW_FAKEDRIVE_PROGRAM
// Runs the fake as a separate process and ends it from outside. If the start fails, the assertion
// prints p.url.
TEST(FakeDriveProgramTest, PrintsItsAddressServesTheStoreAndEndsOnSIGTERM) {
  Program p = StartProgram(true);
  ASSERT_TRUE(p.Serving()) << p.url;
  httplib::Client c(p.url);
  auto seed = c.Post("/_fake/seed", R"({"items":[{"type":"file","path":"a/b.txt","content":"hi"}]})",
                     "application/json");
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->status, 200);
  auto store = c.Get("/_fake/store");
  ASSERT_TRUE(store);
  json j = json::parse(store->body);
  std::vector<std::string> names;
  for (const auto& it : j["items"]) names.push_back(it["name"]);
  // The listing keeps creation order: the two built-in roots, then folder a, which the seed made
  // for the path a/b.txt, then the file itself.
  EXPECT_EQ(names, (std::vector<std::string>{"My Drive", "appDataFolder", "a", "b.txt"}));
  // The /_fake/ routes above answered without a bearer token; the Drive route is asked with one.
  c.set_bearer_token_auth("tok");
  EXPECT_EQ(c.Get("/drive/v3/files")->status, 200);
  ::kill(p.child->Pid(), SIGTERM);
  ExpectCleanEnd(p);
}
#endif

}  // namespace
}  // namespace ferrow::testing
