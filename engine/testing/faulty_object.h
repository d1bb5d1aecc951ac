// An object that fails on demand, over an object of the in-memory backend
// (or any other): for tests of readers that must survive broken downloads.
//
//   auto obj = std::make_shared<testing::FaultyObject>(*memFs->NewObject(ctx, "file"));
//   obj->FailReads(100, 1, errors::Text("connection reset"));  // next stream breaks after 100 bytes
//   obj->FailOpens(2, fs::ErrorObjectMissing);                   // the next two opens fail
//   ... obj->Opens() ...                                          // every open with its range
//
// The object applies range and seek options itself, over the whole content
// of the object it wraps, and answers the wrapped object's properties
// (SetSize changes the size it reports, e.g. to -1 for unknown; SetHash
// the hash it answers).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/types.h"

namespace ferrow::testing {

class FaultyObject final : public fs::Object {
 public:
  // How one Open was asked: its range as given (Start and End of its last
  // range option, or a seek's offset and -1; 0 and -1 when none).
  struct OpenCall {
    int64_t Start = 0;
    int64_t End = -1;
    bool operator==(const OpenCall&) const = default;
  };

  explicit FaultyObject(fs::ObjectPtr inner);

  // The next `times` opens fail with err, asking nothing of the inner object.
  void FailOpens(int times, Error err);
  // Each of the next `times` streams opened fails with err once it has
  // delivered `after` bytes (the read reaching that count gets the error).
  void FailReads(int64_t after, int times, Error err);
  void SetSize(int64_t size);
  // Hash answers fn, given the call's context, in place of the inner
  // object's hash; set it before the object is shared.
  void SetHash(std::function<Result<std::string>(const Context&)> fn) { hashFn_ = std::move(fn); }

  std::vector<OpenCall> Opens() const;
  int FailedOpens() const;

  fs::InfoPtr Fs() const override { return inner_->Fs(); }
  time::Time ModTime(const Context& ctx) const override { return inner_->ModTime(ctx); }
  std::string Remote() const override { return inner_->Remote(); }
  int64_t Size() const override;
  std::string String() const override { return inner_->String(); }
  std::string_view TypeName() const override { return "*testing.FaultyObject"; }
  Result<std::string> Hash(const Context& ctx, fs::hash::Type type) const override {
    return hashFn_ ? hashFn_(ctx) : inner_->Hash(ctx, type);
  }
  bool Storable() const override { return inner_->Storable(); }
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override { return inner_->Remove(ctx); }
  Error SetModTime(const Context& ctx, time::Time t) override { return inner_->SetModTime(ctx, t); }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override {
    return inner_->Update(ctx, in, src, options);
  }

 private:
  fs::ObjectPtr inner_;
  std::function<Result<std::string>(const Context&)> hashFn_;
  mutable std::mutex mu_;
  std::optional<int64_t> size_;
  std::vector<OpenCall> opens_;
  int failOpens_ = 0;
  int failedOpens_ = 0;
  Error openErr_;
  int64_t readAfter_ = 0;
  int failReads_ = 0;
  Error readErr_;
};

}  // namespace ferrow::testing
