// Writing a multipart/related body (RFC 2387) of two parts, a record and
// the content it describes, streamed from the content's reader so that
// content of any size passes through without being held:
//
//   auto body = mime::NewRelatedBody(R"({"name":"a.jpg"})", "image/jpeg", file, size);
//   req.Header.Set("Content-Type", body->ContentType());
//   req.ContentLength = body->Length();   // -1 when size is unknown
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io/io.h"

namespace ferrow::mime {

class RelatedBody final : public io::Reader {
 public:
  // The record part goes first as "application/json; charset=UTF-8", then
  // the content part with content_type; content must outlive the body.
  // content_length is the content's size, -1 when not known.
  RelatedBody(std::string_view record_json, std::string_view content_type, io::Reader& content,
              int64_t content_length);

  // "multipart/related; boundary=..."
  std::string ContentType() const { return "multipart/related; boundary=" + boundary_; }
  const std::string& Boundary() const { return boundary_; }
  // The length of the whole body, -1 when the content's is not known.
  int64_t Length() const;

  io::IOResult Read(io::Bytes p) override;

 private:
  std::string boundary_;
  std::string head_;
  std::string tail_;
  io::Reader& content_;
  int64_t content_length_;
  int stage_ = 0;  // 0 head, 1 content, 2 tail, 3 done
  std::size_t pos_ = 0;
};

std::unique_ptr<RelatedBody> NewRelatedBody(std::string_view record_json, std::string_view content_type,
                                            io::Reader& content, int64_t content_length);

}  // namespace ferrow::mime
