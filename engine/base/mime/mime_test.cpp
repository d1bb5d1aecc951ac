/*
 * Checks media type parsing and formatting, the multipart reader and RelatedBody, using tables of
 * inputs and streams cut into small reads. Trickle hands out a body a few bytes at a time,
 * ReadAllParts runs a MultipartReader over it and copies each part into a Got, and the tests
 * compare those with what went in. The failure tables hold exact message texts, so a reworded
 * error needs its table entry changed too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/mime/mediatype.h"
#include "base/mime/multipart.h"
#include "base/mime/related.h"

namespace ferrow::mime {
namespace {

TEST(MediaType, TypesParametersAndFailures) {
  struct Case {
    std::string in;
    std::string type;
    std::map<std::string, std::string> params;
    // Empty for an input that must parse; otherwise the exact message, and type and params are not
    // compared.
    std::string err;
  };
  // In "C:\dir\f.txt" the single backslashes stay, because d and f are token characters; the
  // doubled ones in the "attachment" case shrink to one, because a backslash is itself a special
  // character. That case also ends in a lone ";", which is allowed. "a=b c" fails because only a
  // ";" or the end may follow the value b.
  const Case cases[] = {
      {"text/plain", "text/plain", {}, ""},
      {" Multipart/Form-Data ; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}, ""},
      {"form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"", "form-data",
       {{"name", "file"}, {"filename", "a \"b\".txt"}}, ""},
      {"attachment; filename=\"..\\\\a\\\\b.txt\";", "attachment", {{"filename", "..\\a\\b.txt"}}, ""},
      {"text/plain; charset = utf-8", "text/plain", {{"charset", "utf-8"}}, ""},
      {"form-data; filename=\"C:\\dir\\f.txt\"", "form-data", {{"filename", "C:\\dir\\f.txt"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"; a=b", "", {}, "mime: no media type"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text/plain junk", "", {}, "mime: unexpected content after media subtype"},
      {"text/plain; a", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=\"open", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=b c", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(mt) << c.in;
      EXPECT_EQ(mt.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().Message();
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

// Gives at most step bytes a read, so that boundaries fall between reads.
class Trickle final : public io::Reader {
 public:
  Trickle(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  io::IOResult Read(io::Bytes p) override {
    // The end comes as a read of its own with 0 bytes, not together with the last data.
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    // step_ has to be above zero, or reads would go on giving 0 bytes and no error until the
    // multipart reader gives up with ErrNoProgress.
    const std::size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// What is kept of a part after the reader has moved on. A header that is absent shows as "", the
// same as an empty one.
struct Got {
  std::string disposition, type, data;
};

Result<std::vector<Got>> ReadAllParts(io::Reader& body, std::string_view boundary, bool skipData = false) {
  MultipartReader mr(body, boundary);
  std::vector<Got> out;
  for (;;) {
    auto part = mr.NextPart();
    // ErrEOF from NextPart is the normal end of the parts; another error, from the headers or the
    // data, is passed to the test.
    if (!part && part.error() == io::ErrEOF) return out;
    if (!part) return Unexpected(part.error());
    // The names are asked for in a different case than the bodies use, which works because both
    // the stored keys and the lookup are in lower case. The strings are copied out now, since the
    // next NextPart replaces the part.
    Got g{(*part)->Header("CONTENT-DISPOSITION").value_or(""), (*part)->Header("content-type").value_or(""), ""};
    // When the data is left unread, the next NextPart has to read past it by itself.
    if (!skipData) {
      auto data = io::ReadAll(**part);
      if (!data) return Unexpected(data.error());
      g.data = *data;
    }
    out.push_back(g);
  }
}

TEST(Multipart, PartsWithDataThatLooksLikeABoundary) {
  // The first part holds two near misses: "--XyNot" departs from the boundary after "Xy", and
  // "--XyZmore" has all of it but goes on with an "m", which may not follow a boundary. "--XyZ"
  // with trailing blanks is a real one. The CR LF before a boundary belongs to the boundary, so
  // the data ends at "more", and the two later parts are empty.
  const std::string body =
      "preamble to be ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line one\r\n--XyNot a boundary\r\n--XyZmore\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data;\r\n"
      "  name=\"note\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"b.bin\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n"
      "epilogue";
  // A step of 1 splits the delimiters and header lines at each possible place; body.size() offers
  // the whole body at once.
  for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(7), body.size()}) {
    SCOPED_TRACE(step);
    Trickle in(body, step);
    auto parts = ReadAllParts(in, "XyZ");
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].disposition, "form-data; name=\"upload\"; filename=\"a.txt\"");
    EXPECT_EQ((*parts)[0].type, "text/plain");
    EXPECT_EQ((*parts)[0].data, "line one\r\n--XyNot a boundary\r\n--XyZmore");
    EXPECT_EQ((*parts)[1].disposition, "form-data; name=\"note\"") << "a header continued on the next line";
    EXPECT_EQ((*parts)[1].data, "");
    EXPECT_EQ((*parts)[2].type, "");
    EXPECT_EQ((*parts)[2].data, "");
  }
  // Parts whose data nobody reads are skipped whole.
  Trickle in(body, 5);
  auto skipped = ReadAllParts(in, "XyZ", true);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ(skipped->size(), 3u);
}

TEST(Multipart, BrokenBodies) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    std::string body;
    std::string err;
  };
  // Where the body stops decides the message. Before the first boundary or within a header,
  // NextPart reports its own EOF text; within a part's data the reader's "unexpected EOF" comes
  // through. The last case has a single header line of over 1 MiB.
  const Case cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no boundary at all", "multipart: NextPart: EOF"},
      {head + "data that never ends", "unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data", "multipart: NextPart: EOF"},
      {"--b junk\r\n\r\n--b--", "multipart: expecting a new Part; got line \"--b junk\""},
      {"--b\r\nno colon here\r\n\r\n--b--", "malformed MIME header line: \"no colon here\""},
      {"--b\r\nX: " + std::string((1 << 20) + 10, 'x') + "\r\n\r\n--b--", "multipart: message too large"},
  };
  for (const Case& c : cases) {
    Trickle in(c.body, 4096);
    auto parts = ReadAllParts(in, "b");
    ASSERT_FALSE(parts) << c.err;
    EXPECT_EQ(parts.error().Message(), c.err);
  }
}

// Formatting writes what parsing reads back, and refuses what no header
// may carry.
TEST(MediaType, FormatRoundTrips) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> params;
    // Empty where FormatMediaType must refuse the input.
    std::string want;
  };
  const Case cases[] = {
      {"Text/Plain", {{"charset", "utf-8"}}, "text/plain; charset=utf-8"},
      {"text/plain", {{"b", "2"}, {"A", "1"}}, "text/plain; a=1; b=2"},
      {"form-data", {{"filename", "a \"b\".txt"}}, "form-data; filename=\"a \\\"b\\\".txt\""},
      {"image/svg+xml", {}, "image/svg+xml"},
      {"text/", {}, ""},
      {"text plain", {}, ""},
      {"text/plain", {{"bad key", "x"}}, ""},
      {"text/plain", {{"k", "line\r\nbreak"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.want) << c.type;
    if (c.want.empty()) continue;
    auto back = ParseMediaType(c.want);
    ASSERT_TRUE(back) << c.want;
    // Compared with want rather than with the input, since names change to lower case on the way:
    // "Text/Plain" comes back as "text/plain".
    EXPECT_EQ(FormatMediaType(back->type, back->params), c.want);
  }
}

// A record and content of every byte value come back whole through the
// reader, whatever the size of the reads, and the announced length is the
// body's.
TEST(Multipart, RelatedBodyStreamsRecordAndContent) {
  std::string content;
  for (int i = 0; i < 3 * 256; i++) content += static_cast<char>(i & 0xff);
  // After 768 bytes, each value three times, the content ends with the characters that open a
  // delimiter, right before the real one; the reader must give them back as data.
  content += "\r\n--";
  for (std::size_t step : {std::size_t(1), std::size_t(5), std::size_t(1) << 16}) {
    SCOPED_TRACE(step);
    Trickle source(content, step);
    RelatedBody body(R"({"name":"a"})", "application/octet-stream", source, static_cast<int64_t>(content.size()));
    ASSERT_TRUE(body.ContentType().starts_with("multipart/related; boundary="));
    auto whole = io::ReadAll(body);
    ASSERT_TRUE(whole);
    // The length has to count the boundaries and part headers as well as the content.
    EXPECT_EQ(static_cast<int64_t>(whole->size()), body.Length());
    Trickle again(*whole, step);
    auto parts = ReadAllParts(again, body.Boundary());
    ASSERT_TRUE(parts) << parts.error().Message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].type, "application/json; charset=UTF-8");
    EXPECT_EQ((*parts)[0].data, R"({"name":"a"})");
    EXPECT_EQ((*parts)[1].type, "application/octet-stream");
    EXPECT_EQ((*parts)[1].data, content);
  }
  // A content length of -1 means unknown, and the length of the whole body is then -1 too.
  Trickle unknown(content, 7);
  EXPECT_EQ(RelatedBody("{}", "x/y", unknown, -1).Length(), -1);
}

}  // namespace
}  // namespace ferrow::mime
