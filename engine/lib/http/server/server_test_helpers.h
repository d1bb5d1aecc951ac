// Helpers of the server tests: servers on 127.0.0.1 port 0 and the curl
// command as their client.
#pragma once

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
  std::string err;  // curl's standard error

  bool Has(const std::string& name) const { return headers.contains(name); }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Curl runs curl with args and the URL and parses the last answer; a
// runner (such as setpriv and its options) goes before curl.
inline Reply Curl(const std::vector<std::string>& args, const std::string& url,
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
  std::string text = out->stdout_data;
  // Skip interim answers ("HTTP/1.1 100 Continue").
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/") || end == std::string::npos) return r;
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
    for (std::size_t i = 1; i < lines.size(); i++) {
      const std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(lines[i].substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(strfmt::TrimSpace(lines[i].substr(colon + 1))));
    }
    r.body = rest;
    return r;
  }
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

inline Reply Get(const std::string& url, std::vector<std::string> args = {}) { return Curl(args, url); }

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
