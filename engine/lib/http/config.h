// The option records of the engine's HTTP servers (remote control and
// metrics): where to listen, TLS, authentication and page templates. Each
// record has its option table; a server's block copies the tables under a
// prefix of its own ("rc_", "metrics_").
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "fs/config/configstruct/configstruct.h"
#include "fs/option.h"
#include "fs/parseduration.h"

namespace ferrow::lib::http {

// The password-hashing salt a server uses unless the salt option is set.
// Changing it changes the hashes of every stored password.
inline constexpr std::string_view DefaultAuthSalt = "Kv7TnRw3";

// Where and how a server listens.
struct Config {
  std::vector<std::string> ListenAddr{"127.0.0.1:8080"};  // addr
  fs::Duration ServerReadTimeout{time::Hour};              // server_read_timeout
  fs::Duration ServerWriteTimeout{time::Hour};             // server_write_timeout
  int MaxHeaderBytes = 4096;                               // max_header_bytes
  std::string TLSCert;                                     // cert
  std::string TLSKey;                                      // key
  std::string ClientCA;                                    // client_ca
  std::string BaseURL;                                     // baseurl
  std::string MinTLSVersion = "tls1.0";                    // min_tls_version
  std::string AllowOrigin;                                 // allow_origin

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"addr", &Config::ListenAddr, "ListenAddr"},
                      Field{"server_read_timeout", &Config::ServerReadTimeout, "ServerReadTimeout"},
                      Field{"server_write_timeout", &Config::ServerWriteTimeout, "ServerWriteTimeout"},
                      Field{"max_header_bytes", &Config::MaxHeaderBytes, "MaxHeaderBytes"},
                      Field{"cert", &Config::TLSCert, "TLSCert"},
                      Field{"key", &Config::TLSKey, "TLSKey"},
                      Field{"client_ca", &Config::ClientCA, "ClientCA"},
                      Field{"baseurl", &Config::BaseURL, "BaseURL"},
                      Field{"min_tls_version", &Config::MinTLSVersion, "MinTLSVersion"},
                      Field{"allow_origin", &Config::AllowOrigin, "AllowOrigin"}};
  }
};

// Who may use a server.
struct AuthConfig {
  std::string HtPasswd;        // htpasswd
  std::string Realm;           // realm
  std::string BasicUser;       // user
  std::string BasicPass;       // pass
  std::string Salt{DefaultAuthSalt};  // salt
  std::string UserFromHeader;  // user_from_header

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"htpasswd", &AuthConfig::HtPasswd, "HtPasswd"},
                      Field{"realm", &AuthConfig::Realm, "Realm"},
                      Field{"user", &AuthConfig::BasicUser, "BasicUser"},
                      Field{"pass", &AuthConfig::BasicPass, "BasicPass"},
                      Field{"salt", &AuthConfig::Salt, "Salt"},
                      Field{"user_from_header", &AuthConfig::UserFromHeader, "UserFromHeader"}};
  }
};

// The page template of a server's directory listings.
struct TemplateConfig {
  std::string Path;  // template

  static constexpr auto Fields() {
    using fs::config::configstruct::Field;
    return std::tuple{Field{"template", &TemplateConfig::Path, "Path"}};
  }
};

// The option tables of the three records, rows in field order, defaults
// taken from a default-made record.
const fs::Options& ConfigInfo();
const fs::Options& AuthConfigInfo();
const fs::Options& TemplateConfigInfo();

}  // namespace ferrow::lib::http
