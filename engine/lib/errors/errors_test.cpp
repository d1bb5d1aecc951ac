/*
 * Records the message of each error that Walk hands to its callback and compares the sequence, for
 * plain chains, errors with several causes and an error that is its own cause.
 */
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::lib::errors {
namespace {

// The message is recorded before the callback answers, so the error that matches stop_at is still
// in the result, as the last one of its branch. Without stop_at the callback never stops a walk.
std::vector<std::string> Visit(const Error& err, std::string_view stop_at = "") {
  std::vector<std::string> seen;
  ::ferrow::lib::errors::Walk(err, [&](const Error& e) {
    seen.push_back(e.Message());
    return !stop_at.empty() && e.Message() == stop_at;
  });
  return seen;
}

TEST(WalkTest, VisitsOutermostFirstAndStopsWhenAsked) {
  Error inner = ferrow::errors::Text("inner");
  Error mid = ferrow::errors::New("mid: %w", inner);
  Error outer = ferrow::errors::New("outer: %w", mid);
  EXPECT_EQ(Visit(outer), (std::vector<std::string>{"outer: mid: inner", "mid: inner", "inner"}));
  EXPECT_EQ(Visit(outer, "mid: inner"), (std::vector<std::string>{"outer: mid: inner", "mid: inner"}));
  EXPECT_TRUE(Visit(Error{}).empty());
}

TEST(WalkTest, BranchesAreWalkedEachToTheEnd) {
  Error a = ferrow::errors::New("a: %w", ferrow::errors::Text("a1"));
  Error b = ferrow::errors::New("b: %w", ferrow::errors::Text("b1"));
  Error joined = ferrow::errors::Join({a, b});
  // A stop in the first branch ends only that branch.
  EXPECT_EQ(Visit(joined, "a: a1"), (std::vector<std::string>{"a: a1\nb: b1", "a: a1", "b: b1", "b1"}));
  // Two %w causes make a multi-wrapper too.
  Error two = ferrow::errors::New("%w + %w", a, b);
  EXPECT_EQ(Visit(two), (std::vector<std::string>{"a: a1 + b: b1", "a: a1", "a1", "b: b1", "b1"}));
}

// An error that names itself as its own cause.
class SelfCause : public ErrorNode, public std::enable_shared_from_this<SelfCause> {
 public:
  std::string Message() const override { return "self"; }
  const Error* Cause(std::size_t i) const override {
    if (i != 0) return nullptr;
    // shared_from_this needs a shared_ptr that already owns the node, which is why the test builds
    // it with make_shared.
    self_ = Error(shared_from_this());
    return &self_;
  }
  // Ends the reference cycle that Cause makes.
  void Break() const { self_ = Error{}; }

 private:
  mutable Error self_;
};

TEST(WalkTest, SelfCauseIsVisitedOnce) {
  auto node = std::make_shared<SelfCause>();
  Error err(node);
  EXPECT_EQ(Visit(err), (std::vector<std::string>{"self"}));
  // The wrapper has a different node, so the walk goes on to err; there the cause equals the
  // current error and the walk ends.
  EXPECT_EQ(Visit(ferrow::errors::New("outer: %w", err)), (std::vector<std::string>{"outer: self", "self"}));
  // Once Cause has run, the node holds a reference to itself and would never be freed without this
  // call.
  node->Break();
}

}  // namespace
}  // namespace ferrow::lib::errors
