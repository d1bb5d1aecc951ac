/*
 * Tests the error classes, the counted mark, retry-after times, the retry decisions and
 * ContextError with GoogleTest. Most chains are built from two helpers, Plain for a leaf and Wrap
 * for an outer "%w" layer, so a case can place a mark at a chosen depth. Two small node types
 * supply answers that the library's own wrappers do not give: a retry-after time and a temporary
 * failure. The two large tests run tables of named cases, where a new rule is best covered by a
 * new row.
 */
#include "fs/fserrors/fserrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/errors/syscall.h"
#include "base/io/io.h"
#include "base/platform/errno.h"

namespace ferrow::fs::fserrors {
namespace {

Error Plain(std::string_view text) { return ferrow::errors::Text(text); }
// The "%w" verb keeps err as a cause that walks can reach; the prefix changes only the outer text.
Error Wrap(const Error& err) { return ferrow::errors::New("outer: %w", err); }

TEST(ErrorClassTest, TableOverWrappedChains) {
  struct Case {
    std::string name;
    Error err;
    bool retry, fatal, no_retry, no_low_level;
  };
  Error base = Plain("base");
  // The flags follow the order retry, fatal, no retry, no low-level retry. In the joined row two
  // of them are true at once, because each question finds its answer in a different branch.
  const Case cases[] = {
      {"plain", base, false, false, false, false},
      {"none", Error{}, false, false, false, false},
      {"retry", RetryError(base), true, false, false, false},
      {"retry under %w", Wrap(Wrap(RetryError(base))), true, false, false, false},
      {"retryf", RetryErrorf("try %d", 2), true, false, false, false},
      {"fatal over retry", FatalError(RetryError(base)), true, true, false, false},
      {"no retry", Wrap(NoRetryError(base)), false, false, true, false},
      {"no low-level retry", NoLowLevelRetryError(Wrap(base)), false, false, false, true},
      {"countable keeps classes", FsError(Wrap(FatalError(base))), false, true, false, false},
      {"joined branches", ferrow::errors::Join({RetryError(base), NoRetryError(base)}), true, false, true, false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure output, as the expectations below are the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryError(c.err), c.retry);
    EXPECT_EQ(IsFatalError(c.err), c.fatal);
    EXPECT_EQ(IsNoRetryError(c.err), c.no_retry);
    EXPECT_EQ(IsNoLowLevelRetryError(c.err), c.no_low_level);
  }
}

TEST(ErrorClassTest, WrappersAddNoTextAndNameEmptyErrors) {
  EXPECT_EQ(FatalError(RetryError(Plain("x"))).Message(), "x");
  EXPECT_EQ(RetryErrorf("try %d of %d", 1, 3).Message(), "try 1 of 3");
  EXPECT_EQ(RetryError(Error{}).Message(), "needs retry");
  EXPECT_EQ(FatalError(Error{}).Message(), "fatal error");
  EXPECT_EQ(FsError(Error{}).Message(), "countable error");
  // The class holds even when there was no error to wrap, so marking an empty error still yields a
  // real one.
  EXPECT_TRUE(IsRetryError(RetryError(Error{})));
  Error missing = ferrow::errors::Sentinel("object not found");
  // The sentinel stays findable because the wrapper hands it out as its cause.
  EXPECT_TRUE(Is(NoRetryError(missing), missing));
}

TEST(ErrorClassTest, CountedMarkIsSharedAndAskedOfTheErrorItself) {
  Error counted = FsError(Plain("x"));
  // Copying an Error shares the node, so marking through the copy must show in the original.
  Error copy = counted;
  EXPECT_FALSE(IsCounted(counted));
  Count(copy);
  EXPECT_TRUE(IsCounted(counted));
  // The outer layer is not countable itself, and IsCounted does not look beneath it.
  EXPECT_FALSE(IsCounted(FatalError(counted)));
  Count(Plain("not countable"));  // does nothing
  EXPECT_FALSE(IsCounted(Plain("not countable")));
}

// Has the RetryAfter question and no cause, standing for a server's request to wait.
class RetryAt : public ErrorNode, public RetryAfter {
 public:
  explicit RetryAt(time::Time t) : t_(t) {}
  std::string Message() const override { return "slow down"; }
  time::Time RetryAfterTime() const override { return t_; }

 private:
  time::Time t_;
};

TEST(ErrorClassTest, RetryAfterTimeAlongTheChain) {
  EXPECT_FALSE(IsRetryAfterError(Plain("x")));
  EXPECT_TRUE(RetryAfterErrorTime(Error{}).IsZero());
  time::Time when = time::Time::Unix(1700000000);
  // The extra layer makes the test depend on the walk: the outer node itself has no time to give.
  Error err = Wrap(ferrow::errors::Make<RetryAt>(when));
  EXPECT_EQ(RetryAfterErrorTime(err), when);
  EXPECT_TRUE(IsRetryAfterError(err));
}

// An outer layer that reports itself as temporary.
class TemporaryWrap : public ErrorNode, public ferrow::errors::Temporarier {
 public:
  explicit TemporaryWrap(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "temporary: " + err_.Message(); }
  // Exposing the inner error lets the Cause walk pass through this layer, so the innermost error
  // is err_ while the retriable flag comes from here.
  const Error* Cause(std::size_t i) const override { return i == 0 ? &err_ : nullptr; }
  bool Temporary() const override { return true; }

 private:
  Error err_;
};

TEST(ShouldRetryTest, Cases) {
  Error reset = ferrow::errors::FromErrno(ECONNRESET);
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // Each row aims at one step of ShouldRetry. The two vetoed rows use an errno that is retried
  // elsewhere in the table, so only the veto can make them false; in the temporary row the inner
  // text "ordinary" matches nothing, so the outer layer alone makes it true.
  const Case cases[] = {
      {"no error", Error{}, false},
      {"plain", Plain("permission denied"), false},
      {"EOF", io::ErrEOF, true},
      {"unexpected EOF under a wrapper", Wrap(io::ErrUnexpectedEOF), true},
      {"text saying unexpected EOF", Plain("got unexpected EOF"), false},
      {"reset", reset, true},
      {"reset in a network operation error", ferrow::errors::New("read tcp 127.0.0.1:1: %w", reset), true},
      {"reset vetoed", NoLowLevelRetryError(reset), false},
      {"reset vetoed further out", Wrap(NoLowLevelRetryError(Wrap(reset))), false},
      {"broken pipe", ferrow::errors::FromErrno(EPIPE), true},
      {"refused", ferrow::errors::FromErrno(ECONNREFUSED), true},
      {"host down", ferrow::errors::FromErrno(EHOSTDOWN), true},
      {"no route", ferrow::errors::FromErrno(EHOSTUNREACH), true},
      {"aborted", ferrow::errors::FromErrno(ECONNABORTED), true},
      {"again", ferrow::errors::FromErrno(EAGAIN), true},
      {"timed out", ferrow::errors::FromErrno(ETIMEDOUT), true},
      {"not found", ferrow::errors::FromErrno(ENOENT), false},
      {"tls fragment", Plain("write: tls: use of closed connection now"), true},
      {"fragment in the outer text only", Wrap(Plain("use of closed")), false},
      {"fragment in the cause", Wrap(Plain("http2: stream error: x")), true},
      {"temporary outer layer", ferrow::errors::Make<TemporaryWrap>(Plain("ordinary")), true},
      {"deadline exceeded is a time-out", Wrap(context::DeadlineExceeded), true},
      {"canceled", context::Canceled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldRetry(c.err), c.want);
  }
}

TEST(ShouldRetryTest, SystemErrorsCompareByNumber) {
  Error reset = ferrow::errors::FromErrno(ECONNRESET);
  EXPECT_EQ(reset.Message(), "connection reset by peer");
  // The two ECONNRESET errors come from separate calls, so the match rests on the number.
  EXPECT_TRUE(Is(ferrow::errors::New("read: %w", reset), ferrow::errors::FromErrno(ECONNRESET)));
  EXPECT_FALSE(Is(reset, ferrow::errors::FromErrno(EPIPE)));
  EXPECT_EQ(ferrow::errors::ErrnoOf(Wrap(reset)), ECONNRESET);
  // Errno 0 means success and gives an empty error.
  EXPECT_FALSE(ferrow::errors::FromErrno(0));
}

TEST(ShouldRetryTest, CauseIsTheInnermostError) {
  Error inner = Plain("inner");
  CauseResult r = Cause(Wrap(Wrap(inner)));
  EXPECT_FALSE(r.retriable);
  EXPECT_EQ(r.cause, inner);
  Error last = Plain("last");
  // With joined errors the walk ends in the last branch, so its leaf replaces "inner" as the
  // cause.
  EXPECT_EQ(Cause(ferrow::errors::Join({Wrap(inner), Wrap(last)})).cause, last);
}

TEST(ShouldRetryTest, HTTPStatus) {
  // No status stands for no response, which is not retried whatever the list holds.
  EXPECT_FALSE(ShouldRetryHTTP(std::nullopt, {429, 500}));
  EXPECT_TRUE(ShouldRetryHTTP(429, {429, 500}));
  EXPECT_FALSE(ShouldRetryHTTP(404, {429, 500}));
}

TEST(ContextErrorTest, StoresOnlyWhenDoneAndEmpty) {
  Error err;
  // A context that is not done must leave err empty, which the cancelled case below relies on, as
  // it reuses the same variable.
  EXPECT_FALSE(ContextError(context::Background(), &err));
  EXPECT_FALSE(err);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(ContextError(ctx, &err));
  EXPECT_EQ(err, context::Canceled);
  Error earlier = Plain("earlier");
  // Still true although nothing is stored: the result reports the context, and the earlier error
  // stays as it was.
  EXPECT_TRUE(ContextError(ctx, &earlier));
  EXPECT_EQ(earlier.Message(), "earlier");
}

}  // namespace
}  // namespace ferrow::fs::fserrors
