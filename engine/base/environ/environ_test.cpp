#include "base/environ/environ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform/system.h"

namespace ferrow::environ {
namespace {

long CountNamed(const std::vector<std::string>& env, const std::string& name) {
  return std::count_if(env.begin(), env.end(),
                       [&](const std::string& kv) { return kv.starts_with(name + "="); });
}

TEST(Environ, StartsAsTheRealEnvironmentInItsOrder) {
  // Nothing in this binary changes the real environment, and tests restore
  // what they change in place, so it is still what the snapshot was taken from.
  std::vector<std::string> real = platform::ProcessEnvironment();
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(Environ(), real);
}

TEST(Environ, SetUnsetAndOrder) {
  ASSERT_FALSE(Lookup("FERROW_ENV_NEW1").has_value());
  std::vector<std::string> before = Environ();
  ASSERT_FALSE(before.empty());
  // A name may begin with '=' on Windows ("=C:").
  std::string first = before.front().substr(0, before.front().find('=', 1));

  ScopedSet changed(first, "changed");
  {
    // Unset and set again, a real name comes back in its place.
    ScopedSet gone(first, std::nullopt);
    EXPECT_FALSE(Lookup(first).has_value());
  }
  EXPECT_EQ(Environ().front(), first + "=changed");
  ScopedSet added1("FERROW_ENV_NEW1", "one");
  ScopedSet added2("FERROW_ENV_NEW2", "");
  ScopedSet added3("FERROW_ENV_NEW3", "x=y");

  std::vector<std::string> env = Environ();
  ASSERT_EQ(env.size(), before.size() + 3);
  // A changed real name keeps its place; new names follow in order added.
  EXPECT_EQ(env.front(), first + "=changed");
  EXPECT_EQ(env[env.size() - 3], "FERROW_ENV_NEW1=one");
  EXPECT_EQ(env[env.size() - 2], "FERROW_ENV_NEW2=");
  EXPECT_EQ(env[env.size() - 1], "FERROW_ENV_NEW3=x=y");

  // Set to empty is set; unset is not.
  EXPECT_EQ(Lookup("FERROW_ENV_NEW2"), std::optional<std::string>(""));
  EXPECT_EQ(Get("FERROW_ENV_NEW3"), "x=y");
  EXPECT_EQ(Lookup("ferrow_env_new1").has_value(), platform::kEnvironmentIgnoresCase)
      << "names are case-sensitive, except where the system ignores their case";
  {
    ScopedSet gone("FERROW_ENV_NEW1", std::nullopt);
    EXPECT_FALSE(Lookup("FERROW_ENV_NEW1").has_value());
    EXPECT_EQ(CountNamed(Environ(), "FERROW_ENV_NEW1"), 0);
  }
  EXPECT_EQ(Get("FERROW_ENV_NEW1"), "one");
  Unset("FERROW_ENV_UNKNOWN");  // unsetting an unknown name is harmless
  EXPECT_EQ(Get("FERROW_ENV_UNKNOWN"), "");

  // Many set/unset rounds (which drop removed entries now and then) keep
  // the list whole and the lookups right.
  for (int i = 0; i < 1000; ++i) {
    std::string name = "FERROW_ENV_CHURN" + std::to_string(i % 150);
    Set(name, std::to_string(i));
    if (i % 3 != 0) Unset(name);
  }
  env = Environ();
  EXPECT_EQ(env.front(), first + "=changed");
  EXPECT_EQ(CountNamed(env, "FERROW_ENV_NEW3"), 1);
  EXPECT_EQ(Get("FERROW_ENV_CHURN" + std::to_string(999 % 150)), "999");
  EXPECT_FALSE(Lookup("FERROW_ENV_CHURN" + std::to_string(998 % 150)).has_value());
  for (int j = 0; j < 150; ++j) Unset("FERROW_ENV_CHURN" + std::to_string(j));
  EXPECT_EQ(Environ().size(), before.size() + 3);
}

TEST(Environ, ScopedSetRestores) {
  {
    ScopedSet s("FERROW_ENV_SCOPED", "a");
    {
      ScopedSet inner("FERROW_ENV_SCOPED", "b");
      EXPECT_EQ(Get("FERROW_ENV_SCOPED"), "b");
    }
    EXPECT_EQ(Get("FERROW_ENV_SCOPED"), "a");
  }
  EXPECT_FALSE(Lookup("FERROW_ENV_SCOPED").has_value());
}

// Readers on several threads while one thread keeps changing values: each
// read sees a whole value, and the name appears at most once in the list.
TEST(Environ, ConcurrentReadersAndAWriter) {
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      bool running = false;
      while (!done.load()) {
        if (auto v = Lookup("FERROW_ENV_RACE"); v && !v->starts_with("value-")) ++bad;
        if (r % 2 == 0) {
          if (CountNamed(Environ(), "FERROW_ENV_RACE") > 1) ++bad;
        }
        if (!std::exchange(running, true)) ++started;
      }
    });
  }
  // Let every reader be at work before the writer starts.
  while (started.load() < 4) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    Set("FERROW_ENV_RACE", "value-" + std::to_string(i) + std::string(i % 64, 'x'));
    if (i % 5 == 0) Unset("FERROW_ENV_RACE");
  }
  done = true;
  for (auto& t : readers) t.join();
  Unset("FERROW_ENV_RACE");
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ferrow::environ
