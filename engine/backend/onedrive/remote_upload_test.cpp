// Uploads against the fake Graph service, read from its request log: one
// PUT, sessions in fragments, the recovery after lost answers, and the
// cancelled session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "backend/onedrive/fake_remote_test.h"
#include "backend/onedrive/onedrive.h"
#include "base/strfmt/format.h"
#include "fs/configmap.h"
#include "fs/fserrors/fserrors.h"
#include "fs/object/object.h"
#include "testing/fake_graph.h"
#include "testing/log_capture.h"

namespace ferrow::backend::onedrive {
namespace {

constexpr int64_t kMiB = 1 << 20;

std::string Content(int64_t n, uint32_t seed = 1) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::mt19937 gen(seed);
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A reader over a text that counts what it hands out.
class CountingSource : public io::Reader {
 public:
  explicit CountingSource(std::string_view data) : data_(data) {}
  io::IOResult Read(io::Bytes p) override {
    if (at_ >= data_.size()) return {0, io::ErrEOF};
    const std::size_t n = std::min(p.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, p.data());
    at_ += n;
    return {n, nullptr};
  }
  std::size_t Served() const { return at_; }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// Remotes over a fake service whose clock, and the pacer's, is a fake one.
class UploadTest : public GraphRemoteTest {
 protected:
  // Runs fn on a task while moving the fake clock on, so that the pacer's
  // sleeps and the waits of the upload pass without waiting.
  template <class F>
  auto OnClock(F fn) {
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (timed_) {
        clock_.Advance(10 * time::Millisecond);
      } else {
        clock_.AdvanceToNext();
      }
    }
    return fut.get();
  }

  // A remote with its pacer on the fake clock; timed, over a service of
  // that clock, with its token (and so its requests' time limits) on it too:
  // such a test moves the clock in small steps.
  std::shared_ptr<Fs> Make(std::vector<std::pair<std::string, std::string>> extra = {},
                           testing::FakeGraph* timed = nullptr) {
    Simple s;
    if (timed) {
      SetEndpoints(*testEndpoints(timed->URL()));
      s.Set("token", timed->TokenJSON());
      s.Set("drive_id", timed->DefaultDriveID());
      s.Set("drive_type", timed->DriveType(timed->DefaultDriveID()));
    } else {
      s = Settings();
    }
    for (auto& [k, v] : extra) s.Set(k, v);
    auto [ctx, ci] =
        fs::AddConfig(timed ? context::WithClock(context::Background(), clock_) : context::Background());
    ci->LowLevelRetries = 10;
    ci_ = ci;
    ctx_ = ctx;
    timed_ = timed != nullptr;
    auto& m = Map(std::move(s));
    auto f = OnClock([&] { return newFs(ctx_, "od", "", m, clock_); });
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : nullptr;
  }

  Result<fs::ObjectPtr> Put(Fs& f, std::string remote, io::Reader& in, int64_t size) {
    auto src = fs::object::NewStaticObjectInfo(std::move(remote), time::Time::Unix(1700000000), size, true);
    return OnClock([&] { return f.Put(ctx_, in, src, {}); });
  }

  // The fragments the fake saw, in order.
  std::vector<testing::GraphLoggedRequest> Fragments() {
    std::vector<testing::GraphLoggedRequest> out;
    for (const auto& e : graph_.Log())
      if (e.method == "PUT" && e.target.starts_with("/upload/")) out.push_back(e);
    return out;
  }
  int Count(std::string_view method, std::string_view part) {
    int n = 0;
    for (const auto& e : graph_.Log()) n += e.method == method && e.target.find(part) != std::string::npos;
    return n;
  }

  time::FakeClock clock_;
  bool timed_ = false;
};

std::string Range(int64_t first, int64_t last, int64_t total) {
  return strfmt::Sprintf("bytes %d-%d/%d", first, last, total);
}

// Every way a file goes up, as one table against the fake's log.
TEST_F(UploadTest, FragmentsAsTheServiceSeesThem) {
  const int64_t T = 25 * kMiB, C = 10 * kMiB;
  const std::string data = Content(T);
  using Frag = std::pair<std::string, int64_t>;
  const Frag f1{Range(0, C - 1, T), C}, f2{Range(C, 2 * C - 1, T), C}, f3{Range(2 * C, T - 1, T), 5 * kMiB};
  auto position = [](std::string range) {
    return testing::GraphFaultRule{.method = "GET", .path = "/upload/*", .status = 200,
                                   .body = R"({"nextExpectedRanges":[)" + range + "]}"};
  };
  struct Case {
    std::string name;
    std::vector<testing::GraphFaultRule> faults;
    std::vector<Frag> fragments;
    std::string error;  // the upload's error starts with it
    int positions = 0;  // GETs of the session
    time::Duration slept{0};
  } cases[] = {
      {"three fragments", {}, {f1, f2, f3}},
      {"416 with 1000 bytes held",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 416, .store = 1000}},
       {f1, f2, {Range(C + 1000, 2 * C - 1, T), C - 1000}, f3}, "", 1},
      {"416 with the fragment held", {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 416, .store = C}},
       {f1, f2, f3}, "", 1},
      {"500 after the fragment was stored",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 500, .store = C}}, {f1, f2, f2, f3}, "", 1},
      {"connection cut after the fragment was stored",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .store = C, .drop = true}}, {f1, f2, f2, f3}, "", 1},
      {"429 with Retry-After 1",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 429, .headers = {{"Retry-After", "1"}}}},
       {f1, f2, f2, f3}, "", 0, time::Second},
      {"404 once", {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 404}}, {f1, f2, f2, f3}, "", 0,
       5 * time::Second},
      {"position before the fragment",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 416}, position(R"("100-")")}, {f1, f2},
       "sent block already (skip -10485660 < 0), can't rewind: ", 1},
      {"position beyond the fragment",
       {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 416}, position(R"("26000000-")")}, {f1, f2},
       "position is in the future (skip 15514240 > chunkSize 10485760), can't skip forward: ", 1},
      {"two ranges", {{.method = "PUT", .path = "/upload/*", .after = 1, .status = 416}, position(R"("0-5","7-")")},
       {f1, f2}, "bad number of ranges in upload position: [0-5 7-]", 1},
      {"507 on a fragment", {{.method = "PUT", .path = "/upload/*", .after = 2, .status = 507}}, {f1, f2, f3},
       "HTTP error 507"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh remote: the pacer's sleeps start from the least.
    auto f = Make({{"chunk_size", "10Mi"}});
    ASSERT_TRUE(f);
    graph_.ClearFaults();
    graph_.ClearLog();
    for (const auto& r : c.faults) graph_.AddFault(r);
    testing::LogCapture logs;
    CountingSource in(data);
    const std::string remote = strfmt::Sprintf("file%d.bin", n++);
    const time::Time start = clock_.Now();
    auto o = Put(*f, remote, in, T);
    const auto frags = Fragments();
    std::vector<Frag> got;
    for (const auto& e : frags) {
      got.emplace_back(e.content_range, e.body_length);
      EXPECT_FALSE(e.authorization) << e.content_range;
    }
    EXPECT_EQ(got, c.fragments);
    EXPECT_EQ(Count("GET", "/upload/"), c.positions);
    // The source is read once, whatever was sent again.
    EXPECT_EQ(in.Served(), static_cast<std::size_t>(o ? T : in.Served()));
    int cancels = 0;
    for (const auto& m : logs.Messages()) cancels += m.starts_with("Cancelling multipart upload: ");
    if (c.error.empty()) {
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_EQ((*o)->Size(), T);
      EXPECT_EQ(Count("DELETE", "/upload/"), 0);
      EXPECT_EQ(cancels, 0);
      auto h = (*o)->Hash(ctx_, QuickXorHashType());
      ASSERT_TRUE(h);
      std::string want;
      for (unsigned char b : testing::FakeQuickXorHash(data)) want += strfmt::Sprintf("%02x", static_cast<int>(b));
      EXPECT_EQ(*h, want);
    } else {
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().Message().starts_with(c.error)) << o.error().Message();
      EXPECT_EQ(Count("DELETE", "/upload/"), 1);
      EXPECT_EQ(cancels, 1);
      EXPECT_EQ(graph_.OpenUploadSessions(), 0u);
      EXPECT_EQ(fs::fserrors::IsFatalError(o.error()), c.name.starts_with("507")) << o.error().Message();
    }
    EXPECT_GE(clock_.Now().Sub(start), c.slept);
    EXPECT_LT(clock_.Now().Sub(start), c.slept + time::Second);
  }
}

// One PUT for an empty file, a session at the cut-off, and a session of one
// fragment naming the whole file.
TEST_F(UploadTest, SinglePutAndOneFragment) {
  auto off = Make();
  ASSERT_TRUE(off);
  CountingSource none("");
  auto empty = Put(*off, "empty.bin", none, 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  auto log = graph_.Log();
  ASSERT_FALSE(log.empty());
  int puts = 0;
  for (const auto& e : log) {
    if (e.method != "PUT") continue;
    puts++;
    EXPECT_TRUE(e.target.ends_with(":/empty.bin:/content")) << e.target;
    EXPECT_EQ(e.body_length, 0);
  }
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(Count("POST", "createUploadSession"), 0);
  // With upload_cutoff off, one byte already takes a session.
  graph_.ClearLog();
  CountingSource one("x");
  ASSERT_TRUE(Put(*off, "one.bin", one, 1));
  EXPECT_EQ(Count("POST", "createUploadSession"), 1);

  auto cut = Make({{"upload_cutoff", "4Mi"}, {"chunk_size", "10Mi"}});
  ASSERT_TRUE(cut);
  const std::string small = Content(4 * kMiB - 1, 2), five = Content(5 * kMiB, 3);
  graph_.ClearLog();
  CountingSource below(small);
  ASSERT_TRUE(Put(*cut, "small.bin", below, static_cast<int64_t>(small.size())));
  EXPECT_EQ(Count("POST", "createUploadSession"), 0);
  EXPECT_EQ(Count("PUT", "/content"), 1);
  graph_.ClearLog();
  CountingSource in(five);
  auto o = Put(*cut, "five.bin", in, 5 * kMiB);
  ASSERT_TRUE(o) << o.error().Message();
  auto frags = Fragments();
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].content_range, "bytes 0-5242879/5242880");
  EXPECT_EQ(frags[0].body_length, 5 * kMiB);
  EXPECT_EQ(Count("POST", "createUploadSession"), 1);
}

// The name of a folder, as the service reports a notebook, gets the hint;
// an unknown size fails before any request.
TEST_F(UploadTest, NameTakenAndUnknownSize) {
  auto f = Make({{"upload_cutoff", "4Mi"}});
  ASSERT_TRUE(f);
  graph_.AddFolder(graph_.RootID(graph_.DefaultDriveID()), "Notes");
  for (int64_t size : {int64_t{3}, 5 * kMiB}) {
    const std::string data = Content(size);
    CountingSource in(data);
    auto o = Put(*f, "Notes", in, size);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().Message().find("nameAlreadyExists"), std::string::npos) << o.error().Message();
    EXPECT_TRUE(o.error().Message().ends_with(" (is it a OneNote file?)")) << o.error().Message();
  }
  graph_.ClearLog();
  CountingSource in("abc");
  auto src = fs::object::NewStaticObjectInfo("unknown.bin", time::Time::Unix(1700000000), -1, true);
  auto obj = std::make_shared<Object>(f, "unknown.bin");
  Error err = OnClock([&] { return obj->Update(ctx_, in, src, {}); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown-sized upload not supported");
  EXPECT_TRUE(graph_.Log().empty());
}

// The last fragment answered 416 while the service holds it all: the object
// is filled from the item read back by path, or the upload fails when the
// service has none.
TEST_F(UploadTest, LastFragmentHeldAlready) {
  auto f = Make({{"chunk_size", "10Mi"}});
  ASSERT_TRUE(f);
  const int64_t T = 15 * kMiB;
  const std::string data = Content(T, 5);
  const testing::GraphFaultRule all_held{.method = "GET", .path = "/upload/*", .status = 200,
                                         .body = R"({"nextExpectedRanges":["15728640-"]})"};
  // Stored whole (the item exists), answered 416.
  graph_.AddFault({.method = "PUT", .path = "/upload/*", .after = 1, .status = 416, .store = T});
  graph_.AddFault(all_held);
  CountingSource in(data);
  auto o = Put(*f, "held.bin", in, T);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ((*o)->Size(), T);
  EXPECT_FALSE(std::dynamic_pointer_cast<Object>(*o)->ID().empty());
  EXPECT_EQ(Count("GET", ":/held.bin"), 1);

  // Nothing stored, yet the service says it holds everything.
  graph_.ClearFaults();
  graph_.AddFault({.method = "PUT", .path = "/upload/*", .after = 1, .status = 416});
  graph_.AddFault(all_held);
  CountingSource again(data);
  auto missing = Put(*f, "lost.bin", again, T);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "upload finished but \"lost.bin\" is missing on the server");
}

// An overwrite through a session sends the creation time the item has, or
// the source's btime when its metadata sets one; a notebook is never
// written over.
TEST_F(UploadTest, OverwriteKeepsTheCreationTime) {
  auto f = Make({{"upload_cutoff", "4Mi"}, {"chunk_size", "10Mi"}});
  ASSERT_TRUE(f);
  const std::string data = Content(5 * kMiB, 8);
  auto created = [&] {
    auto bodies = graph_.UploadSessionBodies();
    EXPECT_FALSE(bodies.empty());
    auto j = nlohmann::json::parse(bodies.empty() ? "{}" : bodies.back());
    return std::pair{j["item"]["fileSystemInfo"].value("createdDateTime", ""),
                     j["item"]["fileSystemInfo"].value("lastModifiedDateTime", "")};
  };
  CountingSource first(data);
  ASSERT_TRUE(Put(*f, "over.bin", first, 5 * kMiB));  // modified 2023-11-14T22:13:20Z
  EXPECT_EQ(created(), std::pair(std::string("2023-11-14T22:13:20Z"), std::string("2023-11-14T22:13:20Z")));

  auto o = OnClock([&] { return f->NewObject(ctx_, "over.bin"); });
  ASSERT_TRUE(o) << o.error().Message();
  CountingSource second(data);
  auto later = fs::object::NewStaticObjectInfo("over.bin", time::Time::Unix(1710000000), 5 * kMiB, true);
  ASSERT_FALSE(OnClock([&] { return (*o)->Update(ctx_, second, later, {}); }));
  EXPECT_EQ(created(), std::pair(std::string("2023-11-14T22:13:20Z"), std::string("2024-03-09T16:00:00Z")));

  ci_->Metadata = true;
  auto withBirth = fs::object::NewStaticObjectInfo("over.bin", time::Time::Unix(1710000000), 5 * kMiB, true);
  withBirth->WithMetadata({{"btime", "2001-02-03T04:05:06Z"}});
  CountingSource third(data);
  ASSERT_FALSE(OnClock([&] { return (*o)->Update(ctx_, third, withBirth, {}); }));
  EXPECT_EQ(created().first, "2001-02-03T04:05:06Z");
  ci_->Metadata = false;

  graph_.AddOneNote(graph_.RootID(graph_.DefaultDriveID()), "Notebook");
  auto note = OnClock([&] { return f->newObjectWithInfo(ctx_, "Notebook", nullptr); });
  ASSERT_TRUE(note) << note.error().Message();
  graph_.ClearLog();
  CountingSource fourth(data);
  Error err = OnClock([&] { return (*note)->Update(ctx_, fourth, later, {}); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can't upload content to a OneNote file");
  EXPECT_TRUE(graph_.Log().empty());
}

// A source that holds the upload back, once it has begun, until the gate
// opens.
class GatedInfo : public fs::ObjectInfo {
 public:
  GatedInfo(fs::ObjectInfoPtr inner, std::shared_future<void> open) : inner_(std::move(inner)), open_(std::move(open)) {}
  fs::InfoPtr Fs() const override { return inner_->Fs(); }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type t) const override { return inner_->Hash(ctx, t); }
  // The second call is the upload's own (Put asks first).
  time::Time ModTime(const Context& ctx) const override {
    if (++calls_ == 2) open_.wait();
    return inner_->ModTime(ctx);
  }
  std::string Remote() const override { return inner_->Remote(); }
  int64_t Size() const override { return inner_->Size(); }
  bool Storable() const override { return true; }
  std::string String() const override { return inner_->String(); }
  std::string_view TypeName() const override { return "gated"; }

 private:
  fs::ObjectInfoPtr inner_;
  std::shared_future<void> open_;
  mutable std::atomic<int> calls_{0};
};

// The token renewer refreshes an expiring token only while an upload runs.
TEST_F(UploadTest, TokenRenewedOnlyDuringUploads) {
  testing::FakeGraph graph({.clock = &clock_});
  auto f = Make({{"chunk_size", "10Mi"}}, &graph);
  ASSERT_TRUE(f);
  auto refreshes = [&] {
    auto g = graph.Grants();
    return std::count(g.begin(), g.end(), "refresh_token");
  };
  const auto before = refreshes();
  {
    testing::LogCapture logs;
    clock_.Advance(2 * time::Hour);
    // The renewer arms its timer from a thread of its own: armed after the
    // move, it finds the token expired and fires at the clock's next step.
    for (int i = 0; i < 5000 && !logs.Logged("no uploads in progress"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clock_.Advance(time::Duration(0));
    }
    EXPECT_TRUE(logs.Logged("Token expired but no uploads in progress - doing nothing"));
  }
  EXPECT_EQ(refreshes(), before);
  // A request takes a new token, whose expiry is watched again.
  ASSERT_FALSE(OnClock([&] { return f->readMetaDataForPath(ctx_, "").err; }));
  const auto fresh = refreshes();
  EXPECT_EQ(fresh, before + 1);

  const std::string data = Content(12 * kMiB, 7);
  std::promise<void> gate;
  auto src = std::make_shared<GatedInfo>(
      fs::object::NewStaticObjectInfo("renewed.bin", time::Time::Unix(1700000000), 12 * kMiB, true),
      gate.get_future().share());
  CountingSource in(data);
  testing::LogCapture logs;
  auto upload = std::async(std::launch::async, [&] { return f->Put(ctx_, in, src, {}); });
  // The upload is counted while it waits for its source; the token expires.
  for (int i = 0; i < 5000 && !logs.Logged("Token expired - 1 uploads in progress - refreshing"); ++i) {
    clock_.Advance(time::Minute);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(logs.Logged("Token expired - 1 uploads in progress - refreshing"));
  for (int i = 0; i < 5000 && !logs.Logged("Token refresh successful"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(refreshes(), fresh + 1);
  gate.set_value();
  // Small steps: the requests' own time limits run on this clock too.
  while (upload.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock_.Advance(10 * time::Millisecond);
  auto o = upload.get();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(refreshes(), fresh + 1);
}

}  // namespace
}  // namespace ferrow::backend::onedrive
