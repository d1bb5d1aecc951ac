/*
 * Splits a multipart body into its parts, in order and one at a time. Fill appends input to buf_,
 * where pos_ marks the first byte not yet used; ReadPart hands out data up to the next delimiter
 * and ReadLine takes header lines. NextPart drains what is left of the current part, steps over
 * the delimiter and reads the next headers. There is a single part_, so a Part pointer is good
 * only until the next call of NextPart.
 */
#include "base/mime/multipart.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errors/new.h"
#include "base/strfmt/utf8.h"

namespace ferrow::mime {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const Error& ErrBodyEnded() {
  static const Error err = errors::Text("multipart: NextPart: EOF");
  return err;
}

}  // namespace

// ---- Part -------------------------------------------------------------------

std::optional<std::string> Part::Header(std::string_view name) const {
  // NextPart stores the names in lower case, so the lookup has to lower its argument too.
  auto it = headers_.find(utf8::ToLower(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

io::IOResult Part::Read(io::Bytes p) {
  if (done_) return {0, io::ErrEOF};
  return r_->ReadPart(p);
}

// ---- MultipartReader --------------------------------------------------------

// The buffer starts with the CR LF of a delimiter, so that a body which
// opens with its first boundary matches like any later one; bytes before
// it (a preamble) are read as a part of their own and dropped.
MultipartReader::MultipartReader(io::Reader& body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), buf_("\r\n") {
  // Stands for the preamble. Draining it brings pos_ to the first delimiter, which NextPart then
  // steps over.
  part_.emplace(Part(this));
}

Result<bool> MultipartReader::Fill() {
  if (eof_) return false;
  // Drops the used front only once it is at least half the buffer, so no more bytes are moved than
  // dropped: with 60 of 100 used, 40 move. Views into buf_ do not survive this call, which is why
  // ReadPart takes avail anew each round.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::array<char, 32 * 1024> chunk;
  for (int tries = 0; tries < 100; tries++) {
    io::IOResult r = body_.Read(chunk);
    buf_.append(chunk.data(), r.n);
    if (r.err == io::ErrEOF) {
      eof_ = true;
      // The last bytes may arrive together with ErrEOF; they count as progress, and the next call
      // gives false.
      return r.n > 0;
    }
    if (r.err) return Unexpected(r.err);
    if (r.n > 0) return true;
  }
  return Unexpected(io::ErrNoProgress);
}

io::IOResult MultipartReader::ReadPart(io::Bytes p) {
  for (;;) {
    std::string_view avail = std::string_view(buf_).substr(pos_);
    std::size_t at = avail.find(delimiter_);
    // The boundary ends a part only when a blank, a line end or the "--"
    // of the closing boundary follows it; else it is data.
    bool needMore = false;
    while (at != std::string_view::npos) {
      if (at + delimiter_.size() == avail.size()) {
        // The byte after the match decides whether it is a boundary. Until it arrives the question
        // stays open; at the end of the body the match stands.
        needMore = !eof_;
        break;
      }
      const char next = avail[at + delimiter_.size()];
      if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '-') break;
      at = avail.find(delimiter_, at + 1);
    }
    std::size_t n;
    if (needMore) {
      // Bytes ahead of the match are data either way and can go out now.
      n = at;
    } else if (at != std::string_view::npos) {
      if (at == 0) {
        // The delimiter is not consumed here: NextPart counts on pos_ still standing at it.
        part_->done_ = true;
        return {0, io::ErrEOF};
      }
      n = at;
    } else {
      // The last bytes may be the start of a delimiter still arriving.
      n = avail.size() >= delimiter_.size() ? avail.size() - (delimiter_.size() - 1) : 0;
    }
    // With the 5-byte delimiter of boundary "b" and 12 bytes without a match, 8 go out and 4 are
    // held back.
    if (n > 0) {
      n = std::min(n, p.size());
      std::memcpy(p.data(), avail.data(), n);
      pos_ += n;
      return {n, nullptr};
    }
    auto more = Fill();
    if (!more) return {0, more.error()};
    if (!*more) return {0, io::ErrUnexpectedEOF};
  }
}

Result<std::string> MultipartReader::ReadLine() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      // Lines may end in LF alone or in CR LF.
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    // Keeps a line that never ends from growing the buffer without bound.
    if (buf_.size() - pos_ > kMaxHeaderBytes) return Unexpected(errors::Text("multipart: message too large"));
    auto more = Fill();
    if (!more) return Unexpected(more.error());
    if (!*more) return Unexpected(ErrBodyEnded());
  }
}

Result<Part*> MultipartReader::NextPart() {
  if (finished_) return Unexpected(io::ErrEOF);
  if (part_ && !part_->done_) {
    std::array<char, 32 * 1024> scratch;
    for (;;) {
      io::IOResult r = part_->Read(scratch);
      if (r.err == io::ErrEOF) break;
      if (r.err == io::ErrUnexpectedEOF) return Unexpected(ErrBodyEnded());
      if (r.err) return Unexpected(r.err);
    }
  }
  // The buffer now starts with the delimiter that ended the last part.
  pos_ += delimiter_.size();
  // Two bytes are needed to tell the closing "--" from an ordinary line end.
  while (buf_.size() - pos_ < 2) {
    auto more = Fill();
    if (!more) return Unexpected(more.error());
    if (!*more) return Unexpected(ErrBodyEnded());
  }
  if (std::string_view(buf_).substr(pos_, 2) == "--") {
    finished_ = true;
    part_.reset();
    return Unexpected(io::ErrEOF);
  }
  auto rest = ReadLine();
  if (!rest) return Unexpected(rest.error());
  if (!TrimBlanks(*rest).empty()) {
    // substr(2) leaves the delimiter's CR LF out of the message.
    return Unexpected(errors::New("multipart: expecting a new Part; got line %q", delimiter_.substr(2) + *rest));
  }
  std::map<std::string, std::string> headers;
  // The value a continuation line is added to; map entries stay in place when others are inserted,
  // so the pointer holds.
  std::string* last = nullptr;
  std::size_t total = 0;
  for (;;) {
    auto line = ReadLine();
    if (!line) return Unexpected(line.error());
    total += line->size();
    if (total > kMaxHeaderBytes) return Unexpected(errors::Text("multipart: message too large"));
    if (line->empty()) break;
    if ((line->front() == ' ' || line->front() == '\t') && last != nullptr) {
      *last += " " + std::string(TrimBlanks(*line));
      continue;
    }
    const auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return Unexpected(errors::New("malformed MIME header line: %q", *line));
    }
    auto [it, added] = headers.emplace(utf8::ToLower(TrimBlanks(std::string_view(*line).substr(0, colon))),
                                       std::string(TrimBlanks(std::string_view(*line).substr(colon + 1))));
    // For a repeated name the first value stays, and nothing may be appended to it.
    last = added ? &it->second : nullptr;
  }
  part_.emplace(Part(this));
  part_->headers_ = std::move(headers);
  return &*part_;
}

}  // namespace ferrow::mime
