/*
 * Tests authentication and cross-origin headers from outside: servers are started with a given
 * configuration, curl sends the requests, and status, headers, body and log lines are compared.
 * Stored hashes come from htpasswd and openssl, or from their recorded output on Windows, so the
 * hashing is not measured against itself. Where log lines matter, the capture is created before
 * the server, because some are written while it starts. The test of a changing htpasswd file sets
 * modification times by hand, since those decide when the file is read again.
 */
#include "lib/http/server/auth.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/encoding/base64.h"
#include "base/strfmt/format.h"
#include "lib/http/server/server_test_helpers.h"
#include "testing/httpserver.h"
#include "testing/log_capture.h"

namespace ferrow::lib::http::server {
namespace {

using testhelp::Curl;
using testhelp::Local;
using testhelp::PKI;
using testhelp::Start;

// Makes the directory but not the file. One left by an earlier run may still be there, so callers
// start by truncating or removing it.
std::string Temp(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/ferrow-auth-test";
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

#if defined(_WIN32)
// Runs a tool that is not ours (htpasswd, openssl) and gives what it
// printed. Windows has neither program, and under Wine a Linux program
// started from the Windows side leaves no process to wait for: what these
// commands printed on Linux stands in.
std::string Tool(const std::vector<std::string>& argv) {
  // The key is the command's words joined by spaces, so a changed argument in a test needs a new
  // entry here. Salts that htpasswd picks at random do no harm: a check reads the salt from the
  // stored hash.
  static const std::map<std::string, std::string> printed = {
      {"htpasswd -n -b -s sha sha-pw", "sha:{SHA}O/MvdjOwOQpt8I9HBSVZugThPMw="},
      {"htpasswd -n -b -B bcrypt bcrypt-pw", "bcrypt:$2y$05$8LqgG0PpyduzsGPcoLpOPeElV6aX8wb6uAXzTRzDnPey3NFso/S0."},
      {"htpasswd -n -b -m apr apr-pw", "apr:$apr1$FK0UKcTa$dD653AcFMh32CbcIkWNsH1"},
      {"htpasswd -n -b -d des des-pw", "des:Bfa9rxURaQ4Ho"},
      {"htpasswd -n -b -B ann one", "ann:$2y$05$nw4TR8Bc9RzwnZ762J7r3.83CP4q3lsmg.pbSxji/x2t4p/UBRuS."},
      {"htpasswd -n -b -s ann two", "ann:{SHA}rXguzax3D8brmmLkT5CHP7l/sms="},
      {"htpasswd -n -b -m ann three", "ann:$apr1$qswtl.mw$xe42kGBXWqLPPTOAW8i5t/"},
      {"openssl passwd -1 -salt s4ltS4lt md5-pw", "$1$s4ltS4lt$8w02k3u0YeKUrLZ3bwktp."},
      {"openssl passwd -apr1 -salt q7Zx apr1-pw", "$apr1$q7Zx$Pj1UfAmXJVZhpY6a2lfd20"},
      {"openssl passwd -1 -salt Kv7TnRw3 ", "$1$Kv7TnRw3$Tz44c.RDjK0d13QIGRxHp."},
  };
  std::string command;
  // An empty argument still adds its space, which is why the key for the empty password ends in
  // one.
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  const auto it = printed.find(command);
  // A missing entry fails the test but does not stop it; the caller goes on with an empty string.
  EXPECT_NE(it, printed.end()) << "no line recorded for " << command;
  return it == printed.end() ? "" : it->second;
}
#else
// Runs a tool that is not ours (htpasswd, openssl) and gives what it
// printed.
std::string Tool(std::vector<std::string> argv) {
  // The tool must be installed: a failed run fails the test, shows its error output and gives "".
  // Trimming takes off the newline after the printed line.
  auto out = process::Run(context::Background(), process::Command{.argv = std::move(argv)});
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->stderr_data : out.error().Message());
  return out ? std::string(strfmt::TrimSpace(out->stdout_data)) : "";
}
#endif

// Writes the line htpasswd makes for user in form (-s, -B, -m or -d) to
// the file: alone when fresh, else after its lines.
void Htpasswd(const std::string& path, bool fresh, const std::string& form, const std::string& user,
              const std::string& pass) {
  // -n prints the line instead of changing a file and -b takes the password from the arguments, so
  // no prompt waits for input.
  const std::string line = Tool({"htpasswd", "-n", "-b", form, user, pass});
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // next call. Binary mode keeps "\n" as it is on Windows.
  std::ofstream(path, std::ios::binary | (fresh ? std::ios::trunc : std::ios::app)) << line << "\n";
}

// An htpasswd file with one user of each stored form, every line made by a
// tool that is not ours.
std::string MakeHtpasswd() {
  const std::string path = Temp("users.htpasswd");
  // Only this first call truncates; the later ones append, so it has to stay first.
  Htpasswd(path, true, "-s", "sha", "sha-pw");
  Htpasswd(path, false, "-B", "bcrypt", "bcrypt-pw");
  Htpasswd(path, false, "-m", "apr", "apr-pw");
  // A form CheckSecret does not take. It has two fields like the others, so the file still parses
  // and just this user is refused.
  Htpasswd(path, false, "-d", "des", "des-pw");
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // Has one field where the other lines have two: if comments were not skipped, the field count
  // would fail and every user would be refused.
  out << "# a comment\n";
  out << "md5:" << Tool({"openssl", "passwd", "-1", "-salt", "s4ltS4lt", "md5-pw"}) << "\n";
  out << "apr1:" << Tool({"openssl", "passwd", "-apr1", "-salt", "q7Zx", "apr1-pw"}) << "\n";
  return path;
}

// Takes the text before encoding, so a case can send credentials that lack the colon.
std::vector<std::string> Basic(const std::string& user_pass) {
  return {"-H", "Authorization: Basic " + base64::Encode(base64::StdEncoding, user_pass)};
}

std::vector<std::string> Creds(const std::string& user, const std::string& pass) {
  return Basic(user + ":" + pass);
}

TEST(AuthTest, StoredFormsFromOtherTools) {
  // With the salt given, openssl's output is fixed and the whole text can be compared, magic and
  // salt included.
  EXPECT_EQ(MD5Crypt("md5-pw", "s4ltS4lt"), Tool({"openssl", "passwd", "-1", "-salt", "s4ltS4lt", "md5-pw"}));
  // An empty password skips both loops that run over the password's length, leaving the prefix,
  // the salt and the rounds.
  EXPECT_EQ(MD5Crypt("", "Kv7TnRw3"), Tool({"openssl", "passwd", "-1", "-salt", "Kv7TnRw3", ""}));
  const std::string sha = "{SHA}" + base64::Encode(base64::StdEncoding, std::string("\x5b\xaa\x61\xe4\xc9\xb9\x3f\x3f\x06\x82\x25\x0b\x6c\xf8\x33\x1b\x7e\xe6\x8f\xd8", 20));
  EXPECT_TRUE(CheckSecret("password", sha));
  EXPECT_FALSE(CheckSecret("Password", sha));
  // Three parts here and one in the next line, where MD5-crypt needs four.
  EXPECT_FALSE(CheckSecret("x", "$1$only-three"));
  EXPECT_FALSE(CheckSecret("x", "plain"));
}

// Runs a table of requests, each against a new server, and checks the form of every refusal as
// well as its status.
TEST(AuthTest, RequestsByCurl) {
  const std::string file = MakeHtpasswd();
  AuthConfig basic{.Realm = "ferrow", .BasicUser = "user", .BasicPass = "secret"};
  // An empty password is still a configured one: it lets in "user" with nothing after the colon
  // and refuses anything else.
  AuthConfig empty_pass{.Realm = "r", .BasicUser = "user"};
  AuthConfig htpasswd{.HtPasswd = file, .Realm = "files"};
  // With both a file and a single user set, the file alone counts. It has no "user", so those
  // credentials get 401.
  AuthConfig both{.HtPasswd = file, .BasicUser = "user", .BasicPass = "secret"};
  AuthConfig header{.UserFromHeader = "X-User"};
  const std::vector<std::string> options = {"-X", "OPTIONS"};
  struct Case {
    std::string name;
    AuthConfig auth;
    std::vector<std::string> args;
    int status;
  };
  // Two expectations differ by method: OPTIONS passes unchecked under basic authentication but
  // gets 401 under the user header. In curl's notation "X-User;" sends the header with an empty
  // value, where "X-User:" would leave it out.
  const std::vector<Case> cases = {
      {"basic right", basic, Creds("user", "secret"), 200},
      {"basic wrong password", basic, Creds("user", "Secret"), 401},
      {"basic wrong user", basic, Creds("User", "secret"), 401},
      {"basic none", basic, {}, 401},
      {"basic without colon", basic, Basic("usersecret"), 401},
      {"basic not base64", basic, {"-H", "Authorization: Basic %%%"}, 401},
      {"basic options unchecked", basic, options, 200},
      {"empty pass accepts empty", empty_pass, Creds("user", ""), 200},
      {"empty pass refuses other", empty_pass, Creds("user", "x"), 401},
      {"htpasswd -s", htpasswd, Creds("sha", "sha-pw"), 200},
      {"htpasswd -s wrong", htpasswd, Creds("sha", "other"), 401},
      {"htpasswd -B", htpasswd, Creds("bcrypt", "bcrypt-pw"), 200},
      {"htpasswd -B wrong", htpasswd, Creds("bcrypt", "bcrypt-PW"), 401},
      {"htpasswd -m", htpasswd, Creds("apr", "apr-pw"), 200},
      {"openssl passwd -1", htpasswd, Creds("md5", "md5-pw"), 200},
      {"openssl passwd -apr1", htpasswd, Creds("apr1", "apr1-pw"), 200},
      {"openssl passwd -apr1 wrong", htpasswd, Creds("apr1", "md5-pw"), 401},
      {"crypt DES refused", htpasswd, Creds("des", "des-pw"), 401},
      {"unknown user", htpasswd, Creds("nobody", "sha-pw"), 401},
      {"htpasswd options unchecked", htpasswd, options, 200},
      {"both: user ignored", both, Creds("user", "secret"), 401},
      {"both: file used", both, Creds("sha", "sha-pw"), 200},
      {"header padded", header, {"-H", "X-User:  bob "}, 200},
      {"header other script", header, {"-H", "X-User: Дмитрий"}, 200},
      {"header mail", header, {"-H", "X-User: a.b_c-d@example.org"}, 200},
      {"header inner space", header, {"-H", "X-User: a b"}, 401},
      {"header empty", header, {"-H", "X-User;"}, 401},
      {"header missing", header, {}, 401},
      {"header slash", header, {"-H", "X-User: a/b"}, 401},
      {"header options checked", header, options, 401},
  };
  for (const Case& c : cases) {
    auto s = Start({WithConfig(Local()), WithAuth(c.auth)});
    EXPECT_TRUE(s->UsingAuth()) << c.name;
    auto r = Curl(c.args, s->URLs()[0] + "p");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // The rest checks refusals only, whose form depends on the kind of authentication.
    if (c.status != 401) continue;
    // Basic authentication names the realm in a challenge and ends its body with a newline; the
    // header check sends neither.
    if (c.auth.UserFromHeader.empty()) {
      EXPECT_EQ(r.Get("www-authenticate"), "Basic realm=\"" + c.auth.Realm + "\"") << c.name;
      EXPECT_EQ(r.Get("content-type"), "text/plain") << c.name;
      EXPECT_EQ(r.body, "401 Unauthorized\n") << c.name;
    } else {
      EXPECT_FALSE(r.Has("www-authenticate")) << c.name;
      EXPECT_EQ(r.body, "Unauthorized") << c.name;
    }
  }
}

// The name in the log is the one the client offered, though no such user exists.
TEST(AuthTest, RefusalsAreLogged) {
  testing::LogCapture log;
  auto s = Start({WithConfig(Local()), WithAuth(AuthConfig{.BasicUser = "user", .BasicPass = "pw"})});
  EXPECT_TRUE(log.Has("INFO: Using --user user --pass XXXX as authenticated user"));
  Curl(Creds("mallory", "x"), s->URLs()[0] + "secret/path");
  bool found = false;
  for (const fs::LogRecord& r : log.Records()) {
    // The client's port differs from run to run, so the message is matched by its start and end
    // around it.
    if (r.message.starts_with("127.0.0.1:") && r.message.ends_with(": Unauthorized request from mallory")) found = true;
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(log.Lines());
}

// Sets access and modification time to t seconds after the epoch. Two quick writes could otherwise
// share a timestamp, and the server would keep the older table. A failed ASSERT leaves this helper
// only, not the test calling it.
void SetMtime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Takes one server through a missing file, a good one, a replaced one, one that does not parse and
// a good one again. Each rewrite gets a new time, and it is the difference that counts, not that
// it grows.
TEST(AuthTest, HtpasswdFileChangesTakeEffectAtTheNextRequest) {
  testing::LogCapture log;
  const std::string path = Temp("live.htpasswd");
  std::filesystem::remove(path);
  // The server starts although the file is missing, since it is read at the first lookup.
  auto s = Start({WithConfig(Local()), WithAuth(AuthConfig{.HtPasswd = path})});
  // The path is quoted: a Windows path's backslashes are doubled.
  EXPECT_TRUE(log.Has("INFO: Using " + strfmt::Quote(path) + " as htpasswd storage"));
  const std::string url = s->URLs()[0];
  // Missing: refused, one ERROR for several requests.
  EXPECT_EQ(Curl(Creds("ann", "one"), url).status, 401);
  EXPECT_EQ(Curl(Creds("ann", "one"), url).status, 401);
  EXPECT_EQ(log.At(fs::LogLevelError).size(), 1u);
  EXPECT_TRUE(log.Logged(strfmt::Quote(path)));

  // The same user changes form at each good step, -B, then -s, then -m, so a pass shows that the
  // new line was read.
  Htpasswd(path, true, "-B", "ann", "one");
  SetMtime(path, 1000000);
  EXPECT_EQ(Curl(Creds("ann", "one"), url).status, 200);

  Htpasswd(path, true, "-s", "ann", "two");
  SetMtime(path, 2000000);
  // The old password must fail as well, or a table that merged old and new lines would go
  // unnoticed.
  EXPECT_EQ(Curl(Creds("ann", "one"), url).status, 401);
  EXPECT_EQ(Curl(Creds("ann", "two"), url).status, 200);

  // Unparsable: refused, logged once, then good again at once.
  std::ofstream(path) << "ann:x\nbob:y:z\n";
  // The second line has three fields after a first with two. The first reads well by itself, but
  // one bad line refuses the whole file.
  SetMtime(path, 3000000);
  // Cleared so that the count below leaves out the error logged while the file was missing.
  log.Clear();
  EXPECT_EQ(Curl(Creds("ann", "two"), url).status, 401);
  EXPECT_EQ(Curl(Creds("ann", "two"), url).status, 401);
  EXPECT_EQ(log.At(fs::LogLevelError).size(), 1u);
  Htpasswd(path, true, "-m", "ann", "three");
  SetMtime(path, 4000000);
  EXPECT_EQ(Curl(Creds("ann", "three"), url).status, 200);
}

TEST(AuthTest, CertificateUser) {
  const std::string key = PKI().Path("client-pkcs1.key");
  const std::string nocn = PKI().Path("nocn.pem");
  // The subject has an organization but no common name, so the certificate names no user.
  PKI().MakeClientCert("nocn", 2, "/O=No Common Name");
  Config cfg = Local();
  cfg.TLSCert = PKI().Path("server.pem");
  cfg.TLSKey = PKI().Path("server.key");
  cfg.ClientCA = PKI().Path("ca.pem");
  // No WithAuth here: the client CA alone turns authentication on, as the next check shows.
  auto s = Start({WithConfig(cfg)});
  EXPECT_TRUE(s->UsingAuth());
  const std::vector<std::string> ca = {"--cacert", PKI().Path("ca.pem"), "--key", key};
  // Builds curl's arguments for one certificate; the CA and the key are the same for each, and
  // more goes last.
  const auto cert = [&](const std::string& pem, std::vector<std::string> more = {}) {
    std::vector<std::string> a = ca;
    a.insert(a.end(), {"--cert", pem});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto r = Curl(cert(PKI().Path("client.pem")), s->URLs()[0]);
  EXPECT_EQ(r.status, 200) << r.err;
  r = Curl(cert(nocn), s->URLs()[0]);
  // A 401 rather than a failed connection shows that the TLS handshake accepted the certificate
  // and the missing name caused the refusal.
  EXPECT_EQ(r.status, 401) << r.err;
  EXPECT_EQ(r.body, "Unauthorized");
  // Unlike basic authentication, the certificate check does not let OPTIONS through.
  r = Curl(cert(nocn, {"-X", "OPTIONS"}), s->URLs()[0]);
  EXPECT_EQ(r.status, 401) << r.err;
}

TEST(AuthTest, CORSHeaders) {
  testing::LogCapture log;
  Config with = Local();
  with.AllowOrigin = "https://app.example";
  auto s = Start({WithConfig(with)});
  auto r = Curl({}, s->URLs()[0]);
  EXPECT_EQ(r.Get("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(r.Get("access-control-allow-headers"), "authorization, Content-Type");
  EXPECT_EQ(r.Get("access-control-allow-methods"),
            "COPY, DELETE, GET, HEAD, LOCK, MKCOL, MOVE, OPTIONS, POST, PROPFIND, PROPPATCH, PUT, TRACE, UNLOCK");
  // Without an allowed origin none of the three headers may appear.
  auto plain = Start({WithConfig(Local())});
  r = Curl({}, plain->URLs()[0]);
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
  EXPECT_FALSE(r.Has("access-control-allow-headers"));
  EXPECT_FALSE(r.Has("access-control-allow-methods"));

  Config star = Local();
  star.AllowOrigin = "*";
  // Two servers with "*" must give one warning between them. The flag behind it lasts as long as
  // the process, so a test that used "*" earlier would use the warning up and make this count 0.
  auto a = Start({WithConfig(star)});
  auto b = Start({WithConfig(star)});
  int warnings = 0;
  for (const std::string& line : log.Lines()) {
    if (line == "NOTICE: Warning: Allow origin set to *. This can cause serious security problems.") warnings++;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(Curl({}, b->URLs()[0]).Get("access-control-allow-origin"), "*");
}

// A loopback address gives no notice; listening on all interfaces does. Port 0 lets the system
// choose, so the expected address has to come from the server's URL.
TEST(AuthTest, UserFromHeaderOffLoopbackIsNoticed) {
  testing::LogCapture log;
  auto local = Start({WithConfig(Local()), WithAuth(AuthConfig{.UserFromHeader = "X-User"})});
  EXPECT_FALSE(log.Logged("trusts every client"));
  auto open = Start({WithConfig(Local({"0.0.0.0:0"})), WithAuth(AuthConfig{.UserFromHeader = "X-User"})});
  const std::string url = open->URLs()[0];
  const std::string addr = url.substr(7, url.size() - 8);
  EXPECT_TRUE(log.Has("NOTICE: --user-from-header \"X-User\" trusts every client that can reach " + addr))
      << ::testing::PrintToString(log.Lines());
}

// The baseline for the other tests: with nothing configured, a request without credentials gets
// 200.
TEST(AuthTest, NoAuthenticationConfigured) {
  auto s = Start({WithConfig(Local())});
  EXPECT_FALSE(s->UsingAuth());
  EXPECT_EQ(Curl({}, s->URLs()[0]).status, 200);
}

}  // namespace
}  // namespace ferrow::lib::http::server
