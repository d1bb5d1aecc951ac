// A keyed cache that makes values on a miss, keeps them while they are used
// or pinned, expires idle ones on a timer, holds at most a set number of
// entries beyond those in use (the least recently used go first), and
// finalises every value that leaves it (the remote cache shuts remotes down
// this way).
//
// Values are finalised, and released, only after the cache's mutex is
// dropped, so a finaliser or a value's destructor may call back into the
// cache (an overlay that unpins the remote it wraps does). Creation runs
// outside the mutex too, so a constructor may itself use the cache.
//
// V is copied freely (use a shared pointer for heavy values) and compared
// with == to tell whether two entries hold the same value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"

namespace ferrow::lib::cache {

template <class V>
class Cache {
 public:
  // What a create operation gives: the value, whether it may be cached
  // although err is set, and the error that comes with it.
  struct Created {
    V value{};
    bool ok = true;
    Error err;
  };
  using CreateFunc = std::function<Created(const std::string& key)>;
  using FinalizeFunc = std::function<void(const V& value)>;
  using InUseFunc = std::function<bool(const V& value)>;
  using RemovedFunc = std::function<void(const std::string& key)>;

  // An empty cache: entries expire after 300 s idle, checked every 60 s, on
  // clock's timers; the finaliser does nothing.
  explicit Cache(time::Clock& clock = time::SystemClock()) : clock_(clock) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Stops the expiry checks and finalises what is left.
  ~Cache();

  // SetExpireDuration: an entry unused for longer than d is removed; zero or
  // less stores nothing.
  void SetExpireDuration(time::Duration d) {
    std::lock_guard lock(mu_);
    expireDuration_ = d;
  }
  // SetExpireInterval: the pause between expiry checks; zero or less means
  // checks effectively never run.
  void SetExpireInterval(time::Duration d) {
    std::lock_guard lock(mu_);
    expireInterval_ = d > time::Duration() ? d : kNever;
  }
  void SetFinalizer(FinalizeFunc finalize) {
    std::lock_guard lock(mu_);
    finalize_ = std::move(finalize);
  }
  // SetMaxEntries: when an entry made or put takes the cache past n, the
  // entries used least recently leave until it holds n again; entries that
  // are pinned or in use stay. Zero: no bound (the default).
  void SetMaxEntries(std::size_t n) {
    std::lock_guard lock(mu_);
    maxEntries_ = n;
  }
  // SetInUse: whether a value is in use beyond the cache, so that the bound
  // passes over it. It is called with the cache's mutex held.
  void SetInUse(InUseFunc inUse) {
    std::lock_guard lock(mu_);
    inUse_ = std::move(inUse);
  }
  // SetRemoved: called with the key of each entry that expired or was
  // dropped by the bound, once the mutex is free and before the value is
  // finalised.
  void SetRemoved(RemovedFunc removed) {
    std::lock_guard lock(mu_);
    removed_ = std::move(removed);
  }

  // Get gives the value cached under key, or makes it with create. Errors
  // that are not ok are returned and nothing is stored. When two callers
  // miss the same key at once, both get the value stored first and the
  // other one is finalised.
  std::pair<V, Error> Get(const std::string& key, const CreateFunc& create);
  // PutErr stores value with its error under key. An entry it replaces keeps
  // its pin count; a different value it replaces is finalised.
  void PutErr(const std::string& key, V value, Error err);
  void Put(const std::string& key, V value) { PutErr(key, std::move(value), nullptr); }
  // Pin and Unpin count uses that keep an entry from expiring; an absent key
  // is ignored.
  void Pin(const std::string& key) { AddPin(key, 1); }
  void Unpin(const std::string& key) { AddPin(key, -1); }
  // Rename moves the entry of oldKey to newKey. When newKey already has an
  // entry, that one stays and oldKey's entry is removed (its value finalised
  // unless it is the same value). Gives the value now under newKey.
  std::optional<V> Rename(const std::string& oldKey, const std::string& newKey);
  // DeletePrefix finalises and removes every entry whose key begins with
  // prefix, pinned or not, and gives their number.
  int DeletePrefix(std::string_view prefix);
  // Clear finalises and removes every entry.
  void Clear() { DeletePrefix(""); }
  int Entries() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(cache_.size());
  }

 private:
  struct Entry {
    V value{};
    Error err;
    std::string key;
    time::Time lastUsed;
    uint64_t useOrder = 0;  // of the last use, counted over the cache
    int pinCount = 0;
  };

  // Values leaving the cache, finalised and released once the mutex is free.
  struct Dropped {
    std::vector<V> finalize;
    std::vector<V> release;  // leave without finalising (the same value stays cached)
    FinalizeFunc finalizer;
    std::vector<std::string> removedKeys;  // that expired or were dropped by the bound
    RemovedFunc removed;
    ~Dropped() {
      if (removed) {
        for (const std::string& key : removedKeys) removed(key);
      }
      if (finalizer) {
        for (const V& v : finalize) finalizer(v);
      }
    }
  };

  // The timer's way to wake the expiry task; shared so that a timer firing
  // while the cache is destroyed touches nothing that is gone.
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool stop = false;
  };

  static constexpr time::Duration kNever = 36500 * 24 * time::Hour;

  void AddPin(const std::string& key, int delta);
  // used marks e as used now and makes sure an expiry check is scheduled.
  void usedLocked(Entry& e);
  void scheduleLocked();
  // boundLocked drops the least recently used entries past the bound, never
  // the one of key (just made or put), a pinned one or one in use.
  void boundLocked(const std::string& key, Dropped& dropped);
  void expireTask();
  void cacheExpire();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;
  bool expireRunning_ = false;
  bool closing_ = false;
  time::Duration expireDuration_ = 300 * time::Second;
  time::Duration expireInterval_ = 60 * time::Second;
  FinalizeFunc finalize_;
  std::size_t maxEntries_ = 0;
  InUseFunc inUse_;
  RemovedFunc removed_;
  uint64_t uses_ = 0;
  time::Clock& clock_;
  time::TimerId timer_ = 0;
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  std::jthread expirer_;  // started with the first scheduled check
};

template <class V>
Cache<V>::~Cache() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // values finalised below may call back in: schedule nothing more
    if (expireRunning_) clock_.StopTimer(timer_);
    expireRunning_ = false;
  }
  {
    std::lock_guard lock(wakeup_->mu);
    wakeup_->stop = true;
  }
  wakeup_->cv.notify_all();
  if (expirer_.joinable()) expirer_.join();
  Clear();
}

template <class V>
std::pair<V, Error> Cache<V>::Get(const std::string& key, const CreateFunc& create) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      usedLocked(it->second);
      return {it->second.value, it->second.err};
    }
  }

  Created made = create(key);
  if (made.err && !made.ok) return {std::move(made.value), std::move(made.err)};

  Dropped dropped;
  std::lock_guard lock(mu_);
  if (expireDuration_ <= time::Duration()) return {std::move(made.value), std::move(made.err)};
  if (auto it = cache_.find(key); it != cache_.end()) {
    // Another caller stored this key meanwhile: its value wins.
    Entry& e = it->second;
    dropped.finalizer = finalize_;
    (e.value == made.value ? dropped.release : dropped.finalize).push_back(std::move(made.value));
    usedLocked(e);
    return {e.value, e.err};
  }
  Entry& e = cache_[key];
  e.value = made.value;
  e.err = made.err;
  e.key = key;
  usedLocked(e);
  boundLocked(key, dropped);
  return {std::move(made.value), std::move(made.err)};
}

template <class V>
void Cache<V>::PutErr(const std::string& key, V value, Error err) {
  Dropped dropped;
  std::lock_guard lock(mu_);
  if (expireDuration_ <= time::Duration()) return;
  auto [it, inserted] = cache_.try_emplace(key);
  Entry& e = it->second;
  if (!inserted) {
    dropped.finalizer = finalize_;
    (e.value == value ? dropped.release : dropped.finalize).push_back(std::move(e.value));
  }
  e.value = std::move(value);
  e.err = std::move(err);
  e.key = key;
  usedLocked(e);
  if (inserted) boundLocked(key, dropped);
}

template <class V>
void Cache<V>::AddPin(const std::string& key, int delta) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second.pinCount += delta;
    usedLocked(it->second);
  }
}

template <class V>
std::optional<V> Cache<V>::Rename(const std::string& oldKey, const std::string& newKey) {
  Dropped dropped;
  std::lock_guard lock(mu_);
  auto newIt = cache_.find(newKey);
  auto oldIt = cache_.find(oldKey);
  if (newIt != cache_.end()) {
    if (oldIt != cache_.end() && oldKey != newKey) {
      dropped.finalizer = finalize_;
      Entry& old = oldIt->second;
      (old.value == newIt->second.value ? dropped.release : dropped.finalize).push_back(std::move(old.value));
      cache_.erase(oldIt);
    }
    usedLocked(newIt->second);
    return newIt->second.value;
  }
  if (oldIt == cache_.end()) return std::nullopt;
  auto node = cache_.extract(oldIt);
  node.key() = newKey;
  node.mapped().key = newKey;
  Entry& e = cache_.insert(std::move(node)).position->second;
  usedLocked(e);
  return e.value;
}

template <class V>
int Cache<V>::DeletePrefix(std::string_view prefix) {
  Dropped dropped;
  std::lock_guard lock(mu_);
  dropped.finalizer = finalize_;
  int n = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (std::string_view(it->first).starts_with(prefix)) {
      dropped.finalize.push_back(std::move(it->second.value));
      it = cache_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

template <class V>
void Cache<V>::usedLocked(Entry& e) {
  e.lastUsed = clock_.Now();
  e.useOrder = ++uses_;
  if (!expireRunning_) scheduleLocked();
}

template <class V>
void Cache<V>::boundLocked(const std::string& key, Dropped& dropped) {
  if (maxEntries_ == 0 || cache_.size() <= maxEntries_) return;
  // The candidates, least recently used first; one pass however many go.
  std::vector<typename std::unordered_map<std::string, Entry>::iterator> idle;
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    const Entry& e = it->second;
    if (it->first != key && e.pinCount <= 0 && !(inUse_ && inUse_(e.value))) idle.push_back(it);
  }
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a->second.useOrder < b->second.useOrder; });
  dropped.finalizer = finalize_;
  dropped.removed = removed_;
  for (auto it : idle) {
    if (cache_.size() <= maxEntries_) break;
    dropped.finalize.push_back(std::move(it->second.value));
    dropped.removedKeys.push_back(it->first);
    cache_.erase(it);
  }
}

template <class V>
void Cache<V>::scheduleLocked() {
  if (closing_) return;
  // Finalisers may block (a remote's shutdown talks to its service), so the
  // checks run on a task of their own, woken by the timer.
  if (!expirer_.joinable()) expirer_ = std::jthread([this] { expireTask(); });
  timer_ = clock_.AfterFunc(expireInterval_, [w = wakeup_] {
    {
      std::lock_guard lock(w->mu);
      w->due = true;
    }
    w->cv.notify_all();
  });
  expireRunning_ = true;
}

template <class V>
void Cache<V>::expireTask() {
  for (;;) {
    {
      std::unique_lock lock(wakeup_->mu);
      wakeup_->cv.wait(lock, [this] { return wakeup_->due || wakeup_->stop; });
      if (wakeup_->stop) return;
      wakeup_->due = false;
    }
    cacheExpire();
  }
}

template <class V>
void Cache<V>::cacheExpire() {
  Dropped dropped;
  std::lock_guard lock(mu_);
  dropped.finalizer = finalize_;
  dropped.removed = removed_;
  const time::Time now = clock_.Now();
  for (auto it = cache_.begin(); it != cache_.end();) {
    Entry& e = it->second;
    if (e.pinCount <= 0 && now.Sub(e.lastUsed) > expireDuration_) {
      dropped.finalize.push_back(std::move(e.value));
      dropped.removedKeys.push_back(it->first);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  if (cache_.empty()) {
    expireRunning_ = false;
  } else {
    scheduleLocked();
  }
}

}  // namespace ferrow::lib::cache
