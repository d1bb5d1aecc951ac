/*
 * Checks the OneDrive backend's fixed parts without contacting a server: hash registration, the
 * option table, the OAuth settings of one remote, the endpoint tables and the size limits. The
 * tests share process-wide state, namely the registered hash kinds and the endpoints in force. A
 * test that needs the hash kind or the OAuth client therefore calls Register itself, which can be
 * repeated, and the OAuth test puts the built endpoints back before it compares URLs. Expected
 * texts and numbers are written out, so a changed default, row order or error message fails here.
 */
#include "backend/onedrive/onedrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/onedrive/quickxorhash/quickxorhash.h"

namespace ferrow::backend::onedrive {
namespace {

// Taken before any test runs: tests of other files register the backend
// too, in an order the build's batching decides.
const fs::hash::Type kBeforeRegister = QuickXorHashType();

// Hash kinds are single bits handed out in order, so the tenth is 1 << 9 = 512 and the full set of
// ten is 2^10 - 1 = 1023. A kind registered ahead of this one would shift both numbers.
TEST(Register, QuickXorIsTheTenthKind) {
  EXPECT_EQ(kBeforeRegister, fs::hash::None);
  Register();
  Register();  // a second call registers nothing more
  const fs::hash::Type t = QuickXorHashType();
  EXPECT_EQ(t, fs::hash::Type(512));
  EXPECT_EQ(fs::hash::Supported(), fs::hash::Set(1023));
  EXPECT_EQ(t.String(), "quickxor");
  // The digest has 20 bytes: 40 characters as hex, and 28 as base64, since 20 bytes fill seven
  // groups of three after padding and each group gives four characters.
  EXPECT_EQ(fs::hash::Width(t, false), 40);
  EXPECT_EQ(fs::hash::Width(t, true), 28);
  // Parsing must accept the short name, another letter case and the long name passed to
  // RegisterHash, and give the same kind for each.
  for (std::string_view name : {"quickxor", "QuickXor", "QuickXorHash"}) {
    fs::hash::Type got;
    ASSERT_FALSE(got.Set(name)) << name;
    EXPECT_EQ(got, t) << name;
  }
  // The help text lists kinds in bit order, so the newly registered one has to be the last line,
  // directly after the last built-in.
  const std::string help = fs::hash::HelpString(0);
  EXPECT_TRUE(help.ends_with("  * xxh128\n  * quickxor\n")) << help;
}

// The kind computes through the multi-hasher as the digest does, on the
// writer's thread for small writes and beside another kind on the
// hasher's workers for large ones.
TEST(Register, MultiHasherSums) {
  Register();
  const fs::hash::Type t = QuickXorHashType();
  std::string data(3 << 20, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and i >> 11 adds one more every 2048 bytes, so
  // neighbouring blocks differ and a block hashed twice or out of place changes the sum.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
  for (fs::hash::Set set : {fs::hash::NewHashSet(t), fs::hash::NewHashSet(t, fs::hash::SHA1)}) {
    // Zero covers a sum without input, which must still be a full 40-digit value; the last size is
    // the whole 3 MiB buffer.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, data.size()}) {
      const std::string_view part = std::string_view(data).substr(0, n);
      auto m = fs::hash::NewMultiHasherTypes(set);
      ASSERT_TRUE(m.has_value());
      m->Write(io::AsBytes(part));
      quickxorhash::quickXorHash want;
      want.Write(io::AsBytes(part));
      Result<std::string> raw = m->Sum(t);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(*raw, want.Sum()) << n;
      EXPECT_EQ(m->SumString(t, false)->size(), 40u) << n;
    }
  }
}

// Compares the complete list of names first, because the order of the rows is part of what is
// checked, and then the printed default and the marks of selected rows.
TEST(Options, TableOrderDefaultsAndMarks) {
  fs::Options o = OneDriveOptions();
  std::vector<std::string> names;
  for (const auto& opt : o) names.push_back(opt.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "client_id", "client_secret", "token", "auth_url", "token_url", "client_credentials",
                       "region", "upload_cutoff", "chunk_size", "drive_id", "drive_type", "root_folder_id",
                       "access_scopes", "tenant", "disable_site_permission", "expose_onenote_files",
                       "server_side_across_configs", "list_chunk", "no_versions", "hard_delete", "link_scope",
                       "link_type", "link_password", "hash_type", "av_override", "delta", "metadata_permissions",
                       "encoding"}));
  // The iterator is dereferenced without a check against end, so pass just names that are in the
  // list above.
  auto find = [&](std::string_view name) -> const fs::Option& {
    return *std::find_if(o.begin(), o.end(), [&](const fs::Option& x) { return x.Name == name; });
  };
  struct Case {
    std::string name, def;
    bool advanced, sensitive;
  } cases[] = {
      {"region", "global", false, false},
      {"upload_cutoff", "off", true, false},
      {"chunk_size", "10Mi", true, false},
      {"drive_id", "", true, true},
      {"root_folder_id", "", true, true},
      {"access_scopes", "Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access",
       true, false},
      {"tenant", "", false, true},
      {"list_chunk", "1000", true, false},
      {"link_scope", "anonymous", true, false},
      {"link_type", "view", true, false},
      {"link_password", "", true, true},
      {"hash_type", "auto", true, false},
      {"metadata_permissions", "off", true, false},
      {"encoding",
       "Slash,LtGt,DoubleQuote,Colon,Question,Asterisk,Pipe,BackSlash,Del,Ctl,LeftSpace,LeftTilde,RightSpace,"
       "RightPeriod,InvalidUtf8,Dot",
       true, false},
  };
  for (const auto& c : cases) {
    const fs::Option& opt = find(c.name);
    EXPECT_EQ(opt.String(), c.def) << c.name;
    EXPECT_EQ(opt.Advanced, c.advanced) << c.name;
    EXPECT_EQ(opt.Sensitive, c.sensitive) << c.name;
  }
  EXPECT_EQ(find("disable_site_permission").Hide, fs::OptionHideBoth);
  EXPECT_TRUE(find("chunk_size").Help.starts_with(
      "Chunk size to upload files with - must be multiple of 320k (327,680 bytes).\n"));
  EXPECT_EQ(find("drive_type").Help, "The type of the drive (personal | business | documentLibrary).");
  std::vector<std::string> perms;
  for (const auto& e : find("metadata_permissions").Examples) perms.push_back(e.Value);
  EXPECT_EQ(perms, (std::vector<std::string>{"off", "read", "write", "read,write", "failok"}));
  EXPECT_EQ(find("metadata_permissions").Type(), "Bits");
}

// The bits are read = 1, write = 2 and failok = 4, so 3 prints as "read,write". A bit without a
// name prints as hex, as 8 does, and parsing "read,failok" gives 1 + 4 = 5.
TEST(Options, RWChoicesText) {
  std::vector<std::string> got;
  for (uint64_t v = 0; v <= 4; ++v) got.push_back(rwChoice(v).String());
  EXPECT_EQ(got, (std::vector<std::string>{"off", "read", "write", "read,write", "failok"}));
  EXPECT_EQ(rwChoice(8).String(), "Unknown-0x8");
  rwChoice parsed;
  ASSERT_FALSE(parsed.Set("read,failok"));
  EXPECT_EQ(parsed, rwChoice(5));
}

TEST(OAuth, ClientOfARemote) {
  Register();
  // Has to follow Register, whose first run may itself put test endpoints in force.
  SetEndpoints(BuiltEndpoints());
  const std::string auth = GetEndpoints().Region("global").AuthURL;
  Options opt;
  auto c = makeOauthConfig(context::Background(), opt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TokenURL, auth + "/common/oauth2/v2.0/token");
  EXPECT_EQ(c->AuthURL, auth + "/common/oauth2/v2.0/authorize");
  EXPECT_EQ(c->Scopes, defaultScopes());
  EXPECT_FALSE(c->ClientID.empty());
  EXPECT_FALSE(c->ClientSecret.empty());  // revealed at registration

  // The cases build on one another: opt keeps this tenant and these scopes until a later step
  // changes them.
  opt.Tenant = "t";
  opt.AccessScopes = fs::SpaceSepList{"Files.Read"};
  c = makeOauthConfig(context::Background(), opt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TokenURL, auth + "/t/oauth2/v2.0/token");
  EXPECT_EQ(c->Scopes, std::vector<std::string>{"Files.Read"});

  // The custom scope list set above is still there, and the fixed list has to replace it
  // completely.
  opt.DisableSitePermission = true;
  c = makeOauthConfig(context::Background(), opt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Scopes, scopesWithoutSitePermission());
  EXPECT_EQ(std::find(c->Scopes.begin(), c->Scopes.end(), "Sites.Read.All"), c->Scopes.end());

  // Client credentials outrank both earlier scope settings, so ".default" must be the single scope
  // left.
  opt.ClientCredentials = true;
  c = makeOauthConfig(context::Background(), opt);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ClientCredentialFlow);
  EXPECT_EQ(c->Scopes, std::vector<std::string>{".default"});
  opt.Tenant.clear();
  c = makeOauthConfig(context::Background(), opt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tenant parameter must be set when using client_credentials");

  // A region outside the table has no URLs.
  Options far;
  // With an empty AuthURL the result is just the path part, while graphURL returns an empty text
  // instead of a bare version path.
  far.Region = "mars";
  EXPECT_EQ(graphURL("mars"), "");
  EXPECT_EQ(makeOauthConfig(context::Background(), far)->TokenURL, "/common/oauth2/v2.0/token");
}

TEST(Endpoints, TestAddressOnlyOnLoopback) {
  for (std::string_view ok : {"http://127.0.0.1:4711", "http://127.0.0.1:4711/", "http://[::1]:80"}) {
    auto e = testEndpoints(ok);
    ASSERT_TRUE(e) << ok;
    for (const auto& [region, urls] : e->Regions) {
      EXPECT_EQ(urls.GraphURL, std::string(ok.substr(0, ok.ends_with("/") ? ok.size() - 1 : ok.size()))) << region;
      EXPECT_EQ(urls.AuthURL, urls.GraphURL) << region;
    }
    EXPECT_EQ(e->Regions.size(), 4u);
  }
  // The refused forms are, in order: a host name, https, user info, a path, port 0, a port above
  // 65535, no port, and a loopback address other than 127.0.0.1.
  for (std::string_view bad : {"http://localhost:4711", "https://127.0.0.1:4711", "http://u@127.0.0.1:4711",
                               "http://127.0.0.1:4711/x", "http://127.0.0.1:0", "http://127.0.0.1:99999",
                               "http://127.0.0.1", "http://127.0.0.2:80"}) {
    EXPECT_FALSE(testEndpoints(bad)) << bad;
  }
  // In a tree with tests every built address is a closed loopback port.
  for (const auto& [region, urls] : BuiltEndpoints().Regions) EXPECT_EQ(urls.GraphURL, "http://127.0.0.1:9");
}

// These checks return an Error, so EXPECT_FALSE means the size is accepted. 10 MiB passes as 32 x
// 327,680 bytes.
TEST(Checks, ChunkSizeAndCutoff) {
  EXPECT_FALSE(checkUploadChunkSize(fs::SizeSuffix(10 << 20)));
  EXPECT_FALSE(checkUploadChunkSize(fs::SizeSuffix(320 << 10)));
  EXPECT_EQ(checkUploadChunkSize(fs::SizeSuffix((10 << 20) + 1)).Message(), "10.000001Mi is not a multiple of 320Ki");
  EXPECT_EQ(checkUploadChunkSize(fs::SizeSuffix(0)).Message(), "0 is less than 1");
  // A negative multiple of 320Ki divides evenly, so it is the lower bound that has to refuse it.
  EXPECT_TRUE(checkUploadChunkSize(fs::SizeSuffix(-327680)));
  // -1 is the "off" value and must pass; the upper limit of 4 MiB is inclusive.
  EXPECT_FALSE(checkUploadCutoff(fs::SizeSuffix(-1)));
  EXPECT_FALSE(checkUploadCutoff(fs::SizeSuffix(4 << 20)));
  EXPECT_EQ(checkUploadCutoff(fs::SizeSuffix((4 << 20) + 1)).Message(), "4.000001Mi is greater than 4Mi");
}

}  // namespace
}  // namespace ferrow::backend::onedrive
