/*
 * Implements contexts as a chain of nodes that carry cancellation, a deadline, a clock and values.
 * A derived context copies its parent's node, changes what it is about and keeps a pointer to the
 * original, so only value lookup has to walk the chain. Cancellable contexts have a CancelState
 * whose stop_source wakes waiters and, through a stop callback, cancels the contexts derived from
 * it. The error is always recorded before the stop is requested, so code that sees the token
 * stopped can read the reason.
 */
#include "base/context/context.h"

#include <condition_variable>
#include <mutex>

#include "base/errors/syscall.h"

namespace ferrow {

namespace context {

const Error Canceled = errors::Sentinel("context canceled");
namespace {
// A passed deadline is a time-out, and a temporary one: retry logic that
// asks either question of it gets yes.
class DeadlineExceededNode : public ErrorNode, public errors::Timeouter, public errors::Temporarier {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  std::string_view TypeName() const override { return "context.deadlineExceededError"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
};
}  // namespace
const Error DeadlineExceeded = errors::Make<DeadlineExceededNode>();

// The cancellation of one cancellable context.
struct CancelState {
  std::stop_source source;
  // Guards err, cause and timer.
  std::mutex mu;
  Error err;    // Canceled or DeadlineExceeded
  Error cause;  // what the canceller gave, else err
  time::Clock* clock = nullptr;
  std::optional<time::TimerId> timer;
  // Passes a cancel of the parent on to this context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  void Cancel(Error why, Error because) {
    std::optional<time::TimerId> stop_timer;
    {
      std::lock_guard lock(mu);
      // The first cancel wins: a deadline that passes after an explicit cancel leaves Canceled in
      // place.
      if (err) return;
      err = std::move(why);
      cause = because ? std::move(because) : err;
      // The timer id is taken out under the lock, so neither a later cancel nor the destructor
      // stops it a second time.
      stop_timer = timer;
      timer.reset();
    }
    if (stop_timer) clock->StopTimer(*stop_timer);
    // Must run without mu held: request_stop calls the children's callbacks on this thread, and
    // these lock mu again through Err() and Cause().
    source.request_stop();
  }

  Error Err() {
    std::lock_guard lock(mu);
    return err;
  }

  Error Cause() {
    std::lock_guard lock(mu);
    return cause;
  }

  ~CancelState() {
    // The link goes first: its destructor waits for a running propagation.
    parent_link.reset();
    // A context dropped without being cancelled may still have its timer pending.
    if (timer) clock->StopTimer(*timer);
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellable context, if any
  time::Clock* clock = nullptr;
  std::optional<time::Time> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

std::shared_ptr<const Node> BackgroundNode() {
  static const auto node = [] {
    auto n = std::make_shared<Node>();
    n->clock = &time::SystemClock();
    return std::shared_ptr<const Node>(n);
  }();
  return node;
}

}  // namespace

}  // namespace context

class ContextAccess {
 public:
  static const std::shared_ptr<const context::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const context::Node> n) { return Context(std::move(n)); }
};

Context::Context() : Context(context::BackgroundNode()) {}

Context::Context(std::shared_ptr<const context::Node> node) : node_(std::move(node)) {
  // Without a cancel state the token stays empty and never reports a stop, which is what lets
  // Err() skip a null check.
  if (node_->cancel) token_ = node_->cancel->source.get_token();
}

Error Context::Err() const {
  if (!token_.stop_requested()) return {};
  return node_->cancel->Err();
}

std::optional<time::Time> Context::Deadline() const { return node_->deadline; }

time::Clock& Context::Clock() const { return *node_->clock; }

const void* Context::FindValue(const void* key) const {
  for (const context::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Keys are compared by address and the nearest match wins. Nodes without a value have a null
    // key, so a real key passes over them.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Error Context::Wait() const {
  // A context that can never be cancelled waits for ever.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so only a stop request ends the wait; spurious wake-ups go back
  // to sleep. The local mutex protects no data and is there because the wait needs a lock.
  cv.wait(lock, token_, [] { return false; });
  return Err();
}

void CancelFunc::operator()() const { (*this)(Error()); }

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(context::Canceled, std::move(cause));
}

WeakCancelFunc CancelFunc::Weak() const { return WeakCancelFunc(state_); }

void WeakCancelFunc::operator()() const {
  // Does not keep the state alive; once the context and its cancel functions are gone, the call
  // does nothing.
  if (auto state = state_.lock()) state->Cancel(context::Canceled, Error());
}

namespace context {

namespace {

std::pair<std::shared_ptr<Node>, std::shared_ptr<CancelState>> NewCancelNode(const Context& parent) {
  const auto& p = ContextAccess::NodeOf(parent);
  auto state = std::make_shared<CancelState>();
  state->clock = p->clock;
  // The copy inherits deadline and clock. Key and value are cleared below because the parent node
  // still holds them and lookup gets there by itself.
  auto node = std::make_shared<Node>(*p);
  node->parent = p;
  node->key = nullptr;
  node->value = nullptr;
  node->cancel = state;
  if (p->cancel) {
    // The state owns the link and the link owns this lambda, so a strong pointer to the state
    // would form a cycle that is never freed.
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> parent_state = p->cancel;
    // If the parent is already cancelled, the constructor runs the callback at once and the new
    // context starts out cancelled, with the parent's error and cause.
    state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        p->cancel->source.get_token(), std::function<void()>([weak, parent_state] {
          auto s = weak.lock();
          auto ps = parent_state.lock();
          if (s && ps) s->Cancel(ps->Err(), ps->Cause());
        }));
  }
  return {node, state};
}

}  // namespace

Context Background() { return Context(); }

Error Cause(const Context& ctx) {
  if (!ctx.Done()) return {};
  return ctx.node_->cancel->Cause();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [node, state] = NewCancelNode(parent);
  return {ContextAccess::Make(node), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, time::Time deadline) {
  auto parent_deadline = parent.Deadline();
  // A deadline no earlier than the parent's needs no timer, since the parent's cancel arrives
  // first. With the parent at 10 s and 15 s asked for, Deadline() goes on reporting 10 s.
  if (parent_deadline && !deadline.Before(*parent_deadline)) return WithCancel(parent);
  auto [node, state] = NewCancelNode(parent);
  node->deadline = deadline;
  Context ctx = ContextAccess::Make(node);
  time::Duration left = deadline.Sub(node->clock->Now());
  if (left <= time::Duration(0)) {
    state->Cancel(DeadlineExceeded, {});
  } else if (!ctx.Done()) {
    std::weak_ptr<CancelState> weak = state;
    // Held from the check of err until the timer is stored. A cancel from another thread is
    // therefore either seen here or finds the timer to stop.
    std::lock_guard lock(state->mu);
    if (!state->err) {
      state->timer = node->clock->AfterFunc(left, [weak] {
        if (auto s = weak.lock()) {
          {
            std::lock_guard l(s->mu);
            // The timer has fired, so its id is cleared and Cancel won't try to stop it from
            // within its own callback. The lock ends before Cancel, which takes mu itself.
            s->timer.reset();
          }
          s->Cancel(DeadlineExceeded, {});
        }
      });
    }
  }
  return {ctx, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, time::Duration timeout) {
  return WithDeadline(parent, parent.Clock().Now().Add(timeout));
}

Context WithoutCancel(const Context& parent) {
  const auto& p = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Node>(*p);
  node->parent = p;
  node->key = nullptr;
  node->value = nullptr;
  node->cancel = nullptr;
  // A deadline left here would be reported though nothing enforces it, and WithDeadline would skip
  // its timer for any later one. Values stay reachable through parent.
  node->deadline.reset();
  return ContextAccess::Make(node);
}

Context WithClock(const Context& parent, time::Clock& clock) {
  const auto& p = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Node>(*p);
  node->parent = p;
  node->key = nullptr;
  node->value = nullptr;
  // Kept by address, so the clock must outlive the context. An inherited cancel state keeps the
  // clock it was made with, and so does its pending timer.
  node->clock = &clock;
  return ContextAccess::Make(node);
}

Context WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& p = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Node>(*p);
  node->parent = p;
  node->key = key;
  node->value = std::move(value);
  return ContextAccess::Make(node);
}

}  // namespace context

namespace time {

Error Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration(0)) return {};
  auto [timed, cancel] = context::WithTimeout(ctx, d);
  // The result is ignored because running out of time is the normal end here.
  timed.Wait();
  cancel();
  // Asks the caller's context, not the timed one: empty after a full sleep, otherwise the reason
  // it was cut short. With 2 s left on ctx and d of 5 s, it returns DeadlineExceeded after 2 s.
  return ctx.Err();
}

}  // namespace time

}  // namespace ferrow
