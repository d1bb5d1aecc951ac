/*
 * Turns random bytes into pronounceable names and passwords, and supplies the readers those bytes
 * come from. One reader asks libsodium on each call; the other hands out bytes from a locked store
 * that it refills from the first. Names map each byte to a letter or digit and stop the program if
 * the source fails, while passwords encode the bytes and return an error.
 */
#include "lib/random/random.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/encoding/base64.h"
#include "base/strfmt/format.h"

namespace ferrow::lib::random {

namespace {

constexpr std::string_view kConsonants = "bcdfghjklmnpqrstvwxyz";
constexpr std::string_view kVowels = "aeiou";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kPattern[8] = {kConsonants, kVowels, kConsonants, kVowels,
                                          kConsonants, kVowels, kConsonants, kDigits};

class SodiumReader : public io::Reader {
 public:
  io::IOResult Read(io::Bytes p) override {
    // sodium_init gives 0 on success, 1 when already done and -1 on failure. The static runs it
    // once, even with several threads, and keeps the outcome for later reads.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return {0, errors::New("cryptographic random source unavailable")};
    randombytes_buf(p.data(), p.size());
    return {p.size(), {}};
  }
};

class StoredReader : public io::Reader {
 public:
  io::IOResult Read(io::Bytes p) override {
    if (p.size() > kStore) return CryptoReader().Read(p);
    std::lock_guard lock(mu_);
    // A remainder too small for the request is dropped, not joined to new bytes: 24-byte reads use
    // 4080 of 4096, and the next refill overwrites the last 16.
    if (kStore - used_ < p.size()) {
      io::IOResult r = io::ReadFull(CryptoReader(), io::Bytes(store_.data(), kStore));
      if (r.err) return {0, r.err};
      // Reset only after a complete fill, so a failed refill gives out nothing.
      used_ = 0;
    }
    std::memcpy(p.data(), store_.data() + used_, p.size());
    // What was given out is not kept.
    std::memset(store_.data() + used_, 0, p.size());
    used_ += p.size();
    return {p.size(), {}};
  }

 private:
  static constexpr std::size_t kStore = 4096;
  std::mutex mu_;
  std::array<char, kStore> store_{};
  // Starts as if used up, so the first read that asks for bytes fills the store.
  std::size_t used_ = kStore;
};

}  // namespace

io::Reader& CryptoReader() {
  static SodiumReader reader;
  return reader;
}

io::Reader& StoredCryptoReader() {
  static StoredReader reader;
  return reader;
}

std::string StringFn(std::size_t n, io::Reader& source) {
  std::string bytes(n, '\0');
  io::IOResult r = io::ReadFull(source, io::Bytes(bytes.data(), bytes.size()));
  // An empty request needs nothing from the source, so its error is ignored.
  if (r.err && n > 0) {
    std::string msg = strfmt::Sprintf("internal error: failed to read from random reader: %v", r.err);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view set = kPattern[i % 8];
    // The unsigned cast keeps bytes above 127 from being sign-extended, which would change the
    // remainder: 255 % 21 is 3, giving 'f'.
    bytes[i] = set[static_cast<unsigned char>(bytes[i]) % set.size()];
  }
  return bytes;
}

std::string String(std::size_t n) { return StringFn(n, CryptoReader()); }

Result<std::string> Password(int bits) {
  // Widened before adding 7, so a count near the int maximum does not overflow. 9 bits give 2
  // bytes; 0 or less gives an empty password.
  std::size_t bytes = bits <= 0 ? 0 : (static_cast<std::size_t>(bits) + 7) / 8;
  std::string raw(bytes, '\0');
  io::IOResult r = io::ReadFull(CryptoReader(), io::Bytes(raw.data(), raw.size()));
  if (r.err && bytes > 0) {
    if (r.n > 0) return Unexpected(errors::New("password short read: %d", r.n));
    return Unexpected(errors::New("password read failed: %w", r.err));
  }
  return base64::Encode(base64::RawURLEncoding, raw);
}

}  // namespace ferrow::lib::random
