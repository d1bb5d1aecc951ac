#include "testing/mega_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow::testing {
namespace {

namespace mega = backend::mega;

mega::ClientPtr LoggedIn(MegaService& svc, const std::string& user, const std::string& password) {
  auto c = svc.Factory()();
  EXPECT_TRUE(c);
  EXPECT_FALSE((*c)->Login(context::Background(), user, password, ""));
  return *c;
}

// Two clients of one account share its tree; duplicate names are kept in
// the order they were made, and lookups take the first.
TEST(MegaService, ClientsOfOneAccountShareOneTree) {
  auto svc = MegaService::New();
  svc->AddAccount("a", "pw");
  auto one = LoggedIn(*svc, "a", "pw");
  auto two = LoggedIn(*svc, "a", "pw");
  auto made = one->CreateDir(context::Background(), "x", one->TopFolder());
  ASSERT_TRUE(made);
  auto again = two->CreateDir(context::Background(), "x", two->TopFolder());
  ASSERT_TRUE(again);
  EXPECT_NE((*made)->ID(), (*again)->ID());
  auto found = two->PathLookup(two->TopFolder(), {"x"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->back()->ID(), (*made)->ID());
  EXPECT_EQ(two->PathLookup(two->TopFolder(), {"y"}).error(), mega::ErrNotFound());
  EXPECT_EQ(svc->Paths("a"), (std::vector<std::string>{"x/", "x/"}));
  EXPECT_EQ(one->Trash()->Kind(), mega::kTrash);
  EXPECT_EQ(one->TopFolder()->Kind(), mega::kRoot);

  // A rename shows through every holder of the node.
  ASSERT_FALSE(one->Rename(context::Background(), *made, "z"));
  EXPECT_EQ(found->back()->Name(), "z");

  auto stranger = svc->Factory()();
  ASSERT_TRUE(stranger);
  EXPECT_TRUE((*stranger)->Login(context::Background(), "a", "wrong", ""));
  EXPECT_EQ((*stranger)->TopFolder(), nullptr);
  EXPECT_EQ(svc->Logins("a"), 3);
}

TEST(MegaService, ChunksOfUnequalSizes) {
  EXPECT_EQ(MegaService::DefaultLayout(0), std::vector<int64_t>{});
  EXPECT_EQ(MegaService::DefaultLayout(14000), (std::vector<int64_t>{1000, 3000, 9000, 1000}));
  EXPECT_EQ(MegaService::DefaultLayout(999), std::vector<int64_t>{999});
}

// Late events come 600 ms after the change on the service's clock: a
// waiter with a limit of a second is released by them, one with 500 ms
// gives up first.
TEST(MegaService, LateEventsOnTheServiceClock) {
  time::FakeClock clock;
  auto svc = MegaService::New(clock);
  svc->AddAccount("a", "pw");
  svc->SetEvents(MegaService::Events::Late);
  auto c = LoggedIn(*svc, "a", "pw");
  for (auto [limit, want] : {std::pair{time::Second, true}, std::pair{500 * time::Millisecond, false}}) {
    auto waiter = c->WaitEventsStart();
    ASSERT_TRUE(c->CreateDir(context::Background(), "d", c->TopFolder()));
    std::atomic<int> released{-1};
    std::jthread t([&, limit = limit] { released = c->WaitEvents(waiter, limit) ? 1 : 0; });
    clock.WaitForTimers(2);
    clock.Advance(time::Second);
    t.join();
    EXPECT_EQ(released, want ? 1 : 0);
  }
}

}  // namespace
}  // namespace ferrow::testing
