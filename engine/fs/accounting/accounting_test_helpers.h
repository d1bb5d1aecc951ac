// What the accounting tests share: a context on a FakeClock with options of
// its own, an entry to transfer and a source that counts its closes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/hash/hash.h"

namespace ferrow::fs::accounting {

class AccTestEntry final : public ObjectInfo {
 public:
  AccTestEntry(std::string remote, int64_t size, InfoPtr f = nullptr)
      : remote_(std::move(remote)), size_(size), f_(std::move(f)) {}
  InfoPtr Fs() const override { return f_; }
  time::Time ModTime(const Context&) const override { return {}; }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*accounting.testEntry"; }
  Result<std::string> Hash(const Context&, hash::Type) const override { return std::string(); }
  bool Storable() const override { return true; }

 private:
  std::string remote_;
  int64_t size_;
  InfoPtr f_;
};

// A source of n bytes 'x' that counts its closes.
class AccTestSource final : public io::ReadCloser {
 public:
  explicit AccTestSource(int64_t n, std::shared_ptr<int> closes = std::make_shared<int>(0))
      : left_(n), closes_(std::move(closes)) {}
  io::IOResult Read(io::Bytes p) override {
    if (left_ == 0) return {0, io::ErrEOF};
    auto n = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    std::fill_n(p.data(), n, 'x');
    left_ -= static_cast<int64_t>(n);
    return {n, {}};
  }
  Error Close() override {
    ++*closes_;
    return {};
  }

 private:
  int64_t left_;
  std::shared_ptr<int> closes_;
};

class AccTest : public ::testing::Test {
 protected:
  AccTest() {
    auto [c, cfg] = AddConfig(context::WithClock(Context(), clock));
    ctx = c;
    ci = cfg;
    ci->StatsFileNameLength = 20;
  }
  ~AccTest() override { groups().reset(); }

  // Reads n bytes through acc in reads of size chunk.
  static int64_t ReadThrough(io::Reader& acc, std::size_t chunk) {
    std::string buf(chunk, '\0');
    int64_t total = 0;
    for (;;) {
      io::IOResult r = acc.Read(io::Bytes(buf.data(), buf.size()));
      total += static_cast<int64_t>(r.n);
      if (r.err) return total;
    }
  }

  time::FakeClock clock;
  Context ctx;
  std::shared_ptr<ConfigInfo> ci;
};

}  // namespace ferrow::fs::accounting
