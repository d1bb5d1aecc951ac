/*
 * Marks errors with classes and decides from an error chain whether a failed call should be
 * repeated. A mark is a wrapper node that also derives from one question interface; the class
 * tests look for that interface with dynamic_cast at each step of a walk, so a wrapper must keep
 * exposing its cause or the marks beneath it are lost. ShouldRetry applies the veto test first,
 * then the Cause walk, then the tables of errno values and text fragments. The counted mark is the
 * only state here that changes after an error is made.
 */
#include "fs/fserrors/fserrors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "base/platform/errno.h"
#include <string>
#include <vector>

#include "base/errors/syscall.h"
#include "base/io/io.h"
#include "lib/errors/errors.h"

namespace ferrow::fs::fserrors {

namespace {

// A wrapper that shows the wrapped error's text and gives it back as its
// one cause.
class Wrapped : public ErrorNode {
 public:
  explicit Wrapped(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  // Points into this node, so the pointer is good only while the node lives; null for index 1 and
  // up ends the list of causes.
  const Error* Cause(std::size_t i) const override { return i == 0 ? &err_ : nullptr; }

 private:
  Error err_;
};

class WrappedRetryError final : public Wrapped, public Retrier {
 public:
  using Wrapped::Wrapped;
  bool Retry() const override { return true; }
  std::string_view TypeName() const override { return "fserrors.wrappedRetryError"; }
};

class RetryErrorNode final : public ErrorNode, public Retrier {
 public:
  explicit RetryErrorNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Retry() const override { return true; }
  std::string_view TypeName() const override { return "fserrors.retryError"; }

 private:
  std::string text_;
};

class WrappedFatalError final : public Wrapped, public Fataler {
 public:
  using Wrapped::Wrapped;
  bool Fatal() const override { return true; }
  std::string_view TypeName() const override { return "fserrors.wrappedFatalError"; }
};

class WrappedNoRetryError final : public Wrapped, public NoRetrier {
 public:
  using Wrapped::Wrapped;
  bool NoRetry() const override { return true; }
  std::string_view TypeName() const override { return "fserrors.wrappedNoRetryError"; }
};

class WrappedNoLowLevelRetryError final : public Wrapped, public NoLowLevelRetrier {
 public:
  using Wrapped::Wrapped;
  bool NoLowLevelRetry() const override { return true; }
  std::string_view TypeName() const override { return "fserrors.wrappedNoLowLevelRetryError"; }
};

class WrappedCountableError final : public Wrapped, public CountableError {
 public:
  using Wrapped::Wrapped;
  // Const because holders reach the node through const pointers, hence the mutable flag. Relaxed
  // order is enough, as the flag guards no other data.
  void Count() const override { counted_.store(true, std::memory_order_relaxed); }
  bool IsCounted() const override { return counted_.load(std::memory_order_relaxed); }
  std::string_view TypeName() const override { return "*fserrors.wrappedCountableError"; }

 private:
  // Shared by every holder of the error, so marking it is seen by all.
  mutable std::atomic<bool> counted_{false};
};

// Keeps a wrapper from holding an empty error, whose text its Message would then have to ask for.
Error OrText(Error err, std::string_view text) { return err ? std::move(err) : ferrow::errors::Text(text); }

// The answer of the first error along each branch that has the question Q.
template <class Q, class Answer>
bool ClassTest(const Error& err, Answer answer) {
  bool result = false;
  lib::errors::Walk(err, [&](const Error& e) {
    // A cross-cast: ErrorNode and Q are separate bases of the node's class, so only the run-time
    // type tells whether the question is there. Null sends the walk on to the causes.
    const auto* q = dynamic_cast<const Q*>(e.Node());
    if (q == nullptr) return false;
    // A "no" counts as an answer too: a node that has the question but returns false hides the
    // same question deeper in its branch.
    result = answer(*q);
    return true;
  });
  return result;
}

// The retriable causes, compared with the innermost error of a chain.
const std::array<int, 9> kRetriableErrnos = {EPIPE,   ETIMEDOUT, ECONNREFUSED, EHOSTDOWN,  EHOSTUNREACH,
                                             ECONNABORTED, EAGAIN, EWOULDBLOCK, ECONNRESET};


// Searched for as case-sensitive substrings, so a fragment may sit in the middle of a message.
const std::array<std::string_view, 8> kRetriableFragments = {
    "use of closed network connection", "unexpected EOF reading trailer", "transport connection broken",
    "http: ContentLength=",             "server closed idle connection",  "bad record MAC",
    "stream error:",                    "tls: use of closed connection",
};

bool IsRetriableCause(const Error& cause) {
  // Compares error values, not text: a plain error reading "got unexpected EOF" does not match.
  if (cause == io::ErrEOF || cause == io::ErrUnexpectedEOF) return true;
  if (const auto* e = dynamic_cast<const ferrow::errors::Errno*>(cause.Node())) {
    int n = e->Number();
    // Where EAGAIN and EWOULDBLOCK are the same number the list holds it twice, which changes
    // nothing.
    if (std::find(kRetriableErrnos.begin(), kRetriableErrnos.end(), n) != kRetriableErrnos.end()) return true;
    if (platform::IsRetriableSystemError(n)) return true;
  }
  return false;
}

}  // namespace

Error RetryError(Error err) {
  return ferrow::errors::Make<WrappedRetryError>(OrText(std::move(err), "needs retry"));
}
Error FatalError(Error err) {
  return ferrow::errors::Make<WrappedFatalError>(OrText(std::move(err), "fatal error"));
}
Error NoRetryError(Error err) { return ferrow::errors::Make<WrappedNoRetryError>(std::move(err)); }
Error NoLowLevelRetryError(Error err) {
  return ferrow::errors::Make<WrappedNoLowLevelRetryError>(std::move(err));
}
Error FsError(Error err) {
  return ferrow::errors::Make<WrappedCountableError>(OrText(std::move(err), "countable error"));
}
Error RetryErrorText(std::string text) { return ferrow::errors::Make<RetryErrorNode>(std::move(text)); }

bool IsRetryError(const Error& err) {
  return ClassTest<Retrier>(err, [](const Retrier& r) { return r.Retry(); });
}
bool IsFatalError(const Error& err) {
  return ClassTest<Fataler>(err, [](const Fataler& r) { return r.Fatal(); });
}
bool IsNoRetryError(const Error& err) {
  return ClassTest<NoRetrier>(err, [](const NoRetrier& r) { return r.NoRetry(); });
}
bool IsNoLowLevelRetryError(const Error& err) {
  return ClassTest<NoLowLevelRetrier>(err, [](const NoLowLevelRetrier& r) { return r.NoLowLevelRetry(); });
}

bool IsCounted(const Error& err) {
  // Without a walk, FatalError(FsError(e)) reads as not counted even after the inner error was
  // marked; ask the same layer that was given to Count.
  const auto* c = dynamic_cast<const CountableError*>(err.Node());
  return c != nullptr && c->IsCounted();
}

void Count(const Error& err) {
  if (const auto* c = dynamic_cast<const CountableError*>(err.Node())) c->Count();
}

time::Time RetryAfterErrorTime(const Error& err) {
  time::Time t;
  lib::errors::Walk(err, [&](const Error& e) {
    const auto* r = dynamic_cast<const RetryAfter*>(e.Node());
    if (r == nullptr) return false;
    t = r->RetryAfterTime();
    return true;
  });
  return t;
}

// Judged by the time and not by the presence of a RetryAfter node, so a node answering with the
// zero time counts as none.
bool IsRetryAfterError(const Error& err) { return !RetryAfterErrorTime(err).IsZero(); }

CauseResult Cause(const Error& err) {
  CauseResult r;
  lib::errors::Walk(err, [&](const Error& e) {
    const auto* t = dynamic_cast<const ferrow::errors::Timeouter*>(e.Node());
    const auto* p = dynamic_cast<const ferrow::errors::Temporarier*>(e.Node());
    if ((t != nullptr && t->Timeout()) || (p != nullptr && p->Temporary())) r.retriable = true;
    // Overwritten at each step, and the callback never stops the walk, so the last error visited
    // remains: for a chain A, B, C the cause ends as C.
    r.cause = e;
    return false;
  });
  return r;
}

bool ShouldRetry(const Error& err) {
  if (!err) return false;
  // Must come before the other tests, since the veto outranks them: a wrapped ECONNRESET would
  // otherwise be retried. The Retrier, Fataler and NoRetrier classes have no say in this function.
  if (IsNoLowLevelRetryError(err)) return false;
  CauseResult c = Cause(err);
  if (c.retriable) return true;
  if (IsRetriableCause(c.cause)) return true;
  // Only the innermost text is searched, so words added by outer layers cannot cause a retry.
  const std::string text = c.cause.Message();
  return std::any_of(kRetriableFragments.begin(), kRetriableFragments.end(),
                     [&](std::string_view f) { return text.find(f) != std::string::npos; });
}

bool ShouldRetryHTTP(std::optional<int> status_code, std::span<const int> retry_codes) {
  return status_code && std::find(retry_codes.begin(), retry_codes.end(), *status_code) != retry_codes.end();
}

bool ContextError(const Context& ctx, Error* err) {
  if (!ctx.Done()) return false;
  // Keeps an earlier failure from being replaced by the cancellation. Callers learn that ctx is
  // done from the return value, not from *err, and err must not be null.
  if (!*err) *err = ctx.Err();
  return true;
}

}  // namespace ferrow::fs::fserrors
