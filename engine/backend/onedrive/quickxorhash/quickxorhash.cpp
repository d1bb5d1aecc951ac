#include "backend/onedrive/quickxorhash/quickxorhash.h"

#include <algorithm>

namespace ferrow::backend::onedrive::quickxorhash {

namespace {

constexpr unsigned kWidthBits = 160;
constexpr unsigned kShift = 11;

// XorInto XORs n bytes of src into dst. Whole 64-byte chunks go through an
// inner loop of fixed length over pointers that cannot overlap, which the
// compiler turns into vector instructions even at its cheapest cost
// model; the remainder goes byte by byte.
void XorInto(uint8_t* __restrict dst, const uint8_t* __restrict src, std::size_t n) {
  constexpr std::size_t kChunk = 64;
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    for (std::size_t j = 0; j < kChunk; ++j) dst[i + j] ^= src[i + j];
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

void quickXorHash::Write(io::ConstBytes p) {
  const auto* in = reinterpret_cast<const uint8_t*>(p.data());
  std::size_t n = p.size();
  // Continue the run where the last write stopped, then start each
  // further run of 1,760 bytes, and a shorter last one, at data[0].
  std::size_t at = static_cast<std::size_t>(size_ % kDataSize);
  size_ += n;
  while (n > 0) {
    std::size_t run = std::min(n, kDataSize - at);
    XorInto(data_.data() + at, in, run);
    in += run;
    n -= run;
    at = 0;
  }
}

std::string quickXorHash::Sum(std::string b) const {
  // One scratch byte past the 20 catches the bits that run past bit 159.
  std::array<uint8_t, kSize + 1> cell{};
  unsigned bit = 0;  // (i × 11) mod 160, kept as i goes up
  for (std::size_t i = 0; i < kDataSize; ++i) {
    unsigned shifted = static_cast<unsigned>(data_[i]) << (bit % 8);
    cell[bit / 8] ^= static_cast<uint8_t>(shifted);
    cell[bit / 8 + 1] ^= static_cast<uint8_t>(shifted >> 8);
    bit += kShift;
    if (bit >= kWidthBits) bit -= kWidthBits;
  }
  // The cell wraps around: bit 160 is bit 0.
  cell[0] ^= cell[kSize];
  // The length, little-endian, into the last 64 bits.
  for (int k = 0; k < 8; ++k) cell[static_cast<std::size_t>(12 + k)] ^= static_cast<uint8_t>(size_ >> (8 * k));
  b.append(reinterpret_cast<const char*>(cell.data()), kSize);
  return b;
}

void quickXorHash::Reset() {
  data_.fill(0);
  size_ = 0;
}

std::unique_ptr<fs::hash::Digest> New() { return std::make_unique<quickXorHash>(); }

}  // namespace ferrow::backend::onedrive::quickxorhash
