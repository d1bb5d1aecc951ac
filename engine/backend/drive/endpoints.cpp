#include "backend/drive/endpoints.h"

#include <mutex>

#include "backend/drive/drive_settings.h"
#include "base/environ/environ.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

Endpoints& InForce() {
  static Endpoints e = BuiltEndpoints();
  return e;
}

bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535 && s.front() != '0';
}

}  // namespace

Endpoints BuiltEndpoints() {
  return Endpoints{.APIRoot = std::string(kBuiltAPIRoot),
                   .WebHost = std::string(kBuiltWebHost),
                   .AuthURL = std::string(kBuiltAuthURL),
                   .TokenURL = std::string(kBuiltTokenURL)};
}

Endpoints GetEndpoints() {
  std::lock_guard lock(Mu());
  return InForce();
}

void SetEndpoints(Endpoints e) {
  std::lock_guard lock(Mu());
  InForce() = std::move(e);
}

std::optional<Endpoints> testEndpoints(std::string_view address) {
  std::string_view a = address;
  if (a.ends_with("/")) a.remove_suffix(1);
  std::string_view port;
  for (std::string_view host : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
    if (a.starts_with(host)) port = a.substr(host.size());
  }
  if (!IsPort(port)) return std::nullopt;
  const std::string base(a);
  return Endpoints{.APIRoot = base + "/", .WebHost = base, .AuthURL = base + "/o/oauth2/auth",
                   .TokenURL = base + "/token"};
}

void applyTestEndpoint() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto value = environ::Lookup(kTestEndpointVariable);
    if (!value) return;
    if (auto e = testEndpoints(*value)) {
      SetEndpoints(*e);
      return;
    }
    fs::Errorf(nullptr, "%s ignored: only http://127.0.0.1:PORT or http://[::1]:PORT is accepted",
               kTestEndpointVariable);
  });
}

}  // namespace ferrow::backend::drive
