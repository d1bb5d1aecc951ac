/*
 * Turns an Opts record into an HTTP request, sends it and turns the answer into a result or an
 * error. CallJSON and CallXML wrap their documents in a writer and a decoder for callCodec, which
 * picks the body, or a multipart form, and hands on to Call. Call merges the client's defaults
 * with the call's own settings under a shared lock, releases it, signs and sends. A multipart body
 * is written by a thread into a pipe while the transport reads the other end, after a dry run has
 * measured the framing. The decoders drain and close the response body whether or not they
 * succeed.
 */
#include "lib/rest/rest.h"

#include <pugixml.hpp>

#include <mutex>
#include <stop_token>
#include <thread>

#include "base/encoding/base64.h"
#include "base/io/pipe.h"
#include "base/strfmt/format.h"
#include "fs/open_options.h"
#include "lib/random/random.h"

namespace ferrow::lib::rest {

namespace {

// The HTML character entities that XML lacks, as UTF-8.
const std::map<std::string_view, std::string_view>& HTMLEntities() {
  // Built once on first use. Keys and values view string literals, so they stay valid for the
  // whole run.
  static const std::map<std::string_view, std::string_view> kEntities = {
      {"nbsp", "\u00a0"},  {"iexcl", "\u00a1"}, {"cent", "\u00a2"},   {"pound", "\u00a3"},  {"yen", "\u00a5"},
      {"sect", "\u00a7"},  {"copy", "\u00a9"},  {"laquo", "\u00ab"},  {"reg", "\u00ae"},    {"deg", "\u00b0"},
      {"plusmn", "\u00b1"}, {"para", "\u00b6"}, {"middot", "\u00b7"}, {"raquo", "\u00bb"},  {"iquest", "\u00bf"},
      {"times", "\u00d7"}, {"divide", "\u00f7"}, {"ndash", "\u2013"}, {"mdash", "\u2014"},  {"lsquo", "\u2018"},
      {"rsquo", "\u2019"}, {"ldquo", "\u201c"}, {"rdquo", "\u201d"},  {"bull", "\u2022"},   {"hellip", "\u2026"},
      {"euro", "\u20ac"},  {"trade", "\u2122"}, {"auml", "\u00e4"},   {"ouml", "\u00f6"},   {"uuml", "\u00fc"},
      {"Auml", "\u00c4"},  {"Ouml", "\u00d6"},  {"Uuml", "\u00dc"},   {"szlig", "\u00df"},  {"eacute", "\u00e9"},
      {"egrave", "\u00e8"}, {"agrave", "\u00e0"}, {"aacute", "\u00e1"}, {"ccedil", "\u00e7"}, {"ntilde", "\u00f1"},
  };
  return kEntities;
}

// Swaps known HTML names for UTF-8 and copies all else unchanged, so XML's own entities such as
// &amp; still reach the XML parser.
std::string ReplaceHTMLEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      auto semi = text.find(';', i);
      // The distance bound admits names of up to 9 characters. For "&eacute;" the distance is 7
      // and the name is the 6 characters between.
      if (semi != std::string_view::npos && semi - i <= 10) {
        auto it = HTMLEntities().find(text.substr(i + 1, semi - i - 1));
        if (it != HTMLEntities().end()) {
          out += it->second;
          // The loop's ++i then steps past the semicolon.
          i = semi;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

// EscapeQuotes makes a form field or file name one quoted header
// parameter: a backslash or double quote gets a backslash, and a control
// byte (CR and LF among them, which would end the header line) is
// percent-encoded.
std::string EscapeQuotes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // The unsigned copy keeps UTF-8 bytes from 0x80 up out of the control range, so they pass
    // unchanged, and makes the shift below give 0 to 15.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The multipart form framing.
class FormWriter {
 public:
  FormWriter(io::Writer& w, std::string boundary) : w_(w), boundary_(std::move(boundary)) {}
  Error Field(std::string_view name, std::string_view value) {
    if (Error err = Head(strfmt::Sprintf("Content-Disposition: form-data; name=\"%s\"\r\n", EscapeQuotes(name)))) {
      return err;
    }
    return io::WriteAll(w_, value);
  }
  Error FileHead(std::string_view name, std::string_view file) {
    return Head(strfmt::Sprintf("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                                "Content-Type: application/octet-stream\r\n",
                                EscapeQuotes(name), EscapeQuotes(file)));
  }
  // Without any part the closing delimiter starts the body, so it takes no line break before it.
  Error Close() { return io::WriteAll(w_, (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"); }

 private:
  // Opens a part: delimiter, header lines, then the blank line that ends them. From the second
  // part on, the delimiter begins with CRLF, which also ends the previous part's data. With
  // boundary B, field a=1 as the first part becomes "--B", its header, an empty line and "1".
  Error Head(const std::string& lines) {
    std::string text = (first_ ? "--" : "\r\n--") + boundary_ + "\r\n" + lines + "\r\n";
    first_ = false;
    return io::WriteAll(w_, text);
  }
  io::Writer& w_;
  std::string boundary_;
  bool first_ = true;
};

// Visits names in the order of params and stops at the first write error. MultipartUpload and
// MultipartBody both use it, which keeps the measured and the sent framing alike.
Error WriteFields(FormWriter& fw, const fshttp::Values& params) {
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (Error err = fw.Field(name, v)) return err;
    }
  }
  return {};
}

// The body of a streamed multipart form: a pipe filled by a writing task;
// the context's end closes the pipe with its error.
class MultipartBody : public io::Reader {
 public:
  MultipartBody(const Context& ctx, std::shared_ptr<io::Reader> in, fshttp::Values params, std::string content_name,
                std::string file_name, std::string boundary) {
    auto [r, w] = io::Pipe();
    r_ = r;
    w_ = w;
    auto state = state_;
    // If the context has already ended, the callback runs right here, before the thread starts. It
    // holds its own references to state and pipe and does not touch the members.
    stop_.emplace(ctx.StopToken(), [state, w, ctx] {
      std::lock_guard lock(state->mu);
      if (!state->finished) (void)w->CloseWithError(ctx.Err() ? ctx.Err() : context::Canceled);
    });
    // The thread works on copies and shared pointers only, so it needs nothing from this object or
    // from the caller's arguments.
    writer_ = std::thread([state, w, in, params = std::move(params), content_name = std::move(content_name),
                           file_name = std::move(file_name), boundary = std::move(boundary)] {
      FormWriter fw(*w, boundary);
      Error err;
      if (Error e = WriteFields(fw, params)) {
        err = errors::New("create metadata part: %w", e);
      } else if (in) {
        if (Error e2 = fw.FileHead(content_name, file_name)) {
          err = errors::New("failed to create form file: %w", e2);
        } else if (auto copied = io::Copy(*w, *in); !copied) {
          err = errors::New("failed to copy data: %w", copied.error());
        }
      }
      // The closing delimiter is written only after every part went through; a failed form stays
      // visibly incomplete.
      if (!err) {
        if (Error e3 = fw.Close()) err = errors::New("failed to close form: %w", e3);
      }
      // Setting finished and closing the pipe happen under one lock, so a late cancellation cannot
      // come between them. An empty err ends the body normally.
      std::lock_guard lock(state->mu);
      state->finished = true;
      (void)w->CloseWithError(err);
    });
  }
  // The order matters: closing the read end first makes the thread's pending or next write fail,
  // or the join could wait for a reader that is gone. The join still waits for a read of in that
  // is under way.
  ~MultipartBody() override {
    (void)r_->CloseWithError(nullptr);
    // Destroying the stop callback also waits for a run of it in progress on another thread.
    stop_.reset();
    if (writer_.joinable()) writer_.join();
  }
  io::IOResult Read(io::Bytes p) override { return r_->Read(p); }

 private:
  struct State {
    std::mutex mu;
    bool finished = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<io::PipeReader> r_;
  std::shared_ptr<io::PipeWriter> w_;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
  std::thread writer_;
};

}  // namespace

Client::Client(ClientPtr client) : c(std::move(client)), errorHandler(defaultErrorHandler) {}

// Like the other setters, takes the lock exclusively and returns the client for chaining. A call
// that has already copied its settings keeps the old ones.
Client& Client::SetErrorHandler(ErrorHandler fn) {
  std::unique_lock lock(mu);
  errorHandler = std::move(fn);
  return *this;
}

Client& Client::SetRoot(std::string_view root) {
  std::unique_lock lock(mu);
  rootURL = std::string(root);
  return *this;
}

Client& Client::SetSigner(SignerFn fn) {
  std::unique_lock lock(mu);
  signer = std::move(fn);
  return *this;
}

Client& Client::SetHeader(std::string_view name, std::string_view value) {
  std::unique_lock lock(mu);
  headers[std::string(name)] = std::string(value);
  return *this;
}

Client& Client::RemoveHeader(std::string_view name) {
  std::unique_lock lock(mu);
  headers.erase(std::string(name));
  return *this;
}

// Lets a throwaway Request encode the credentials. The lock is taken inside SetHeader; since
// shared_mutex is not recursive, it must not be held here.
Client& Client::SetUserPass(std::string_view user, std::string_view password) {
  Request dummy;
  dummy.SetBasicAuth(user, password);
  return SetHeader("Authorization", dummy.Header.Get("Authorization"));
}

// Pairs are joined in the given order, as in "a=1; b=2", without any escaping. The result replaces
// an earlier Cookie default.
Client& Client::SetCookie(const std::vector<std::pair<std::string, std::string>>& cookies) {
  std::string value;
  for (const auto& [name, v] : cookies) {
    if (!value.empty()) value += "; ";
    value += name + "=" + v;
  }
  return SetHeader("Cookie", value);
}

// Bypasses root, default headers, signer and status check.
Result<ResponsePtr> Client::Do(const Context& ctx, Request req) { return c->Do(ctx, std::move(req)); }

// Prepares the request under the shared lock, so calls can run side by side while setters wait.
// Without a transport answer resp is null; for an unsuccessful status both resp and err are set.
CallResult Client::Call(const Context& ctx, const Opts* opts) {
  std::shared_lock lock(mu);
  if (!opts) return {nullptr, errors::New("call() called with nil opts")};
  std::string url = !opts->RootURL.empty() ? opts->RootURL : rootURL;
  if (url.empty()) return {nullptr, errors::New("RootURL not set")};
  url += opts->Path;
  if (!opts->Parameters.empty()) url += "?" + fshttp::EncodeValues(opts->Parameters);
  auto parsed = fshttp::ParseURL(url);
  if (!parsed) return {nullptr, parsed.error()};
  Request req;
  req.Method = opts->Method.empty() ? "GET" : opts->Method;
  req.Url = *parsed;
  req.Body = opts->Body;
  // A given length of 0 drops the body even if one was set; a null ContentLength leaves it in
  // place.
  if (opts->ContentLength && *opts->ContentLength == 0) req.Body = nullptr;

  // Later entries win: client defaults, then ContentType and ContentRange, then ExtraHeaders, then
  // what the open options add. Keys are compared byte for byte, so an override must be spelled
  // like the default it replaces.
  std::map<std::string, std::string> gathered = headers;
  if (!opts->ContentType.empty()) gathered["Content-Type"] = opts->ContentType;
  if (!opts->ContentRange.empty()) gathered["Content-Range"] = opts->ContentRange;
  for (const auto& [k, v] : opts->ExtraHeaders) gathered[k] = v;
  fs::OpenOptionAddHeaders(opts->Options, gathered);
  if (opts->ContentLength) req.ContentLength = *opts->ContentLength;
  if (!opts->TransferEncoding.empty()) req.TransferEncoding = opts->TransferEncoding;
  if (opts->GetBody) req.GetBody = opts->GetBody;
  if (opts->Trailer) req.Trailer = *opts->Trailer;
  req.Close = opts->Close;
  for (const auto& [k, v] : gathered) {
    // An empty value leaves the header out, which lets a call suppress a client default.
    if (k.empty() || v.empty()) continue;
    // A leading '*' sends the rest of the name exactly as written: "*Wire-Case" goes out as
    // "Wire-Case".
    if (k.front() == '*') {
      req.Header.Add(k.substr(1), v);
    } else {
      req.Header.Add(fshttp::CanonicalHeaderKey(k), v);
    }
  }
  if (!opts->UserName.empty() || !opts->Password.empty()) req.SetBasicAuth(opts->UserName, opts->Password);

  // At most one redirect policy applies, NoRedirect before CheckRedirect before AuthRedirect. Each
  // gives a separate client pointer, so c itself stays as it is.
  ClientPtr client = c;
  if (opts->NoRedirect) {
    client = ClientWithNoRedirects(c);
  } else if (opts->CheckRedirect) {
    client = c->WithCheckRedirect(opts->CheckRedirect);
  } else if (opts->AuthRedirect) {
    client = ClientWithAuthRedirects(c);
  }
  // What is needed after the unlock is copied first, so neither the signer nor the network
  // exchange holds up a setter.
  SignerFn sign = signer;
  ErrorHandler handler = errorHandler;
  const bool ignore = opts->IgnoreStatus, no_response = opts->NoResponse;
  lock.unlock();

  if (sign) {
    if (Error err = sign(req)) return {nullptr, errors::New("signer failed: %w", err)};
  }
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return {nullptr, resp.error()};
  ResponsePtr r = std::move(*resp);
  if (ignore || (r->StatusCode >= 200 && r->StatusCode <= 299)) {
    // NoResponse matters only for accepted answers; other statuses go to the error handler with
    // their body unread.
    if (no_response) {
      Error err = drainAndClose(*r->Body);
      return {std::move(r), err};
    }
    return {std::move(r), {}};
  }
  lock.lock();
  Error err = handler(*r);
  // A handler that returns no error, or one without text, must not make a bad status look like
  // success, so a status line takes its place.
  if (!err || err.Message().empty()) err = errors::New("http error %d: %v", r->StatusCode, r->Status);
  return {std::move(r), err};
}

// Shared path of CallJSON and CallXML. A null write means there is no request document, a null
// decode leaves the response body for the caller to read and close.
CallResult Client::callCodec(const Context& ctx, const Opts* in, const Writer* write, const Decoder* decode,
                             std::string_view content_type) {
  if (!in) return Call(ctx, in);
  // The copy keeps changes to Body and ContentType away from the caller, but its ContentLength and
  // MultipartParams still point to the caller's data.
  Opts opts = *in;
  std::string written;
  if (write) {
    auto w = (*write)();
    if (!w) return {nullptr, w.error()};
    written = std::move(*w);
    // A Body set by the caller wins; the written document then serves only as the multipart
    // metadata field.
    if (!opts.Body) {
      opts.ContentType = std::string(content_type);
      opts.Body = std::make_shared<io::StringReader>(written);
    }
  }
  if (opts.MultipartParams || !opts.MultipartContentName.empty()) {
    fshttp::Values local;
    // The metadata value is appended to the caller's map if there is one, otherwise to a map that
    // lives for this call.
    fshttp::Values* params = opts.MultipartParams ? opts.MultipartParams : &local;
    if (!opts.MultipartMetadataName.empty()) (*params)[opts.MultipartMetadataName].push_back(written);
    auto mp = MultipartUpload(ctx, opts.Body, *params, opts.MultipartContentName, opts.MultipartFileName);
    if (!mp) return {nullptr, mp.error()};
    opts.Body = mp->body;
    opts.ContentType = mp->contentType;
    // The caller gives the length of the file data alone; afterwards its variable holds the whole
    // form's length.
    if (opts.ContentLength) *opts.ContentLength += mp->overhead;
  }
  CallResult res = Call(ctx, &opts);
  // After an error the body is not decoded, and with NoResponse it has already been drained and
  // closed.
  if (res.err || !decode || opts.NoResponse) return res;
  res.err = (*decode)(*res.resp);
  return res;
}

CallResult Client::CallJSON(const Context& ctx, const Opts* opts, const nlohmann::json* request,
                            nlohmann::json* response) {
  // Captures by reference, as callCodec runs it before returning. It is passed on only when
  // request is set, so the dereference never meets null.
  Writer w = [&]() -> Result<std::string> { return request->dump(); };
  Decoder d = [&](Response& r) { return DecodeJSON(r, *response); };
  return callCodec(ctx, opts, request ? &w : nullptr, response ? &d : nullptr, "application/json");
}

CallResult Client::CallXML(const Context& ctx, const Opts* opts, const pugi::xml_document* request,
                           pugi::xml_document* response) {
  Writer w = [&]() -> Result<std::string> {
    struct StringWriter : pugi::xml_writer {
      std::string out;
      // pugixml may deliver the document in several pieces, so each one is appended.
      void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    } sw;
    request->save(sw, "", pugi::format_raw | pugi::format_no_declaration);
    return sw.out;
  };
  Decoder d = [&](Response& r) { return DecodeXML(r, *response); };
  return callCodec(ctx, opts, request ? &w : nullptr, response ? &d : nullptr, "application/xml");
}

// The body is closed even when reading failed; a read error takes precedence over a close error.
Result<std::string> ReadBody(Response& resp) {
  auto all = io::ReadAll(*resp.Body);
  Error close = resp.Body->Close();
  if (!all) return all;
  if (close) return Unexpected(close);
  return all;
}

Error drainAndClose(io::ReadCloser& body) { return fshttp::DrainAndClose(body, fshttp::kMaxDrain); }

// Keeps an earlier error, so a decoding failure is not hidden by a later drain or close error.
void checkDrainAndClose(io::ReadCloser& body, Error& err) {
  Error e = drainAndClose(body);
  if (!err) err = e;
}

Error DecodeJSON(Response& resp, nlohmann::json& out) {
  auto all = io::ReadAll(*resp.Body);
  Error err;
  if (!all) {
    err = all.error();
  } else {
    // The last argument turns exceptions off: bad input gives a discarded value instead. An empty
    // body or extra text after the value counts as bad input.
    out = nlohmann::json::parse(*all, nullptr, false);
    if (out.is_discarded()) err = errors::New("invalid character in JSON response");
  }
  checkDrainAndClose(*resp.Body, err);
  return err;
}

Error DecodeXML(Response& resp, pugi::xml_document& out) {
  auto all = io::ReadAll(*resp.Body);
  Error err;
  if (!all) {
    err = all.error();
  } else {
    std::string text = ReplaceHTMLEntities(*all);
    // pugixml parses a copy of the text, so the local string may go away. An error offset counts
    // bytes after entity replacement, where "&eacute;" has shrunk from 8 bytes to 2.
    pugi::xml_parse_result r = out.load_buffer(text.data(), text.size());
    if (!r) err = errors::New("XML syntax error at offset %d: %s", static_cast<int64_t>(r.offset), r.description());
  }
  checkDrainAndClose(*resp.Body, err);
  return err;
}

std::string URLPathEscape(std::string_view path) { return fshttp::PathEscape(path); }

Error defaultErrorHandler(Response& resp) {
  auto body = fshttp::ReadErrorBody(resp);
  if (!body) return errors::New("error reading error out of body: %w", body.error());
  return errors::New("HTTP error %v (%v) returned body: %q", resp.StatusCode, resp.Status,
                     fshttp::ErrorBodyText(*body));
}

// Builds the form twice: once into memory without the file's data to learn the overhead, once as a
// stream. A null in gives a form of fields only.
Result<Multipart> MultipartUpload(const Context& ctx, std::shared_ptr<io::Reader> in, const fshttp::Values& params,
                                  std::string_view contentName, std::string_view fileName) {
  std::string boundary;
  {
    // 30 random bytes become 60 hex digits, within the 70 characters that MIME allows for a
    // boundary.
    std::string raw(30, '\0');
    auto got = io::ReadFull(random::CryptoReader(), io::Bytes(raw.data(), raw.size()));
    if (got.err) return Unexpected(got.err);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) {
      boundary += kHex[c >> 4];
      boundary += kHex[c & 15];
    }
  }
  io::Buffer overhead;
  {
    // Must write the same boundary, fields and names as MultipartBody, or the announced length
    // would be wrong. With no fields, content name "f" and file name "n", the file head takes 162
    // bytes and the end 68, so overhead is 230.
    FormWriter fw(overhead, boundary);
    if (Error err = WriteFields(fw, params)) return Unexpected(err);
    if (in) {
      if (Error err = fw.FileHead(contentName, fileName)) return Unexpected(err);
    }
    if (Error err = fw.Close()) return Unexpected(err);
  }
  Multipart m;
  m.contentType = "multipart/form-data; boundary=" + boundary;
  m.overhead = static_cast<int64_t>(overhead.Len());
  m.body = std::make_shared<MultipartBody>(ctx, std::move(in), params, std::string(contentName), std::string(fileName),
                                           boundary);
  return m;
}

ClientPtr ClientWithNoRedirects(const ClientPtr& c) {
  return c->WithCheckRedirect([](Request&, const std::vector<std::shared_ptr<const Request>>&) {
    return fshttp::ErrUseLastResponse;
  });
}

// The header is taken from the previous hop, not the first request. Once a hop to another origin
// has dropped it, a redirect back to the start does not restore it.
ClientPtr ClientWithAuthRedirects(const ClientPtr& c) {
  return c->WithCheckRedirect([](Request& next, const std::vector<std::shared_ptr<const Request>>& via) -> Error {
    if (via.size() >= 10) return errors::New("stopped after 10 redirects");
    // Relies on via holding at least one request, the latest last.
    const Request& prev = *via.back();
    std::string auth = prev.Header.Get("Authorization");
    // The credential goes only where it came from: same scheme, host and port.
    if (!auth.empty() && fshttp::SameOrigin(prev.Url, next.Url)) {
      next.Header.Set("Authorization", auth);
    } else {
      next.Header.Del("Authorization");
    }
    return {};
  });
}

}  // namespace ferrow::lib::rest
