// Taking transfer accounting off a stream and putting it back.
//
// A layer that transforms data between the accounting and the destination
// (the encryption overlay) reads the inner stream and hands on its own
// stream wrapped again, so accounting stays outermost and counts the bytes
// the destination reads.
//
//   auto [inner, wrap] = accounting::UnWrap(in);
//   std::unique_ptr<io::Reader> out = wrap(MakeTransform(inner));
#pragma once

#include <functional>
#include <memory>

#include "base/io/io.h"

namespace ferrow::fs::accounting {

// Accounter is a stream that counts what is read through it.
class Accounter {
 public:
  virtual ~Accounter() = default;
  // The stream being counted.
  virtual io::Reader& OldStream() = 0;
  // A stream that reads in and counts into the same transfer.
  virtual std::unique_ptr<io::Reader> WrapStream(std::unique_ptr<io::Reader> in) = 0;
};

using WrapFn = std::function<std::unique_ptr<io::Reader>(std::unique_ptr<io::Reader>)>;

struct UnWrapped {
  io::Reader& in;
  WrapFn wrap;
};

// UnWrap gives the stream inside any accounting and the function that puts
// another stream into the same accounting; a stream without accounting is
// given back unchanged with a wrap that changes nothing.
inline UnWrapped UnWrap(io::Reader& in) {
  if (auto* acc = dynamic_cast<Accounter*>(&in)) {
    return {acc->OldStream(), [acc](std::unique_ptr<io::Reader> r) { return acc->WrapStream(std::move(r)); }};
  }
  return {in, [](std::unique_ptr<io::Reader> r) { return r; }};
}

}  // namespace ferrow::fs::accounting
