#include "fs/fshttp/endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/environ/environ.h"
#include "fs/fshttp/url.h"
#include "testing/log_capture.h"

namespace ferrow::fs::fshttp {
namespace {

// A backend's endpoints in small: two addresses that belong together.
struct Pair {
  std::string API;
  std::string Token;
  bool operator==(const Pair&) const = default;
};

const Pair kBuilt{"https://api.example.com/", "https://auth.example.com/token"};

// How the addresses sit under a test address, as a backend gives them.
std::optional<Pair> Under(std::string_view address) {
  auto base = LoopbackBase(address);
  if (!base) return std::nullopt;
  return Pair{*base + "/", *base + "/token"};
}

constexpr std::string_view kVariable = "FERROW_TEST_PAIR_ENDPOINT";

// The values set by a test are in force until it puts others back, and a
// record a reader holds is its own copy.
TEST(EndpointsInForce, OverrideInForceAndReleased) {
  EndpointsInForce<Pair> e(kBuilt);
  EXPECT_EQ(e.Get(), kBuilt);

  const Pair fake{"http://127.0.0.1:4000/", "http://127.0.0.1:4000/token"};
  const Pair held = e.Get();
  e.Set(fake);
  EXPECT_EQ(e.Get(), fake);
  EXPECT_EQ(held, kBuilt) << "a record read before the change keeps its values";

  e.Set(kBuilt);
  EXPECT_EQ(e.Get(), kBuilt);
}

// The test variable: a loopback address roots the endpoints under it; any
// other value leaves the built ones with one ERROR line that names the
// variable and never the value; no variable, no line.
TEST(EndpointsInForce, TestVariable) {
  struct Case {
    std::optional<std::string> value;
    Pair want;
    bool refused;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kBuilt, false},
      {"http://127.0.0.1:4711", {"http://127.0.0.1:4711/", "http://127.0.0.1:4711/token"}, false},
      {"http://[::1]:80/", {"http://[::1]:80/", "http://[::1]:80/token"}, false},
      {"http://evil.example:4711", kBuilt, true},
      {"https://127.0.0.1:4711", kBuilt, true},
      {"", kBuilt, true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.value.value_or("(unset)");
    environ::ScopedSet var(kVariable, c.value);
    testing::LogCapture log;
    EndpointsInForce<Pair> e(kBuilt);
    e.ApplyTestVariable(kVariable, Under);
    EXPECT_EQ(e.Get(), c.want) << shown;
    const auto errors = log.At(fs::LogLevelError);
    if (c.refused) {
      ASSERT_EQ(errors.size(), 1u) << shown;
      EXPECT_NE(errors[0].find(kVariable), std::string::npos) << errors[0];
      if (!c.value->empty()) {
        EXPECT_EQ(errors[0].find(*c.value), std::string::npos) << errors[0];
      }
    } else {
      EXPECT_TRUE(errors.empty()) << shown;
    }
  }
}

// The variable is read once: a later change of it, or a second reading,
// changes nothing. A test's override goes over the variable's values, and
// putting those back restores them, not the built ones.
TEST(EndpointsInForce, ReadOnceAndOverridesNested) {
  EndpointsInForce<Pair> e(kBuilt);
  const Pair fromVariable{"http://127.0.0.1:5000/", "http://127.0.0.1:5000/token"};
  {
    environ::ScopedSet var(kVariable, "http://127.0.0.1:5000");
    e.ApplyTestVariable(kVariable, Under);
  }
  EXPECT_EQ(e.Get(), fromVariable);
  {
    environ::ScopedSet var(kVariable, "http://127.0.0.1:6000");
    e.ApplyTestVariable(kVariable, Under);
  }
  EXPECT_EQ(e.Get(), fromVariable) << "a second reading took the new value";

  const Pair outer = e.Get();
  const Pair test{"http://127.0.0.1:7000/", "http://127.0.0.1:7000/token"};
  e.Set(test);
  {
    const Pair inner = e.Get();
    e.Set(Pair{"http://[::1]:8000/", "http://[::1]:8000/token"});
    EXPECT_EQ(e.Get().API, "http://[::1]:8000/");
    e.Set(inner);
  }
  EXPECT_EQ(e.Get(), test);
  e.Set(outer);
  EXPECT_EQ(e.Get(), fromVariable);

  // The variable is not read again after a test's override either.
  environ::ScopedSet var(kVariable, "http://127.0.0.1:6000");
  e.ApplyTestVariable(kVariable, Under);
  EXPECT_EQ(e.Get(), fromVariable);
}

// What the backends read while a test changes the values on another
// thread: always one whole record, never half of one and half of the other.
TEST(EndpointsInForce, ReadersSeeWholeRecords) {
  EndpointsInForce<Pair> e(kBuilt);
  const Pair other{"http://127.0.0.1:9000/", "http://127.0.0.1:9000/token"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const Pair p = e.Get();
        if (p != kBuilt && p != other) torn++;
      }
    });
  }
  for (int i = 0; i < 2000; i++) e.Set(i % 2 ? kBuilt : other);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace ferrow::fs::fshttp
