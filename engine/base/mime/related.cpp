/*
 * Produces a two-part body as one stream: the constructor builds the text around the content, and
 * Read pulls the content itself from its reader only as it is asked for. stage_ leads Read from
 * head_ through the content to tail_, with pos_ counting within the string being sent. Length adds
 * up the same three pieces, so it holds only if the reader delivers exactly content_length_ bytes.
 */
#include "base/mime/related.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace ferrow::mime {

namespace {

// 30 random bytes in hexadecimal: content holding the delimiter by chance
// is beyond any real risk.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; i++) {
    // The low 8 bits of each draw give two digits, so 30 draws make 60 characters, within the 70
    // that RFC 2046 allows a boundary.
    const auto b = static_cast<unsigned>(rd()) & 0xff;
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

RelatedBody::RelatedBody(std::string_view record_json, std::string_view content_type, io::Reader& content,
                         int64_t content_length)
    : boundary_(RandomBoundary()), content_(content), content_length_(content_length) {
  head_ = "--" + boundary_ + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  head_ += record_json;
  head_ += "\r\n--" + boundary_ + "\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

int64_t RelatedBody::Length() const {
  if (content_length_ < 0) return -1;
  return static_cast<int64_t>(head_.size() + tail_.size()) + content_length_;
}

io::IOResult RelatedBody::Read(io::Bytes p) {
  if (p.empty()) return {};
  for (;;) {
    if (stage_ == 0 || stage_ == 2) {
      const std::string& text = stage_ == 0 ? head_ : tail_;
      if (pos_ < text.size()) {
        const std::size_t n = std::min(p.size(), text.size() - pos_);
        std::memcpy(p.data(), text.data() + pos_, n);
        pos_ += n;
        return {n, {}};
      }
      stage_++;
      pos_ = 0;
      continue;
    }
    if (stage_ == 1) {
      io::IOResult r = content_.Read(p);
      if (r.err == io::ErrEOF) {
        // Bytes that come together with the end are passed on without it, since the tail must
        // still follow.
        stage_ = 2;
        if (r.n > 0) return {r.n, {}};
        continue;
      }
      return r;
    }
    return {0, io::ErrEOF};
  }
}

std::unique_ptr<RelatedBody> NewRelatedBody(std::string_view record_json, std::string_view content_type,
                                            io::Reader& content, int64_t content_length) {
  return std::make_unique<RelatedBody>(record_json, content_type, content, content_length);
}

}  // namespace ferrow::mime
