// Helpers of the server tests: servers on 127.0.0.1 port 0 and curl (the
// library in this process, or the program) as their client.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/net.h"
#include "base/process/process.h"
#include "base/strfmt/strings.h"
#include "lib/http/server/server.h"
#include "testing/httpserver.h"

namespace ferrow::lib::http::server::testhelp {

struct Reply {
  int status = 0;  // 0: no HTTP answer (connection or handshake failed)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string err;  // curl's error message

  bool Has(const std::string& name) const { return headers.contains(name); }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// ParseAnswers reads what `curl -i` prints: the answers' heads, each
// followed by its body, the interim ones ("HTTP/1.1 100 Continue") passed
// over; r gets the last.
inline void ParseAnswers(std::string text, Reply& r) {
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/") || end == std::string::npos) return;
    std::string head = text.substr(0, end);
    std::string rest = text.substr(end + 4);
    const std::vector<std::string_view> lines = strfmt::Split(head, "\r\n");
    const std::vector<std::string_view> first = strfmt::Split(lines[0], " ");
    const int status = first.size() > 1 ? std::stoi(std::string(first[1])) : 0;
    if (status == 100) {
      text = rest;
      continue;
    }
    r.status = status;
    r.headers.clear();
    for (std::size_t i = 1; i < lines.size(); i++) {
      const std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(lines[i].substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(strfmt::TrimSpace(lines[i].substr(colon + 1))));
    }
    r.body = rest;
    return;
  }
}

// CurlProgram runs the curl program with args and the URL and parses the
// last answer; a runner (such as setpriv and its options) goes before curl.
inline Reply CurlProgram(const std::vector<std::string>& args, const std::string& url,
                         const std::vector<std::string>& runner = {}) {
  std::vector<std::string> argv = runner;
  argv.insert(argv.end(), {"curl", "-s", "-S", "-i", "--max-time", "20"});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto out = process::Run(context::Background(), process::Command{.argv = argv});
  Reply r;
  if (!out) {
    r.err = out.error().Message();
    return r;
  }
  r.err = out->stderr_data;
  ParseAnswers(out->stdout_data, r);
  return r;
}

// Curl asks for the URL through libcurl in this process, given the curl
// program's options for it (those of these tests: -H, -X, -d, -I, -k,
// --cacert, --cert, --key, --tls-max, --tlsv1.3, --max-time and
// --unix-socket), and gives the last answer, as the program would show it.
// It needs no curl program, which a Windows machine may not have.
inline Reply Curl(const std::vector<std::string>& args, const std::string& url) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  Reply r;
  if (global != CURLE_OK) {
    r.err = curl_easy_strerror(global);
    return r;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  std::string text;  // heads and bodies, as curl -i prints them
  char error[CURL_ERROR_SIZE] = {};
  // The options that take a text, and the texts given, kept until the
  // request is made (libcurl keeps a pointer to the data it posts).
  static const std::map<std::string, CURLoption> kTextOptions = {
      {"-X", CURLOPT_CUSTOMREQUEST}, {"-d", CURLOPT_POSTFIELDS}, {"--cacert", CURLOPT_CAINFO},
      {"--cert", CURLOPT_SSLCERT},   {"--key", CURLOPT_SSLKEY},  {"--unix-socket", CURLOPT_UNIX_SOCKET_PATH},
  };
  std::vector<std::pair<CURLoption, std::string>> texts;
  long min_tls = CURL_SSLVERSION_DEFAULT, max_tls = CURL_SSLVERSION_MAX_DEFAULT, max_time = 20;
  bool insecure = false, head = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& opt = args[i];
    if (opt == "-k" || opt == "-I") {
      (opt == "-k" ? insecure : head) = true;
      continue;
    }
    if (opt == "--tlsv1.3") {
      min_tls = CURL_SSLVERSION_TLSv1_3;
      continue;
    }
    if (i + 1 == args.size()) {
      ADD_FAILURE() << "Curl: " << opt << " needs a value";
      return r;
    }
    const std::string& value = args[++i];
    if (const auto text = kTextOptions.find(opt); text != kTextOptions.end()) {
      texts.emplace_back(text->second, value);
    } else if (opt == "-H") {
      headers = curl_slist_append(headers, value.c_str());
    } else if (opt == "--max-time") {
      max_time = std::stol(value);
    } else if (opt == "--tls-max") {
      max_tls = value == "1.3" ? CURL_SSLVERSION_MAX_TLSv1_3 : CURL_SSLVERSION_MAX_TLSv1_2;
    } else {
      ADD_FAILURE() << "Curl: no such option here: " << opt;
      return r;
    }
  }
  using Sink = size_t (*)(char*, size_t, size_t, void*);
  const Sink append = [](char* p, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, size * n);
    return size * n;
  };
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, max_time);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &text);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, min_tls | max_tls);
  if (insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  for (const auto& [option, value] : texts) curl_easy_setopt(e, option, value.c_str());
  if (head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  const CURLcode done = curl_easy_perform(e);
  curl_slist_free_all(headers);
  if (done != CURLE_OK) r.err = error[0] ? error : curl_easy_strerror(done);
  ParseAnswers(std::move(text), r);
  return r;
}

// A connection to the loopback port; -1 when it failed.
inline int Connect(int port) { return static_cast<int>(platform::DialLoopback(port)); }

// Raw sends the bytes on a fresh connection and gives what comes back
// until the server closes it or nothing comes for timeout_ms.
inline std::string Raw(int port, std::string_view request, int timeout_ms = 5000) {
  const platform::Socket s = platform::DialLoopback(port);
  if (s < 0) return "";
  (void)platform::Send(s, request.data(), request.size());
  std::string got;
  char buf[65536];
  while (platform::WaitSocket(s, false, timeout_ms)) {
    const int64_t n = platform::Recv(s, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  platform::CloseSocket(s);
  return got;
}

// Certificates for every test of the binary, made once.
inline testing::TestPKI& PKI() {
  static testing::TestPKI* pki = new testing::TestPKI();
  return *pki;
}

inline Reply Get(const std::string& url, const std::vector<std::string>& args = {}) { return Curl(args, url); }

// A served server with one route "/*" answering "ok" and the path seen.
inline std::unique_ptr<Server> Start(std::vector<Option> opts, const Context& ctx = context::Background()) {
  auto s = NewServer(ctx, std::move(opts));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  if (!s) return nullptr;
  (*s)->Router().Handle("", "/*", [](ResponseWriter& w, Request& r) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.WriteString("ok " + r.URL());
  });
  (*s)->Serve();
  return std::move(*s);
}

inline Config Local(std::vector<std::string> addrs = {"127.0.0.1:0"}) {
  Config c;
  c.ListenAddr = std::move(addrs);
  return c;
}

}  // namespace ferrow::lib::http::server::testhelp
