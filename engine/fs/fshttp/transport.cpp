/*
 * Builds HTTP clients from a context's global options and wraps each exchange of the platform
 * transport with the engine's own steps. NewClientCustom calls NewTransportCustom, which completes
 * the platform settings, lets the caller adjust them, and only then creates the Transport.
 * Transport::RoundTrip then prepares and checks the request, dumps it if asked, runs the exchange,
 * dumps and counts the result, and compares clocks. Transports share the dump lock, the set of
 * hosts already compared and the metrics pointer, which each one copies when it is constructed.
 */
#include "fs/fshttp/transport.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <re2/re2.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/token_bucket.h"
#include "fs/log.h"

namespace ferrow::fs::fshttp {

// Null until set, and a transport constructed while it is null counts nothing for its whole life.
std::shared_ptr<Metrics> sharedHTTPMetrics;

namespace {

// A dump takes four log calls; holding this across them keeps the dumps of concurrent requests
// from interleaving.
std::mutex dumpOutputLock;
// Guards clockComparedHosts. Lookups happen for each response and take it shared; inserting or
// clearing takes it exclusively.
std::shared_mutex clockComparedMu;
std::set<std::string> clockComparedHosts;

// The low five bits (1 + 2 + 4 + 8 + 16). A flag value of 32 alone therefore does not turn on
// dumping here.
constexpr DumpFlags kTransportDump{31};

bool DumpAny(DumpFlags d) { return (d.Uint64() & kTransportDump.Uint64()) != 0; }
bool DumpHas(DumpFlags d, DumpFlags bit) { return (d.Uint64() & bit.Uint64()) != 0; }

Result<std::string> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return Unexpected(errors::New("open %s: %s", name, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the PEM certificates of a text.
int CountCertificates(const std::string& pem) {
  // Counting stops at the first certificate that cannot be read, or at the end of the text. The
  // result matters to NewTransportCustom only as zero or not zero.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// The request in the form it goes on the wire, for a dump.
std::string RequestWire(const Request& req, bool body, bool gzip, std::string_view body_text) {
  std::string out = req.Method + " " + req.Url.RequestURI() + " HTTP/1.1\r\n";
  out += "Host: " + req.HostField() + "\r\n";
  for (const auto& l : req.Header.Lines()) out += l.Key + ": " + l.Value + "\r\n";
  // A positive length is shown as such and a negative one, meaning unknown, as chunked; a length
  // of 0 shows neither line.
  if (req.Body && req.ContentLength > 0) out += strfmt::Sprintf("Content-Length: %d\r\n", req.ContentLength);
  if (req.Body && req.ContentLength < 0) out += "Transfer-Encoding: chunked\r\n";
  // Shown when compression is on and the request does not carry its own value.
  if (gzip && !req.Header.Has("Accept-Encoding")) out += "Accept-Encoding: gzip\r\n";
  out += "\r\n";
  if (body) out += body_text;
  return out;
}

std::string ResponseWire(const Response& resp, bool body, std::string_view body_text) {
  // Needs no body to be present: body_text is used only when body is true.
  std::string out = (resp.Proto.empty() ? "HTTP/1.1" : resp.Proto) + " " + resp.Status + "\r\n";
  for (const auto& l : resp.Header.Lines()) out += l.Key + ": " + l.Value + "\r\n";
  out += "\r\n";
  if (body) out += body_text;
  return out;
}

// The headers whose values a dump shows only with auth: credentials and
// the cookies that stand for a signed-in session.
bool IsAuthHeaderName(std::string_view name) {
  std::string lower = LowerASCII(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "x-auth-token" || lower == "cookie" ||
         lower == "set-cookie";
}

}  // namespace

// Copies the dump line by line and masks header values, then runs the two patterns over the whole
// result. A header line is cut at the line feed, so its carriage return counts as part of the
// value: "Authorization: Bearer abc" plus CR has a value of 11 characters and becomes
// "Authorization: XXXX".
std::string cleanAuths(std::string_view dump, bool mask_values) {
  std::string out;
  out.reserve(dump.size());
  std::size_t pos = 0;
  while (pos < dump.size()) {
    std::size_t eol = dump.find('\n', pos);
    std::string_view line = dump.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // The separator is colon and space, just as RequestWire and ResponseWire write it.
    std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos && IsAuthHeaderName(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 2));
      std::size_t value = line.size() - (colon + 2);
      out.append(std::min<std::size_t>(value, 4), 'X');
    } else {
      out.append(line);
    }
    // A last line without a line feed ends the copy here, so none is added.
    if (eol == std::string_view::npos) break;
    out += '\n';
    pos = eol + 1;
  }
  if (mask_values) {
    // Compiled once, on first use. The value pattern steps over backslash escapes, so a quote
    // escaped inside a token does not end the match early.
    static const RE2 json(R"re("(access_token|refresh_token|client_secret|code)"(\s*:\s*)"(?:[^"\\]|\\.)*")re");
    // The name has to follow the start of the text, an ampersand, a question mark or a line feed,
    // so "zipcode=1" is left alone. The value runs to the next ampersand or line end: "GET
    // /cb?code=abc HTTP/1.1" becomes "GET /cb?code=XXXX".
    static const RE2 form(R"re((^|[&?\n])(access_token|refresh_token|client_secret|code)=[^&\r\n]*)re");
    RE2::GlobalReplace(&out, json, R"re("\1"\2"XXXX")re");
    RE2::GlobalReplace(&out, form, R"re(\1\2=XXXX)re");
  }
  return out;
}

void resetClockComparedHosts() {
  std::unique_lock lock(clockComparedMu);
  clockComparedHosts.clear();
}

// A host is recorded only after its date has been parsed and compared, so a missing or unreadable
// Date leaves it to be checked on its next response.
void checkServerTime(const Request& req, const Response& resp, time::Time now) {
  std::string host = req.Host.empty() ? req.Url.Host : req.Host;
  {
    std::shared_lock lock(clockComparedMu);
    if (clockComparedHosts.contains(host)) return;
  }
  std::string date = resp.Header.Get("Date");
  if (date.empty()) return;
  Result<time::Time> server = ParseHTTPDate(date);
  if (!server) {
    fs::Debugf(nullptr, "Couldn't parse Date: from server %s: %q: %v", host, date, server.error());
    return;
  }
  // Positive when the local clock is ahead of the server. A difference of exactly five minutes
  // gives no warning.
  time::Duration diff = now.Sub(*server);
  if (diff > 5 * time::Minute || diff < -5 * time::Minute) {
    fs::Logf(nullptr, "Time may be set wrong - time from %q is %v different from this computer", host, diff);
  }
  // A shared lock cannot be upgraded, so the first one was released and the exclusive one is taken
  // afresh. Inserting a host that is already there changes nothing.
  std::unique_lock lock(clockComparedMu);
  clockComparedHosts.insert(host);
}

// Hands out a snapshot: the caller's pointer keeps the old list alive and unchanged even if
// SetCertificates swaps in a new one meanwhile.
std::shared_ptr<const std::vector<Certificate>> TLSConfig::Certificates() const {
  std::lock_guard lock(mu_);
  return certs_;
}

void TLSConfig::SetCertificates(std::vector<Certificate> certs) {
  // The new list is built before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<const std::vector<Certificate>>(std::move(certs));
  std::lock_guard lock(mu_);
  certs_ = std::move(next);
}

Dialer NewDialer(const Context& ctx) {
  ConfigInfoPtr ci = GetConfig(ctx);
  Dialer d;
  d.ConnectTimeout = ci->ConnectTimeout.AsDuration();
  d.KeepAlive = 30 * time::Second;
  d.timeout = ci->Timeout.AsDuration();
  d.tclass = ci->TrafficClass;
  // Left unset when no bind address is configured.
  if (!ci->BindAddr.empty()) d.LocalAddr = platform::IP(ci->BindAddr.begin(), ci->BindAddr.end());
  return d;
}

Metrics::Metrics(std::shared_ptr<prometheus::Family<prometheus::Counter>> status_code)
    : StatusCode(std::move(status_code)) {}

// Without a family there is nothing to register. Inc and Count have no such check and need one to
// be present.
std::vector<std::shared_ptr<prometheus::Collectable>> Metrics::Collectors() const {
  if (!StatusCode) return {};
  return {StatusCode};
}

void Metrics::Inc(std::string_view host, std::string_view method, std::string_view code) {
  // Add returns the existing counter for a label set seen before and creates it otherwise.
  StatusCode->Add({{"host", std::string(host)}, {"method", std::string(method)}, {"code", std::string(code)}})
      .Increment();
}

double Metrics::Count(std::string_view host, std::string_view method, std::string_view code) const {
  prometheus::Labels labels{{"host", std::string(host)}, {"method", std::string(method)}, {"code", std::string(code)}};
  // Add would create the series, so asking first keeps a mere read from adding a zero counter to
  // the exported metrics.
  if (!StatusCode->Has(labels)) return 0;
  return StatusCode->Add(labels).Value();
}

std::shared_ptr<Metrics> NewMetrics(std::string_view ns) {
  auto family = std::make_shared<prometheus::Family<prometheus::Counter>>(std::string(ns) + "_http_status_code", "",
                                                                            prometheus::Labels{});
  return std::make_shared<Metrics>(std::move(family));
}

// The class declares ci ahead of dump, userAgent and headers, so it is already set when they read
// from it. Those members are copies taken now.
Transport::Transport(std::unique_ptr<HTTPTransport> t, ConfigInfoPtr config)
    : transport_(std::move(t)),
      ci(std::move(config)),
      dump(ci->Dump),
      userAgent(ci->UserAgent),
      headers(ci->Headers),
      metrics(sharedHTTPMetrics) {}

// RoundTrip makes the same test without reloadMutex. Repeating it under the lock lets threads that
// waited see the certificate just installed and return without loading it again.
void Transport::reloadCertificates() {
  std::lock_guard lock(reloadMutex);
  auto certs = transport_->TLSClientConfig->Certificates();
  if (certs->empty() || !certs->front().HasLeaf) return;
  // With the margin of 30 seconds, a certificate with exactly 30 seconds left is kept and one with
  // 29 is reloaded.
  if (certs->front().NotAfter.Sub(time::SystemClock().Now()) >= certExpiryMargin) return;
  auto pair = LoadKeyPair(ci->ClientCert, ci->ClientKey, ci->ClientPass);
  // The next statement dereferences pair, so this depends on Fatalf not returning.
  if (!pair) fs::Fatalf(nullptr, "Failed to load --client-cert/--client-key pair: %v", pair.error());
  transport_->TLSClientConfig->SetCertificates({std::move(*pair)});
}

// Changes req in place: headers are set on it, and a dump with bodies also replaces its body and
// length. The filter runs after the configured headers so that it sees them, and the header check
// follows it to cover what it adds.
Result<ResponsePtr> Transport::RoundTrip(Request& req) {
  if (auto certs = transport_->TLSClientConfig->Certificates();
      !certs->empty() && certs->front().HasLeaf &&
      certs->front().NotAfter.Sub(time::SystemClock().Now()) < certExpiryMargin) {
    reloadCertificates();
  }
  accounting::LimitTPS(req.Ctx);
  req.Header.Set("User-Agent", userAgent);
  // Applied after the user agent, with the name put in canonical form, so a configured User-Agent
  // is set over the default one.
  for (const auto& h : headers) req.Header.Set(CanonicalHeaderKey(h->Key), h->Value);
  if (filterRequest) filterRequest(req);
  // Before the dump too: a line break in a header would forge log lines.
  if (Error err = CheckHeaders(req)) return Unexpected(err);

  const bool dumping = DumpAny(dump);
  // Masking is the default; only the auth flag shows credentials in clear.
  const bool mask = !DumpHas(dump, DumpAuth);
  if (dumping) {
    const bool with_body = DumpHas(dump, DumpBodies) || DumpHas(dump, DumpRequests);
    std::string body_text;
    if (with_body && req.Body) {
      // The dump shows the body, so it is read here and sent from memory.
      auto all = io::ReadAll(*req.Body);
      if (!all) return Unexpected(all.error());
      body_text = std::move(*all);
      // The length is now known, so a body of unknown length is both shown and sent with its real
      // size while bodies are dumped.
      req.ContentLength = static_cast<int64_t>(body_text.size());
      req.Body = std::make_shared<io::StringReader>(body_text);
    }
    std::string wire = RequestWire(req, with_body, !transport_->DisableCompression, body_text);
    if (mask) wire = cleanAuths(wire, true);
    // Held for the logging only, never across the exchange, so a slow server does not hold up
    // other dumps.
    std::lock_guard lock(dumpOutputLock);
    fs::Debugf(nullptr, "%s", std::string(60, '>'));
    // The address of req appears in both dumps and lets a reader pair a response with its request
    // when several are in flight.
    fs::Debugf(nullptr, "%s (req 0x%x)", "HTTP REQUEST", reinterpret_cast<uintptr_t>(&req));
    fs::Debugf(nullptr, "%s", wire);
    fs::Debugf(nullptr, "%s", std::string(60, '>'));
  }

  auto resp = transport_->RoundTrip(req);

  if (dumping) {
    std::string text;
    if (!resp) {
      text = strfmt::Sprintf("Error: %v", resp.error());
    } else {
      const bool with_body = DumpHas(dump, DumpBodies) || DumpHas(dump, DumpResponses);
      std::string body_text;
      if (with_body) {
        // Reading uses up the body, so it is closed whether or not the read worked, and the caller
        // gets a copy served from memory. A failed read returns at once, before the response is
        // counted.
        auto all = io::ReadAll(*(*resp)->Body);
        (void)(*resp)->Body->Close();
        if (!all) return Unexpected(all.error());
        body_text = std::move(*all);
        (*resp)->Body = StringBody(body_text);
      }
      text = ResponseWire(**resp, with_body, body_text);
      if (mask) text = cleanAuths(text, true);
    }
    std::lock_guard lock(dumpOutputLock);
    fs::Debugf(nullptr, "%s", std::string(60, '<'));
    fs::Debugf(nullptr, "%s (req 0x%x)", "HTTP RESPONSE", reinterpret_cast<uintptr_t>(&req));
    fs::Debugf(nullptr, "%s", text);
    fs::Debugf(nullptr, "%s", std::string(60, '<'));
  }

  if (metrics) {
    // An exchange that failed without a response is counted under code "0".
    metrics->Inc(req.HostField(), req.Method, resp ? strfmt::Sprintf("%d", (*resp)->StatusCode) : std::string("0"));
  }
  if (resp) checkServerTime(req, **resp, req.Ctx.Clock().Now());
  return resp;
}

std::shared_ptr<Transport> NewTransportCustom(const Context& ctx, const Customise& customise) {
  ConfigInfoPtr ci = GetConfig(ctx);
  auto t = std::make_unique<HTTPTransport>();
  if (!ci->HTTPProxy.empty()) {
    auto u = ParseURL(ci->HTTPProxy);
    if (u) {
      t->Proxy = *u;
    } else {
      // A bad proxy option does not stop construction; the error is kept and requests fail with
      // it. The URL is redacted because it may hold a password.
      t->ProxyErr = errors::New("failed to set --http-proxy from %q: %w", RedactURL(ci->HTTPProxy), u.error());
    }
  }
  // One more than the configured workers. With 8 checkers and 4 transfers this is 13, which gives
  // 26 idle connections per host and 52 in total.
  const int parallel = ci->Checkers + ci->Transfers + 1;
  t->MaxIdleConnsPerHost = 2 * parallel;
  t->MaxIdleConns = 4 * parallel;
  t->IdleConnTimeout = 60 * time::Second;
  t->TLSHandshakeTimeout = ci->ConnectTimeout.AsDuration();
  t->ResponseHeaderTimeout = ci->Timeout.AsDuration();
  t->ExpectContinueTimeout = ci->ExpectContinueTimeout.AsDuration();
  t->DisableKeepAlives = ci->DisableHTTPKeepAlives;
  t->TLSClientConfig = std::make_shared<TLSConfig>();
  t->TLSClientConfig->InsecureSkipVerify = ci->InsecureSkipVerify;
  // True when exactly one of the two is set; both or neither is accepted.
  if (ci->ClientCert.empty() != ci->ClientKey.empty()) {
    fs::Fatalf(nullptr, "Both --client-cert and --client-key must be set");
  }
  if (!ci->ClientCert.empty()) {
    auto pair = LoadKeyPair(ci->ClientCert, ci->ClientKey, ci->ClientPass);
    if (!pair) fs::Fatalf(nullptr, "Failed to load --client-cert/--client-key pair: %v", pair.error());
    t->TLSClientConfig->SetCertificates({std::move(*pair)});
  }
  for (const auto& file : ci->CaCert) {
    auto pem = ReadFile(file);
    if (!pem) fs::Fatalf(nullptr, "Failed to read --ca-cert file %q : %v", file, pem.error());
    // A file that reads well but holds no certificate is refused here, at construction, rather
    // than showing up later as failed handshakes.
    if (CountCertificates(*pem) == 0) fs::Fatalf(nullptr, "Failed to add certificates from --ca-cert file %q", file);
    // The added line feed keeps the END line of one file from running into the BEGIN line of the
    // next.
    t->TLSClientConfig->RootCAs += *pem + "\n";
  }
  t->DisableCompression = ci->NoGzip;
  // Connections are dialled with the options of the transport's context.
  t->DialContext = [made = ctx](const Context&) { return NewDialer(made); };
  if (DumpAny(ci->Dump)) {
    fs::Debugf(nullptr,
               "You have specified to dump information. Please be noted that the Accept-Encoding as shown may not be "
               "correct in the request and the response may not show Content-Encoding if the HTTP library decodes "
               "gzip by itself, in which case the body is shown decompressed.");
  }
  t->HTTP2 = !ci->DisableHTTP2;
  // Runs after the options have been applied, so it can override them. The Transport does not
  // exist yet, so its copies of the dump flags, user agent and headers are out of reach.
  if (customise) customise(*t);
  return std::make_shared<Transport>(std::move(t), ci);
}

std::shared_ptr<Transport> NewTransport(const Context& ctx) { return NewTransportCustom(ctx, nullptr); }

ClientPtr NewClientCustom(const Context& ctx, const Customise& customise) {
  auto t = NewTransportCustom(ctx, customise);
  // The jar is attached after customise has run, replacing one set there, and before the client
  // exists to send a request.
  if (GetConfig(ctx)->Cookie) t->Platform().Jar = sharedCookieJar();
  return std::make_shared<Client>(std::move(t));
}

ClientPtr NewClient(const Context& ctx) { return NewClientCustom(ctx, nullptr); }

}  // namespace ferrow::fs::fshttp
