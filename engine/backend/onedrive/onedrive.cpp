/*
 * Registers the QuickXor hash kind once per process and publishes its type through an atomic.
 */
#include "backend/onedrive/onedrive.h"

#include <atomic>
#include <mutex>

#include "backend/onedrive/quickxorhash/quickxorhash.h"

namespace ferrow::backend::onedrive {

namespace {

// Written once under Register's once flag, read by every remote.
std::atomic<int64_t> quick_xor_hash_bit{0};

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::hash::RegisterBuiltins();
    fs::hash::Type t = fs::hash::RegisterHash("quickxor", "QuickXorHash", 2 * quickxorhash::kSize, quickxorhash::New);
    // Pairs with the acquire load in QuickXorHashType: a thread that sees the bit also sees the
    // finished registration.
    quick_xor_hash_bit.store(t.Int64(), std::memory_order_release);
  });
}

// Takes no lock; the bit is still 0 until Register has stored it.
fs::hash::Type QuickXorHashType() { return fs::hash::Type(quick_xor_hash_bit.load(std::memory_order_acquire)); }

}  // namespace ferrow::backend::onedrive
