/*
 * Builds the option tables that describe the settings of an HTTP server. Each table function lists
 * names and help texts only, and WithDefaults fills in the defaults by matching row names against
 * the fields of the record. A table is built on the first call and shared by later ones.
 */
#include "lib/http/config.h"

#include <map>

namespace ferrow::lib::http {

namespace {

namespace configstruct = fs::config::configstruct;

// WithDefaults gives each row the value its field has in a default-made
// record, so the defaults live once, as the records' initialisers.
template <configstruct::Record Rec>
fs::Options WithDefaults(fs::Options rows) {
  // A record made with no arguments holds the initialisers from config.h, for example 4096 in
  // MaxHeaderBytes, which becomes the default of the row "max_header_bytes".
  Rec defaults;
  std::map<std::string, fs::AnyValue, std::less<>> by_key;
  for (auto& item : configstruct::Items(defaults)) by_key.emplace(item.Name, std::move(item.Value));
  for (fs::Option& o : rows) {
    // Rows and fields meet by name, so their order does not matter here. A row whose name matches
    // no field keeps the Default it came with, and nothing reports it.
    if (auto it = by_key.find(o.Name); it != by_key.end()) o.Default = it->second;
  }
  return rows;
}

}  // namespace

// Row names must equal those in Config::Fields(), or the row loses its default. The static table
// makes the returned reference valid for later use, and its initialisation runs once even if
// several threads call first.
const fs::Options& ConfigInfo() {
  static const fs::Options table = WithDefaults<Config>({
      {.Name = "addr", .Help = "IPaddress:Port or :Port to bind server to"},
      {.Name = "server_read_timeout", .Help = "Timeout for server reading data"},
      {.Name = "server_write_timeout", .Help = "Timeout for server writing data"},
      {.Name = "max_header_bytes", .Help = "Maximum size of request header"},
      {.Name = "cert", .Help = "TLS PEM key (concatenation of certificate and CA certificate)"},
      {.Name = "key", .Help = "TLS PEM Private key"},
      {.Name = "client_ca", .Help = "Client certificate authority to verify clients with"},
      {.Name = "baseurl", .Help = "Prefix for URLs - leave blank for root"},
      {.Name = "min_tls_version", .Help = "Minimum TLS version that is acceptable"},
      {.Name = "allow_origin", .Help = "Origin which cross-domain request (CORS) can be executed from"},
  });
  return table;
}

// Only the "salt" row gets a default that is not empty, DefaultAuthSalt; the other fields of
// AuthConfig start as empty texts.
const fs::Options& AuthConfigInfo() {
  static const fs::Options table = WithDefaults<AuthConfig>({
      {.Name = "htpasswd", .Help = "A htpasswd file - if not provided no authentication is done"},
      {.Name = "realm", .Help = "Realm for authentication"},
      {.Name = "user", .Help = "User name for authentication"},
      {.Name = "pass", .Help = "Password for authentication", .Sensitive = true},
      {.Name = "salt", .Help = "Password hashing salt"},
      {.Name = "user_from_header", .Help = "User name from a defined HTTP header"},
  });
  return table;
}

const fs::Options& TemplateConfigInfo() {
  static const fs::Options table = WithDefaults<TemplateConfig>({
      {.Name = "template", .Help = "User-specified template"},
  });
  return table;
}

}  // namespace ferrow::lib::http
