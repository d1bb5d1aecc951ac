// Reading a multipart body (RFC 2046) part by part, each part's data as a
// stream, so that a part of any size passes through without being held:
//
//   mime::MultipartReader mr(body, mt->params.at("boundary"));
//   for (;;) {
//     auto part = mr.NextPart();
//     if (!part && part.error() == io::ErrEOF) break;  // the closing boundary
//     if (!part) return part.error();
//     Upload((*part)->Header("Content-Disposition"), **part);  // reads to the boundary
//   }
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace ferrow::mime {

class MultipartReader;

// One part: its headers, and its data up to the next boundary.
class Part final : public io::Reader {
 public:
  // The first value of a header, by name in any letter case; the form
  // field's name and file name are parameters of "Content-Disposition".
  std::optional<std::string> Header(std::string_view name) const;

  // Reads the part's data; ErrEOF at the boundary that ends it.
  io::IOResult Read(io::Bytes p) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader* r) : r_(r) {}

  MultipartReader* r_;
  std::map<std::string, std::string> headers_;  // names in lower case
  bool done_ = false;
};

class MultipartReader {
 public:
  // The body is read only through this reader from now on.
  MultipartReader(io::Reader& body, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // NextPart skips what is left of the current part and gives the next
  // one, valid until the following call. After the closing boundary it
  // gives ErrEOF. A body that ends before that fails with
  // "multipart: NextPart: EOF"; a part's headers beyond 1 MiB with
  // "multipart: message too large"; a boundary line followed by anything
  // but white space with "multipart: expecting a new Part; got line %q".
  Result<Part*> NextPart();

 private:
  friend class Part;
  // Fill reads more of the body into the buffer; false at its end.
  Result<bool> Fill();
  io::IOResult ReadPart(io::Bytes p);
  Result<std::string> ReadLine();

  static constexpr std::size_t kMaxHeaderBytes = 1 << 20;

  io::Reader& body_;
  std::string delimiter_;  // CR LF "--" boundary
  std::string buf_;        // read from the body, not yet taken
  std::size_t pos_ = 0;    // the first byte of buf_ not taken
  bool eof_ = false;       // the body gave its last byte
  bool finished_ = false;  // the closing boundary was read
  std::optional<Part> part_;
};

}  // namespace ferrow::mime
