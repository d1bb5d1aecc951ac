// A bounded channel between threads, with close.
//
// Send blocks while the channel is full; Recv blocks while it is empty and
// open. After Close, sends fail with ErrClosed and receives drain what is
// left, then report the end. Every wait honours a context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context/context.h"
#include "base/sync/adaptive_mutex.h"
#include "base/sync/errors.h"

namespace ferrow::sync {

template <class T>
class Channel {
 public:
  // A capacity of 0 makes a channel whose sends wait for their receiver.
  explicit Channel(std::size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Send gives ErrClosed on a closed channel, or the context's error when it
  // ends first (the value is then not sent).
  Error Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (!Wait(lock, ctx, room_, [&] { return closed_ || HasRoom(); })) return ctx.Err();
    if (closed_) return ErrClosed;
    queue_.push_back(std::move(value));
    const uint64_t mine = ++sent_;
    WakeReceiver();
    if (cap_ == 0) {
      // Unbuffered: wait until a receiver took it.
      if (!Wait(lock, ctx, room_, [&] { return received_ >= mine || closed_; })) {
        // Take it back if nobody did.
        if (received_ < mine && !queue_.empty()) {
          queue_.pop_back();
          --sent_;
          room_.notify_all();
          return ctx.Err();
        }
      }
    }
    return {};
  }

  // Send without a context: waits as long as it takes.
  Error Send(T value) { return Send(Context(), std::move(value)); }

  // TrySend sends only if there is room now.
  bool TrySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || cap_ == 0 || queue_.size() >= cap_) return false;
    queue_.push_back(std::move(value));
    ++sent_;
    WakeReceiver();
    return true;
  }

  // Recv gives the next value; ErrClosed once the channel is closed and
  // empty; the context's error when it ends first.
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!Wait(lock, ctx, ready_, [&] { return !queue_.empty() || closed_; })) {
      return Unexpected(ctx.Err());
    }
    if (queue_.empty()) return Unexpected(ErrClosed);
    return Take();
  }

  // Recv without a context: nullopt once closed and empty.
  std::optional<T> Recv() {
    auto r = Recv(Context());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // TryRecv takes a value only if one is there now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return Take();
  }

  // Close ends the channel for senders; receivers still get what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  bool HasRoom() const { return cap_ == 0 ? queue_.empty() : queue_.size() < cap_; }

  T Take() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++received_;
    // An unbuffered channel's senders each wait for their own value.
    if (room_waiters_ > 0) cap_ == 0 ? room_.notify_all() : room_.notify_one();
    return v;
  }

  // Wait is a wait on cv that counts its waiters, so that a change wakes
  // only a side that is waiting. A waiter woken for a change that another
  // took waits again; one whose context ended leaves with the predicate
  // false, so no change is lost to it.
  template <class Pred>
  bool Wait(std::unique_lock<AdaptiveMutex>& lock, const Context& ctx, std::condition_variable_any& cv, Pred pred) {
    if (pred()) return true;
    int& waiters = &cv == &ready_ ? ready_waiters_ : room_waiters_;
    ++waiters;
    const bool ok = cv.wait(lock, ctx.StopToken(), pred);
    --waiters;
    return ok;
  }

  void WakeReceiver() {
    if (ready_waiters_ > 0) ready_.notify_one();
  }

  const std::size_t cap_;
  // Held for a few instructions by every send and receive.
  mutable AdaptiveMutex mu_;
  std::condition_variable_any ready_;  // receivers: a value or the close
  std::condition_variable_any room_;   // senders: room, the close, or their value taken
  int ready_waiters_ = 0;
  int room_waiters_ = 0;
  std::deque<T> queue_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace ferrow::sync
