// The stubs of a library bound at first use (base/platform/lazylib.h), over
// a library of the test's own: nothing is loaded before the first call,
// every kind of argument reaches the function, threads making their first
// calls at once all get through, and a function the installed library
// lacks ends the program with its name.
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/lazylib/lazytest.h"

namespace {

bool loaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "ferrow_lazytest_lean")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// In one test, as the order matters: the library is loaded by the first call.
TEST(LazyLibrary, LoadsAtTheFirstCallAndPassesEveryArgument) {
  ASSERT_FALSE(loaded());
  // 9 integers and 9 doubles: 3 and 1 of them on the stack.
  double want = 0;
  for (int k = 0; k < 9; ++k) want += (k + 1) * (k + 1) + (k + 1) * 100 * (k + 1.5);
  EXPECT_EQ(ferrow_lazytest_mix(1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5), want);
  EXPECT_TRUE(loaded());
  // Again, through the filled slot.
  EXPECT_EQ(ferrow_lazytest_mix(1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5), want);

  // A result returned through memory, at its first call and after.
  for (int round = 0; round < 2; ++round) {
    ferrow_lazytest_quad q = ferrow_lazytest_quad_of(40);
    EXPECT_EQ(q.a, 40);
    EXPECT_EQ(q.d, 43);
  }
  // A variadic call tells the callee its vector registers in %al.
  EXPECT_EQ(ferrow_lazytest_sum(3, 1.25, 2.5, 4.0), 7.75);
  EXPECT_EQ(ferrow_lazytest_sum(9, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0), 45.0);
}

TEST(LazyLibrary, ThreadsMakingTheirFirstCallsAtOnce) {
  using Fn = int (*)(int);
  const Fn fns[] = {ferrow_lazytest_id0, ferrow_lazytest_id1, ferrow_lazytest_id2, ferrow_lazytest_id3,
                    ferrow_lazytest_id4, ferrow_lazytest_id5, ferrow_lazytest_id6, ferrow_lazytest_id7};
  // Two threads for each function: some first calls of one slot meet.
  std::atomic<int> ready{0};
  std::vector<int> got(16, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 16) std::this_thread::yield();
      got[t] = fns[t % 8](t);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(got[t], t * 10 + t % 8) << t;
}

TEST(LazyLibraryDeathTest, AFunctionTheLibraryLacksEndsTheProgramWithItsName) {
  EXPECT_EXIT(ferrow_lazytest_only_in_full(), testing::ExitedWithCode(1),
              "ferrow_lazytest_lean.*undefined symbol: ferrow_lazytest_only_in_full");
}

}  // namespace
