#include "fs/sync/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fs/fserrors/fserrors.h"
#include "fs/object/object.h"

namespace ferrow::fs::sync {
namespace {

fs::ObjectPtr Obj(std::string remote, int64_t size, int64_t modSec = 0) {
  return object::NewMemoryObject(std::move(remote), time::Time::Unix(modSec), std::string(static_cast<std::size_t>(size), 'x'));
}

fs::ObjectPair Pair(std::string remote, int64_t size, int64_t modSec = 0) {
  return {Obj(std::move(remote), size, modSec), nullptr};
}

std::unique_ptr<pipe> MakePipe(std::string_view order, int64_t backlog = -1, StatsFn stats = nullptr) {
  auto p = newPipe(order, std::move(stats), backlog);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return std::move(*p);
}

// The remotes in the order Get hands them out.
std::vector<std::string> Drain(pipe& p) {
  p.Close();
  std::vector<std::string> out;
  while (auto pair = p.Get(Context())) out.push_back(pair->Src->Remote());
  return out;
}

TEST(Pipe, OrderByHandsOutPairsInOrder) {
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  // Put in this order: b (size 3, time 20), c (1, 30), a (2, 10), B (5, 40).
  const std::vector<Case> cases = {
      {"", {"b", "c", "a", "B"}},
      {"name", {"B", "a", "b", "c"}},
      {"name,desc", {"c", "b", "a", "B"}},
      {"size", {"c", "a", "b", "B"}},
      {"size,descending", {"B", "b", "a", "c"}},
      {"MODTIME,ASC", {"a", "b", "c", "B"}},
      {"modtime,descending", {"B", "c", "b", "a"}},
      // Get always takes the first in order, mixed or not.
      {"size,mixed", {"c", "a", "b", "B"}},
      {"size,mixed,0", {"c", "a", "b", "B"}},
  };
  for (const Case& c : cases) {
    auto p = MakePipe(c.order);
    ASSERT_TRUE(p);
    for (auto pair : {Pair("b", 3, 20), Pair("c", 1, 30), Pair("a", 2, 10), Pair("B", 5, 40)}) {
      ASSERT_TRUE(p->Put(Context(), pair));
    }
    EXPECT_EQ(Drain(*p), c.want) << c.order;
  }
}

// Takers spread over folders take, each, the oldest pair of a folder no
// other taker took its last from; a folder's pairs keep their order, and a
// taker alone, a pipe that does not spread or one with an ordering hands
// out as Get does.
TEST(Pipe, SpreadTakersPreferFoldersNoOtherTakerIsIn) {
  const std::vector<std::string> put = {"a/1", "a/2", "a/3", "b/1", "b/2", "c/1", "top", "a/4"};
  struct Case {
    std::string name;
    std::string order;
    bool spread;
    std::vector<std::size_t> takers;  // who takes, in turn
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two takers", "", true, {0, 1, 0, 1, 0, 1, 0, 1}, {"a/1", "b/1", "a/2", "b/2", "a/3", "c/1", "top", "a/4"}},
      {"three takers", "", true, {0, 1, 2, 0, 1, 2, 0, 1}, {"a/1", "b/1", "c/1", "a/2", "b/2", "top", "a/3", "a/4"}},
      {"one taker", "", true, {0, 0, 0, 0, 0, 0, 0, 0}, put},
      {"not spreading", "", false, {0, 1, 0, 1, 0, 1, 0, 1}, put},
      {"an ordering", "name", true, {0, 1, 0, 1, 0, 1, 0, 1}, {"a/1", "a/2", "a/3", "a/4", "b/1", "b/2", "c/1", "top"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePipe(c.order);
    ASSERT_TRUE(p);
    if (c.spread) p->SpreadFolders();
    for (const auto& remote : put) ASSERT_TRUE(p->Put(Context(), Pair(remote, 1)));
    p->Close();
    std::vector<std::string> got;
    for (std::size_t taker : c.takers) {
      auto pair = p->GetSpread(Context(), -1, taker);
      ASSERT_TRUE(pair);
      got.push_back(pair->Src->Remote());
    }
    EXPECT_FALSE(p->GetSpread(Context(), -1, 0)) << "all handed out";
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p->Stats(), std::make_pair(0, int64_t{0}));
  }
}

TEST(Pipe, BadOrderByIsFatal) {
  struct Case {
    std::string order, want;
  };
  const std::vector<Case> cases = {
      {"bytes", "unknown --order-by comparison \"bytes\""},
      {"Size,Sideways", "unknown --order-by sort direction \"sideways\""},
      {"size,mixed,abc", "bad mixed fraction --order-by \"abc\""},
      {"size,asc,10", "bad --order-by string \"size,asc,10\""},
      {"size,mixed,-5", "bad --order-by string \"size,mixed,-5\""},
      {"SIZE,mixed,10,x", "bad --order-by string \"SIZE,mixed,10,x\""},
      {"size,", "unknown --order-by sort direction \"\""},
  };
  for (const Case& c : cases) {
    auto p = newPipe(c.order, nullptr, 10);
    ASSERT_FALSE(p.has_value()) << c.order;
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(fserrors::IsFatalError(p.error())) << c.order;
  }
  auto fraction = newLess("size,mixed,75");
  ASSERT_TRUE(fraction.has_value());
  EXPECT_EQ(fraction->fraction, 75);
  auto none = newLess("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->less);
  EXPECT_EQ(none->fraction, -1);
}

TEST(Pipe, MixedTakersSplitBetweenTheEnds) {
  struct Case {
    std::string order;
    std::vector<int64_t> want;  // the size each of 4 takers gets, in turn
  };
  const std::vector<Case> cases = {
      {"size,mixed", {1, 2, 8, 7}},
      {"size,mixed,75", {1, 2, 3, 8}},
      {"size,mixed,0", {8, 7, 6, 5}},
      {"size,mixed,101", {1, 2, 3, 4}},
      {"size", {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    auto p = MakePipe(c.order);
    ASSERT_TRUE(p);
    for (int64_t size : {5, 3, 8, 1, 7, 2, 6, 4}) ASSERT_TRUE(p->Put(Context(), Pair("f" + std::to_string(size), size)));
    std::vector<int64_t> got;
    const int tasks = 4;
    for (int task = 0; task < tasks; ++task) {
      auto pair = p->GetMax(Context(), (100 * task) / tasks);
      ASSERT_TRUE(pair);
      got.push_back(pair->Src->Size());
    }
    EXPECT_EQ(got, c.want) << c.order;
  }
}

TEST(Pipe, QueuedSizeLeavesOutPairsOfOneObject) {
  std::vector<std::pair<int, int64_t>> reported;
  auto p = MakePipe("", 10, [&](int count, int64_t size) { reported.emplace_back(count, size); });
  ASSERT_TRUE(p);
  auto moved = Obj("moved", 100);
  ASSERT_TRUE(p->Put(Context(), Pair("a", 10)));
  ASSERT_TRUE(p->Put(Context(), {moved, moved}));                  // a move's source deletion
  ASSERT_TRUE(p->Put(Context(), {Obj("b", 7), Obj("b", 7)}));      // two objects, same name
  ASSERT_TRUE(p->Put(Context(), Pair("empty", 0)));
  EXPECT_EQ(p->Stats(), (std::pair<int, int64_t>{4, 17}));
  while (p->Stats().first > 0) ASSERT_TRUE(p->Get(Context()));
  const std::vector<std::pair<int, int64_t>> want = {{1, 10}, {2, 10}, {3, 17}, {4, 17},
                                                     {3, 7},  {2, 7},  {1, 0},  {0, 0}};
  EXPECT_EQ(reported, want);
}

TEST(Pipe, PutWaitsForRoomInTheBacklog) {
  auto p = MakePipe("", 1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Put(Context(), Pair("first", 1)));

  // The second Put returns once a Get took the first pair.
  std::atomic<int> result{-1};
  std::thread producer([&] { result = p->Put(Context(), Pair("second", 1)) ? 1 : 0; });
  while (p->Stats().first < 2) std::this_thread::yield();  // held, now waiting for room
  EXPECT_EQ(result.load(), -1);
  auto first = p->Get(Context());
  producer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Src->Remote(), "first");
  EXPECT_EQ(result.load(), 1);

  // A Put that is waiting gives up when its context ends.
  auto [ctx, cancel] = context::WithCancel(Context());
  std::thread waiting([&, ctx = ctx] { result = p->Put(ctx, Pair("third", 1)) ? 1 : 0; });
  while (p->Stats().first < 2) std::this_thread::yield();
  cancel();
  waiting.join();
  EXPECT_EQ(result.load(), 0);

  // Nothing is put or taken on a context that has already ended.
  EXPECT_FALSE(p->Put(ctx, Pair("late", 1)));
  EXPECT_EQ(p->Stats().first, 2);
  EXPECT_FALSE(p->Get(ctx));
  EXPECT_EQ(p->Stats().first, 2);
}

// A batch goes in as one hand-over and comes out in order, limit pairs at a
// time; a batch larger than the backlog lets takers have what fits and
// waits for room for the rest.
TEST(Pipe, BatchesKeepTheOrderAndTheBacklog) {
  auto p = MakePipe("size", 10);
  ASSERT_TRUE(p);
  std::vector<std::pair<int, int64_t>> seen;
  auto counted = MakePipe("size", 10, [&](int n, int64_t size) { seen.emplace_back(n, size); });
  for (pipe* q : {p.get(), counted.get()}) {
    std::vector<fs::ObjectPair> batch;
    for (int64_t size : {5, 3, 8, 1, 7}) batch.push_back(Pair("f" + std::to_string(size), size));
    ASSERT_TRUE(q->PutBatch(Context(), batch));
    EXPECT_TRUE(batch.empty());
  }
  // One figure for the whole batch, one for each batch taken.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int64_t>>{{5, 24}}));
  std::vector<std::vector<std::string>> got;
  std::vector<fs::ObjectPair> out;
  counted->Close();
  while (counted->GetBatch(Context(), -1, 2, out)) {
    got.emplace_back();
    for (const auto& pair : out) got.back().push_back(pair.Src->Remote());
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"f1", "f3"}, {"f5", "f7"}, {"f8"}}));
  EXPECT_EQ(seen, (std::vector<std::pair<int, int64_t>>{{5, 24}, {3, 20}, {1, 8}, {0, 0}}));
  EXPECT_EQ(Drain(*p), (std::vector<std::string>{"f1", "f3", "f5", "f7", "f8"}));

  auto small = MakePipe("", 2);
  ASSERT_TRUE(small);
  std::atomic<int> result{-1};
  std::thread producer([&] {
    std::vector<fs::ObjectPair> batch{Pair("a", 1), Pair("b", 1), Pair("c", 1)};
    result = small->PutBatch(Context(), batch) ? 1 : 0;
  });
  ASSERT_TRUE(small->GetBatch(Context(), -1, 10, out));  // what fitted
  std::vector<std::string> first;
  for (const auto& pair : out) first.push_back(pair.Src->Remote());
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));
  producer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(Drain(*small), std::vector<std::string>{"c"});

  // Nothing is taken on a context that has already ended.
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  std::vector<fs::ObjectPair> late{Pair("late", 1)};
  EXPECT_FALSE(small->PutBatch(ctx, late));
  EXPECT_FALSE(small->GetBatch(ctx, -1, 10, out));
}

// Each waiting producer below gets one outcome whichever way the threads
// run: a wake-up that never comes hangs the test.
TEST(Pipe, ProducersTakeTurnsOnceThePipeIsHalfFull) {
  using Turn = pipe::Turn;
  auto p = MakePipe("", 4);
  ASSERT_TRUE(p);
  // Under half full every producer goes on, and no turn is out.
  EXPECT_EQ(p->WaitTurn(Context()), Turn::Free);
  ASSERT_TRUE(p->Put(Context(), Pair("a", 1)));
  EXPECT_EQ(p->WaitTurn(Context()), Turn::Free);
  ASSERT_TRUE(p->Put(Context(), Pair("b", 1)));
  // Half full: one turn at a time.
  EXPECT_EQ(p->WaitTurn(Context()), Turn::Taken);
  Turn got = Turn::Ended;
  std::thread next([&] { got = p->WaitTurn(Context()); });
  p->EndTurn(Turn::Taken, 0);
  next.join();
  EXPECT_EQ(got, Turn::Taken);
  // A producer waiting behind a turn that is out goes on once the takers
  // bring the pipe under half full.
  std::thread free([&] { got = p->WaitTurn(Context()); });
  ASSERT_TRUE(p->Get(Context()));
  free.join();
  EXPECT_EQ(got, Turn::Free);
  // A full pipe gives no turn, even one given back, until a pair is taken.
  p->EndTurn(Turn::Taken, 0);
  for (const char* name : {"c", "d", "e"}) ASSERT_TRUE(p->Put(Context(), Pair(name, 1)));
  ASSERT_EQ(p->Stats().first, 4);
  std::thread full([&] { got = p->WaitTurn(Context()); });
  ASSERT_TRUE(p->Get(Context()));
  full.join();
  EXPECT_EQ(got, Turn::Taken);
  // The close and an ended context end the wait.
  std::thread closed([&] { got = p->WaitTurn(Context()); });
  p->Close();
  closed.join();
  EXPECT_EQ(got, Turn::Ended);
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_EQ(MakePipe("", 4)->WaitTurn(ctx), Turn::Ended);
}

// A turn counts for as many pairs as the largest given back so far, so
// that producers who make pairs by the folder do not each make a folder's
// worth at once; a folder larger than the backlog still gets its turn.
TEST(Pipe, TurnsCountForTheLargestTurnSoFar) {
  using Turn = pipe::Turn;
  auto p = MakePipe("", 16);
  ASSERT_TRUE(p);
  const Turn first = p->WaitTurn(Context());
  EXPECT_EQ(first, Turn::Free);
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(p->Put(Context(), Pair(name, 1)));
  p->EndTurn(first, 4);
  // 4 held and 4 to come reach half the backlog.
  const Turn second = p->WaitTurn(Context());
  EXPECT_EQ(second, Turn::Taken);
  p->EndTurn(second, 0);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(p->Get(Context()));
  // Empty again: one free turn fits under half, a second does not.
  const Turn third = p->WaitTurn(Context());
  EXPECT_EQ(third, Turn::Free);
  const Turn fourth = p->WaitTurn(Context());
  EXPECT_EQ(fourth, Turn::Taken);
  p->EndTurn(third, 0);
  p->EndTurn(fourth, 100);
  // Far more than the backlog: a turn still comes once nothing is held.
  EXPECT_EQ(p->WaitTurn(Context()), Turn::Taken);
}

TEST(Pipe, CloseHandsOutWhatIsHeldThenEnds) {
  auto p = MakePipe("size", 10);
  ASSERT_TRUE(p);
  std::vector<std::string> got;
  std::thread taker([&] {
    while (auto pair = p->Get(Context())) got.push_back(pair->Src->Remote());
  });
  ASSERT_TRUE(p->Put(Context(), Pair("x", 1)));
  ASSERT_TRUE(p->Put(Context(), Pair("y", 2)));
  p->Close();
  taker.join();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(p->Get(Context()));
}

TEST(Pipe, ManyProducersAndTakersLoseNothing) {
  auto p = MakePipe("size,mixed", 3);
  ASSERT_TRUE(p);
  constexpr int kProducers = 4, kEach = 250, kTakers = 3;
  std::atomic<int> taken{0};
  std::atomic<int64_t> bytes{0};
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&, t] {
        while (auto pair = p->GetMax(Context(), (100 * t) / kTakers)) {
          ++taken;
          bytes += pair->Src->Size();
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int i = 0; i < kProducers; ++i) {
        producers.emplace_back([&, i] {
          for (int j = 0; j < kEach; ++j) ASSERT_TRUE(p->Put(Context(), Pair("p", (i * kEach + j) % 17)));
        });
      }
    }
    p->Close();
  }
  int64_t want = 0;
  for (int k = 0; k < kProducers * kEach; ++k) want += k % 17;
  EXPECT_EQ(taken.load(), kProducers * kEach);
  EXPECT_EQ(bytes.load(), want);
  EXPECT_EQ(p->Stats(), (std::pair<int, int64_t>{0, 0}));
}

// Batches of every size between producers and takers that take several
// at a time: every pair is taken once, and a taker that leaves pairs
// behind for others does not leave them waiting.
TEST(Pipe, ManyBatchProducersAndBatchTakersLoseNothing) {
  auto p = MakePipe("", 40);
  ASSERT_TRUE(p);
  constexpr int kProducers = 4, kBatches = 60, kTakers = 5;
  std::atomic<int> taken{0};
  std::atomic<int64_t> bytes{0};
  int64_t want = 0;
  int count = 0;
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&, t] {
        std::vector<fs::ObjectPair> out;
        while (p->GetBatch(Context(), -1, static_cast<std::size_t>(t + 1), out)) {
          EXPECT_LE(out.size(), static_cast<std::size_t>(t + 1));
          for (const auto& pair : out) {
            ++taken;
            bytes += pair.Src->Size();
          }
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int i = 0; i < kProducers; ++i) {
        producers.emplace_back([&, i] {
          for (int b = 0; b < kBatches; ++b) {
            std::vector<fs::ObjectPair> batch;
            for (int j = 0; j < (i * kBatches + b) % 70; ++j) batch.push_back(Pair("p", j % 13));
            ASSERT_TRUE(p->PutBatch(Context(), batch));
          }
        });
      }
    }
    p->Close();
  }
  for (int i = 0; i < kProducers; ++i) {
    for (int b = 0; b < kBatches; ++b) {
      for (int j = 0; j < (i * kBatches + b) % 70; ++j) {
        want += j % 13;
        ++count;
      }
    }
  }
  EXPECT_EQ(taken.load(), count);
  EXPECT_EQ(bytes.load(), want);
  EXPECT_EQ(p->Stats(), (std::pair<int, int64_t>{0, 0}));
}

}  // namespace
}  // namespace ferrow::fs::sync
