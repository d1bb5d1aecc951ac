// Hash kinds and the multi-hasher.
//
// Each checksum kind that remotes report and transfers verify has one bit,
// so a set of kinds is a bit mask. The bit of a kind is given by its place
// in registration order; RegisterBuiltins registers the nine built-in kinds
// in their fixed order, and a backend may register one more afterwards
// through RegisterHash (the OneDrive backend adds "quickxor", bit 512).
//
//   hash::RegisterBuiltins();
//   auto mh = hash::NewMultiHasherTypes(hash::NewHashSet(hash::MD5, hash::SHA1));
//   mh->Write(data);
//   std::string md5 = *mh->SumString(hash::MD5, false);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::fs::hash {

// One hash kind: exactly one bit, or 0 for none. Also an option value (a
// hash name on the command line), with Set, String and ValueType.
class Type {
 public:
  constexpr Type() = default;
  constexpr explicit Type(int64_t bit) : bit_(bit) {}
  constexpr int64_t Int64() const { return bit_; }

  // Set reads "none" or "None" as no kind, otherwise a name in any letter
  // case or an alias exactly as registered ("sha1", "SHA-1").
  Error Set(std::string_view text);
  // "none" for no kind, else the kind's name.
  std::string String() const;
  // The value type shown in help: a plain text option. (A member cannot
  // be called Type here, the name of the class itself.)
  static std::string ValueType() { return "string"; }

  constexpr bool operator==(const Type&) const = default;
  constexpr auto operator<=>(const Type&) const = default;

 private:
  int64_t bit_ = 0;
};

// The built-in kinds, with the bits RegisterBuiltins gives them.
inline constexpr Type None{0};
inline constexpr Type MD5{1};
inline constexpr Type SHA1{2};
inline constexpr Type Whirlpool{4};
inline constexpr Type CRC32{8};
inline constexpr Type SHA256{16};
inline constexpr Type SHA512{32};
inline constexpr Type BLAKE3{64};
inline constexpr Type XXH3{128};
inline constexpr Type XXH128{256};

// A set of kinds as a bit mask.
class Set {
 public:
  constexpr Set() = default;
  constexpr explicit Set(int64_t bits) : bits_(bits) {}
  constexpr int64_t Int64() const { return bits_; }

  // Add adds the kinds in place and gives the new set.
  template <class... Ts>
  Set Add(Ts... kinds) {
    ((bits_ |= kinds.Int64()), ...);
    return *this;
  }
  // Contains reports whether the set holds the kind.
  constexpr bool Contains(Type t) const { return (bits_ & t.Int64()) != 0; }
  // Overlap gives the kinds in both sets.
  constexpr Set Overlap(Set o) const { return Set(bits_ & o.bits_); }
  // SubsetOf reports whether every kind of this set is in o.
  constexpr bool SubsetOf(Set o) const { return (bits_ & o.bits_) == bits_; }
  // GetOne gives the kind of the lowest bit, or None for the empty set.
  constexpr Type GetOne() const {
    auto u = static_cast<uint64_t>(bits_);
    return Type(static_cast<int64_t>(u & (~u + 1)));
  }
  // Array gives the kinds in increasing bit order.
  std::vector<Type> Array() const;
  int Count() const;
  // "[md5, sha1]"; "[]" for the empty set.
  std::string String() const;

  constexpr bool operator==(const Set&) const = default;

 private:
  int64_t bits_ = 0;
};

// NewHashSet gives the set of the given kinds.
template <class... Ts>
Set NewHashSet(Ts... kinds) {
  return Set().Add(kinds...);
}

// A digest state: takes bytes in any number of writes; Sum gives the raw
// digest of everything written so far and leaves the state as it was.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Write(io::ConstBytes p) = 0;
  virtual std::string Sum() const = 0;
};

using NewDigestFunc = std::function<std::unique_ptr<Digest>()>;

// RegisterBuiltins registers md5, sha1, whirlpool, crc32, sha256, sha512,
// blake3, xxh3 and xxh128, in that order. Start-up calls it once, before
// any backend registers a kind of its own; further calls do nothing.
void RegisterBuiltins();

// RegisterHash registers a kind under its name and alias, with the width of
// its sum in hexadecimal digits, and gives it the next free bit. Only while
// the program starts: the registry is read without locks afterwards.
Type RegisterHash(std::string_view name, std::string_view alias, int width, NewDigestFunc new_func);

// Supported gives every registered kind.
Set Supported();

// Width gives the length of a kind's sum in hexadecimal digits, or with
// base64 set the length of its padded base64 form; 0 for an unknown kind.
int Width(Type t, bool base64);

// HelpString lists the registered kinds, each line indented by indent blanks.
std::string HelpString(int indent);

// The error of a sum asked for a kind that is not computed; remotes give it
// too for kinds they do not support.
extern const Error ErrUnsupported;

// MultiHasher computes several kinds over one stream at once. With more
// than one kind, bytes are gathered into batches, and once there is a
// batch of some size every kind is fed on a worker of its own (the
// hasher's threads), each at its own pace a few batches behind the
// writer; reading a sum waits for them. One thread uses a hasher at a time.
class MultiHasher : public io::Writer {
 public:
  MultiHasher(const MultiHasher&) = delete;
  MultiHasher& operator=(const MultiHasher&) = delete;
  MultiHasher(MultiHasher&&) noexcept;
  MultiHasher& operator=(MultiHasher&&) noexcept;
  ~MultiHasher() override;

  // Write passes the bytes to every digest state; it never fails.
  io::IOResult Write(io::ConstBytes p) override;
  using io::Writer::WriteString;

  // Sums gives every kind's sum in hexadecimal.
  std::map<Type, std::string> Sums() const;
  // Sum gives the raw digest of one kind; ErrUnsupported when not computed.
  Result<std::string> Sum(Type t) const;
  // SumString gives one kind's sum in hexadecimal, or in padded URL-safe
  // base64 with base64 set; ErrUnsupported when not computed.
  Result<std::string> SumString(Type t, bool base64) const;
  // Size gives the number of bytes written.
  int64_t Size() const { return size_; }
  // Only: the one kind computed, None when there are several.
  Type Only() const { return digests_.size() == 1 ? digests_[0].first : None; }
  // Adopt takes the raw sum of its only kind over n bytes hashed elsewhere,
  // in place of anything written: Sums and Size then give those.
  void Adopt(std::string sum, int64_t n);

 private:
  friend Result<MultiHasher> NewMultiHasherTypes(Set set);
  class Workers;
  MultiHasher();

  // Feed writes data to every digest, on the workers when it is large.
  void Feed(io::ConstBytes data) const;
  // Flush feeds the gathered bytes and waits for the workers; the sums
  // read it first.
  void Flush() const;

  std::vector<std::pair<Type, std::unique_ptr<Digest>>> digests_;
  int64_t size_ = 0;
  // Bytes written but not fed yet, and the workers once started: both
  // change when a sum is read, which leaves the sums themselves alone.
  mutable std::vector<char> pending_;
  mutable std::unique_ptr<Workers> workers_;
};

// NewMultiHasherTypes makes a multi-hasher for the kinds of the set; a bit
// outside the registered kinds fails with
// "requested set 00000400 contains unknown hash types".
Result<MultiHasher> NewMultiHasherTypes(Set set);

// StreamTypes reads r to its end and gives the hexadecimal sum of every kind
// of the set; a read error is returned as it is.
Result<std::map<Type, std::string>> StreamTypes(io::Reader& r, Set set);

}  // namespace ferrow::fs::hash
