/*
 * Checks how errors print, wrap and are found again, and how a Result carries one. The tests build
 * small chains with New, Make and Join, then look into them with Is, As and Unwrap, comparing
 * nodes by identity and messages by exact text. RetryAfter stands for an error class defined
 * outside the library.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace ferrow {
namespace {

// Made once and shared, because a second Sentinel with this text would be a different error.
const Error kMissing = errors::Sentinel("object not found");

// An error class of its own, found along the chain with As.
class RetryAfter : public ErrorNode {
 public:
  RetryAfter(Error cause, int seconds) : cause_(std::move(cause)), seconds_(seconds) {}
  std::string Message() const override { return cause_.Message() + ": trying again"; }
  // Only index 0 has a cause, so Walk stops on asking for index 1.
  const Error* Cause(std::size_t i) const override { return i == 0 ? &cause_ : nullptr; }
  int seconds() const { return seconds_; }

 private:
  Error cause_;
  int seconds_;
};

TEST(Error, NilIsFalsyAndPrintsNil) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "<nil>");
  Error from_null = nullptr;
  EXPECT_EQ(err, from_null);
}

TEST(Error, WrappedCausesAreFoundAlongTheChain) {
  Error base = errors::New("open %q: %w", "a.txt", kMissing);
  EXPECT_EQ(base.Message(), "open \"a.txt\": object not found");
  Error classed = errors::Make<RetryAfter>(base, 5);
  // The chain is now outer, classed, base, kMissing, so finding kMissing takes three steps down
  // through two kinds of node.
  Error outer = errors::New("copy failed: %w", classed);
  EXPECT_EQ(outer.Message(), "copy failed: open \"a.txt\": object not found: trying again");
  EXPECT_TRUE(Is(outer, kMissing));
  EXPECT_TRUE(Is(outer, classed));
  ASSERT_NE(As<RetryAfter>(outer), nullptr);
  EXPECT_EQ(As<RetryAfter>(outer)->seconds(), 5);
  EXPECT_EQ(errors::Unwrap(outer), classed);
}

TEST(Error, SameTextIsNotTheSameError) {
  Error lookalike = errors::Text("object not found");
  EXPECT_FALSE(Is(lookalike, kMissing));
  // %v keeps the text but not the cause.
  EXPECT_FALSE(Is(errors::New("x: %v", kMissing), kMissing));
  EXPECT_EQ(As<RetryAfter>(lookalike), nullptr);
}

TEST(Error, SeveralWrappedCauses) {
  Error a = errors::Sentinel("a");
  Error b = errors::Sentinel("b");
  Error both = errors::New("%w and %w", a, b);
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
  EXPECT_EQ(both.Message(), "a and b");
}

TEST(Error, JoinKeepsEachAndDropsNils) {
  Error a = errors::Text("first");
  // The nil in the middle must leave neither an empty line nor a "<nil>" in the text.
  Error joined = errors::Join({a, Error(), errors::Text("second")});
  EXPECT_EQ(joined.Message(), "first\nsecond");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_FALSE(errors::Join({Error(), Error()}));
}

TEST(Result, CarriesAValueOrAnError) {
  auto half = [](int v) -> Result<int> {
    // Odd input takes the error path: 3 % 2 is 1, while 4 gives the value 2.
    if (v % 2) return Unexpected(errors::New("%d is odd", v));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
}

}  // namespace
}  // namespace ferrow
