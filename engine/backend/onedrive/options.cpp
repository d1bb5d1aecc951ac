// The OneDrive option table, the built-in OAuth client, the OAuth client of
// one remote, and the registration of the backend.
#include <mutex>
#include <optional>

#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/onedrive_settings.h"
#include "backend/onedrive/quickxorhash/quickxorhash.h"
#include "base/strfmt/format.h"
#include "fs/config/obscure/obscure.h"

namespace ferrow::backend::onedrive {

namespace {

using fs::AnyValue;
using lib::oauthutil::FlagOption;
using lib::oauthutil::OptionRow;
using lib::oauthutil::TextOption;

// Written once under Register's once flag, read by every remote.
std::atomic<int64_t> quick_xor_hash_bit{0};

// The revealed secret of the built-in client, revealed at its first use:
// a command that reaches no OneDrive remote does not load the crypto
// library for it.
struct BuiltInSecret {
  // Guards secret, both while it is filled and while it is copied out.
  std::mutex mu;
  // Has no value until builtInOauthConfig first asks for it, and keeps the revealed text from then
  // on.
  std::optional<std::string> secret;
};

// The function-local static is built on the first call, and the language makes that construction
// happen once even when threads race, so all callers share one mutex and one cached value.
BuiltInSecret& Secret() {
  static BuiltInSecret s;
  return s;
}

// Joins with single spaces, the form a space separated option value has: {"Files.Read",
// "offline_access"} becomes "Files.Read offline_access". The space is added once out holds text,
// so there is none at the front, and an empty list gives an empty text.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

// Serves both as the scope list of the built-in client and as the default of access_scopes. The
// order shows in that option's printed default, so moving an entry changes visible text. The list
// is built once, and the returned reference stays valid for later callers.
const std::vector<std::string>& defaultScopes() {
  static const std::vector<std::string> s{"Files.Read",           "Files.ReadWrite", "Files.Read.All",
                                          "Files.ReadWrite.All", "Sites.Read.All",  "offline_access"};
  return s;
}

// The default list without Sites.Read.All, in the same order. It is a separate list, so a scope
// added to defaultScopes has to be added here as well if it should apply with site permission
// disabled.
const std::vector<std::string>& scopesWithoutSitePermission() {
  static const std::vector<std::string> s{"Files.Read", "Files.ReadWrite", "Files.Read.All", "Files.ReadWrite.All",
                                          "offline_access"};
  return s;
}

// In the client credentials flow an application does not ask for single permissions; ".default"
// stands for those already granted to it.
const std::vector<std::string>& clientCredentialsScopes() {
  static const std::vector<std::string> s{".default"};
  return s;
}

// Gives fs::hash::None until Register has stored the bit, since the stored value starts at 0. The
// acquire load pairs with the release store there, so a thread that sees the bit also sees the
// hash registration made before it.
fs::hash::Type QuickXorHashType() { return fs::hash::Type(quick_xor_hash_bit.load(std::memory_order_acquire)); }

// Puts the version path after the region's Graph address. A region without an address gives an
// empty text, which a caller can test for, where plain joining would leave a path with no host.
std::string graphURL(std::string_view region) {
  RegionURLs urls = GetEndpoints().Region(region);
  return urls.GraphURL.empty() ? std::string() : urls.GraphURL + std::string(kGraphVersion);
}

// Builds the parts that do not depend on a remote: client ID, secret, default scopes and redirect
// address. The token and authorize URLs are left unset because they depend on region and tenant;
// makeOauthConfig fills them in.
lib::oauthutil::Config builtInOauthConfig() {
  lib::oauthutil::Config c;
  c.ClientID = std::string(kBuiltClientID);
  {
    // Held over the check, the reveal and the copy, so threads arriving together reveal the secret
    // once and none reads it half written.
    std::lock_guard lock(Secret().mu);
    if (!Secret().secret) Secret().secret = fs::config::obscure::MustReveal(kBuiltClientSecretObscured);
    c.ClientSecret = *Secret().secret;
  }
  c.Scopes = defaultScopes();
  c.RedirectURL = "http://" + lib::oauthutil::bindAddress + "/";
  return c;
}

// Starts from the built-in client and applies the options of one remote. Scopes are assigned in
// rising priority, each step replacing the whole list: access_scopes, then the list without site
// permission, then ".default" for client credentials. Swapping these steps would change which
// option wins.
Result<lib::oauthutil::Config> makeOauthConfig(const Context& ctx, const Options& opt) {
  (void)ctx;
  lib::oauthutil::Config c = builtInOauthConfig();
  c.Scopes = opt.AccessScopes.Items();
  if (opt.DisableSitePermission) c.Scopes = scopesWithoutSitePermission();
  // The tenant is a path segment between the sign-in host and the OAuth path. Tenant "t" gives
  // "/t/oauth2/v2.0/token", and an empty one gives "/common/oauth2/v2.0/token", the endpoint not
  // bound to one tenant.
  const std::string tenant = opt.Tenant.empty() ? "/common" : "/" + opt.Tenant;
  // An unknown region yields an empty AuthURL and no error here, so the resulting URLs consist of
  // the path alone.
  const std::string base = GetEndpoints().Region(opt.Region).AuthURL + tenant;
  c.TokenURL = base + "/oauth2/v2.0/token";
  c.AuthURL = base + "/oauth2/v2.0/authorize";
  if (opt.ClientCredentials) {
    c.ClientCredentialFlow = true;
    c.Scopes = clientCredentialsScopes();
    // With client credentials no user signs in from whom a tenant could be learned, so "/common"
    // cannot serve and the remote has to name its own. The error is returned in place of the
    // configuration built so far.
    if (opt.Tenant.empty()) {
      return Unexpected(errors::New("tenant parameter must be set when using %s", "client_credentials"));
    }
  }
  return c;
}

// Builds a new table on each call. Rows appear in the order they are pushed, with the six shared
// OAuth rows, client_id to client_credentials, in front, so a new row's place matters to anything
// that shows or compares the list. Rows that need more than a name, help and default are made as a
// local first, completed, and then moved in.
fs::Options OneDriveOptions() {
  fs::Options o;
  lib::oauthutil::AddOAuthOptions(o);

  // The final false leaves the row out of the advanced ones; rows built without that argument,
  // such as link_scope, are advanced. The default "global" has to be a key of the endpoint table,
  // because makeOauthConfig looks the value up there.
  fs::Option region = TextOption("region", "Choose national cloud region for OneDrive.", "global", false);
  region.Examples = {{"global", "Microsoft Cloud Global", ""},
                     {"us", "Microsoft Cloud for US Government", ""},
                     {"de", "Microsoft Cloud Germany (deprecated - try global region first).", ""},
                     {"cn", "Azure and Office 365 operated by Vnet Group in China", ""}};
  // The row is moved from here, so marks and examples have to be set before this; a later change
  // to the local would not reach the table.
  o.push_back(std::move(region));

  // A size of -1 prints as "off" and means there is no cutoff. checkUploadCutoff accepts it beside
  // sizes up to 4 MiB.
  o.push_back(OptionRow("upload_cutoff",
                        "Cutoff for switching to chunked upload.\n\n"
                        "Any files larger than this will be uploaded in chunks of chunk_size.\n\n"
                        "This is disabled by default as uploading using single part uploads\n"
                        "causes ferrow to use twice the storage on Onedrive business as when\n"
                        "ferrow sets the modification time after the upload Onedrive creates a\n"
                        "new version.\n\n"
                        "See: the documentation of no_versions.",
                        AnyValue::Of(fs::SizeSuffix(-1))));
  // The default has to pass checkUploadChunkSize like a value from the user. It is 10 MiB, or 32
  // times 320 KiB; one byte more would be refused.
  o.push_back(OptionRow("chunk_size",
                        "Chunk size to upload files with - must be multiple of 320k (327,680 bytes).\n\n"
                        "Above this size files will be chunked - must be multiple of 320k (327,680 bytes) and\n"
                        "should not exceed 250M (262,144,000 bytes) else you may encounter "
                        "\"Microsoft.SharePoint.Client.InvalidClientQueryException: The request message is too big.\"\n"
                        "Note that the chunks will be buffered into memory.",
                        AnyValue::Of(fs::SizeSuffix(kDefaultChunkSize))));

  fs::Option driveID = TextOption("drive_id", "The ID of the drive to use.");
  // Marked as sensitive because the ID identifies one particular drive; the rows for the root
  // folder, the tenant and the link password carry the same mark.
  driveID.Sensitive = true;
  o.push_back(std::move(driveID));
  o.push_back(TextOption("drive_type", "The type of the drive (personal | business | documentLibrary)."));

  fs::Option root = TextOption("root_folder_id",
                               "ID of the root folder.\n\n"
                               "This isn't normally needed, but in special circumstances you might\n"
                               "know the folder ID that you wish to access but not be able to get\n"
                               "there through a path traversal.\n");
  root.Sensitive = true;
  o.push_back(std::move(root));

  // The default is taken from defaultScopes, so an untouched option and the built-in client ask
  // for the same permissions.
  fs::Option scopes =
      OptionRow("access_scopes",
                "Set scopes to be requested by ferrow.\n\n"
                "Choose or manually enter a custom space separated list with all scopes, that ferrow should request.\n",
                AnyValue::Of(fs::SpaceSepList(defaultScopes())));
  // The first and third values are joined from the scope lists and follow them when they change.
  // The read-only value is written out and has to be kept up by hand.
  scopes.Examples = {
      {Join(defaultScopes()), "Read and write access to all resources", ""},
      {"Files.Read Files.Read.All Sites.Read.All offline_access", "Read only access to all resources", ""},
      {Join(scopesWithoutSitePermission()),
       "Read and write access to all resources, without the ability to browse SharePoint sites. \n"
       "Same as if disable_site_permission was set to true",
       ""}};
  o.push_back(std::move(scopes));

  // Empty by default and not advanced. makeOauthConfig reads an empty value as "/common", except
  // with client credentials, where it is an error.
  fs::Option tenant = TextOption("tenant",
                                 "ID of the service principal's tenant. Also called its directory ID.\n\n"
                                 "Set this if using\n"
                                 "- Client Credential flow\n",
                                 "", false);
  tenant.Sensitive = true;
  o.push_back(std::move(tenant));

  // When set, makeOauthConfig drops whatever access_scopes holds, a custom list included, and uses
  // scopesWithoutSitePermission instead.
  fs::Option site = FlagOption("disable_site_permission",
                               "Disable the request for Sites.Read.All permission.\n\n"
                               "If set to true, you will no longer be able to search for a SharePoint site when\n"
                               "configuring drive ID, because ferrow will not request Sites.Read.All permission.\n"
                               "Set it to true if your organization didn't assign Sites.Read.All permission to the\n"
                               "application, and your organization disallows users to consent app permission\n"
                               "request on their own.");
  // Hiding affects where the option is shown and not what it does: makeOauthConfig still reads the
  // setting, so configurations that contain it keep their meaning.
  site.Hide = fs::OptionHideBoth;
  o.push_back(std::move(site));

  o.push_back(FlagOption("expose_onenote_files",
                         "Set to make OneNote files show up in directory listings.\n\n"
                         "By default, ferrow will hide OneNote files in directory listings because\n"
                         "operations like \"Open\" and \"Update\" won't work on them.  But this\n"
                         "behaviour may also prevent you from deleting them.  If you want to\n"
                         "delete OneNote files or otherwise want them to show up in directory\n"
                         "listing, set this option."));
  o.push_back(
      FlagOption("server_side_across_configs",
                 "Deprecated: use --server-side-across-configs instead.\n\n"
                 "Allow server-side operations (e.g. copy) to work across different onedrive configs.\n\n"
                 "This will work if you are copying between two OneDrive *Personal* drives AND the files to\n"
                 "copy are already shared between them. Additionally, it should also function for a user who\n"
                 "has access permissions both between Onedrive for *business* and *SharePoint* under the *same\n"
                 "tenant*, and between *SharePoint* and another *SharePoint* under the *same tenant*. In other\n"
                 "cases, ferrow will fall back to normal copy (which will be slightly slower)."));
  // The braces fix the type of the stored default at 64 bits; a bare 1000 would pass an int.
  o.push_back(OptionRow("list_chunk", "Size of listing chunk.", AnyValue::Of(int64_t{1000})));
  o.push_back(FlagOption("no_versions",
                         "Remove all versions on modifying operations.\n\n"
                         "Onedrive for business creates versions when ferrow uploads new files\n"
                         "overwriting an existing one and when it sets the modification time.\n\n"
                         "These versions use up space out of the quota.\n\n"
                         "This flag checks for versions after file upload and setting\n"
                         "modification time and removes all but the last version.\n\n"
                         "**NB** Onedrive personal can't currently delete versions so don't use\n"
                         "this flag there."));
  o.push_back(FlagOption("hard_delete",
                         "Permanently delete files on removal.\n\n"
                         "Normally files will get sent to the recycle bin on deletion. Setting\n"
                         "this flag causes them to be permanently deleted. Use with care.\n\n"
                         "OneDrive personal accounts do not support the permanentDelete API,\n"
                         "it only applies to OneDrive for Business and SharePoint document libraries."));

  // No advanced argument is given, so the row is advanced, with "anonymous" as its default. The
  // default is also the first example, which keeps the suggested values and the preset in step.
  fs::Option linkScope =
      TextOption("link_scope", "Set the scope of the links created by the link command.", "anonymous");
  linkScope.Examples = {
      {"anonymous",
       "Anyone with the link has access, without needing to sign in.\n"
       "This may include people outside of your organization.\n"
       "Anonymous link support may be disabled by an administrator.",
       ""},
      {"organization",
       "Anyone signed into your organization (tenant) can use the link to get access.\n"
       "Only available in OneDrive for Business and SharePoint.",
       ""}};
  o.push_back(std::move(linkScope));

  // As with the link scope, the default "view" is one of the example values; a changed default
  // should stay among them.
  fs::Option linkType = TextOption("link_type", "Set the type of the links created by the link command.", "view");
  linkType.Examples = {{"view", "Creates a read-only link to the item.", ""},
                       {"edit", "Creates a read-write link to the item.", ""},
                       {"embed", "Creates an embeddable link to the item.", ""}};
  o.push_back(std::move(linkType));

  fs::Option linkPassword =
      TextOption("link_password",
                 "Set the password for links created by the link command.\n\n"
                 "At the time of writing this only works with OneDrive personal paid accounts.\n");
  // The value is a password, so the row needs the mark that sets it apart from ordinary settings.
  linkPassword.Sensitive = true;
  o.push_back(std::move(linkPassword));

  // "auto" and "none" are words of this option and not hash names, whereas "quickxor" is spelled
  // exactly as Register names the kind. Renaming the kind there would mean changing the example
  // here.
  fs::Option hashType = TextOption("hash_type",
                                   "Specify the hash in use for the backend.\n\n"
                                   "This specifies the hash type in use. If set to \"auto\" it will use the\n"
                                   "default hash which is QuickXorHash.\n\n"
                                   "Before ferrow 1.62 an SHA1 hash was used by default for Onedrive\n"
                                   "Personal. For 1.62 and later the default is to use a QuickXorHash for\n"
                                   "all onedrive types. If an SHA1 hash is desired then set this option\n"
                                   "accordingly.\n\n"
                                   "From July 2023 QuickXorHash will be the only available hash for\n"
                                   "both OneDrive for Business and OneDrive Personal.\n\n"
                                   "This can be set to \"none\" to not use any hashes.\n\n"
                                   "If the hash requested does not exist on the object, it will be\n"
                                   "returned as an empty string which is treated as a missing hash by\n"
                                   "ferrow.\n",
                                   "auto");
  hashType.Examples = {{"auto", "Ferrow chooses the best hash", ""},
                       {"quickxor", "QuickXor", ""},
                       {"sha1", "SHA1", ""},
                       {"sha256", "SHA256", ""},
                       {"crc32", "CRC32", ""},
                       {"none", "None - don't use any hashes", ""}};
  o.push_back(std::move(hashType));

  o.push_back(FlagOption("av_override",
                         "Allows download of files the server thinks has a virus.\n\n"
                         "The onedrive/sharepoint server may check files uploaded with an Anti\n"
                         "Virus checker. If it detects any potential viruses or malware it will\n"
                         "block download of the file.\n\n"
                         "In this case you will see a message like this\n\n"
                         "    server reports this file is infected with a virus - use --onedrive-av-override to "
                         "download anyway: Infected (name of virus): 403 Forbidden: \n\n"
                         "If you are 100% sure you want to download this file anyway then use\n"
                         "the --onedrive-av-override flag, or av_override = true in the config\n"
                         "file.\n"));
  // A plain on/off row. The help explains the trade: one listing of the whole drive, filtered
  // afterwards, against many listings of single directories.
  o.push_back(FlagOption("delta",
                         "If set ferrow will use delta listing to implement recursive listings.\n\n"
                         "If this flag is set the onedrive backend will advertise `ListR`\n"
                         "support for recursive listings.\n\n"
                         "Setting this flag speeds up these things greatly:\n\n"
                         "    ferrow lsf -R onedrive:\n"
                         "    ferrow size onedrive:\n"
                         "    ferrow rmdirs -v --leave-root onedrive:\n\n"
                         "But comes with some disadvantages. Ferrow has to list the whole drive\n"
                         "with the delta listing and throw away what lies outside the directory\n"
                         "asked for, since the delta listing only works from the root of the\n"
                         "drive. This makes recursive listings of small directories deep in a\n"
                         "large drive slower than without it.\n"));

  // Off by default, so permissions are left alone unless asked for. Metadata::WritePermissions
  // returns an error unless the write bit is set.
  fs::Option perms = OptionRow("metadata_permissions",
                               "Control whether permissions should be read or written in metadata.\n\n"
                               "Reading permissions metadata from files can be done quickly, but it\n"
                               "isn't always desirable to set the permissions from the metadata.\n",
                               AnyValue::Of(rwOff));
  // The values are bit masks: off = 0, read = 1, write = 2, read and write = 3, failok = 4. Failok
  // changes how a failed write is reported and does not allow writing, so for WritePermissions it
  // has an effect together with write, as in "write,failok" = 6.
  perms.Examples = lib::oauthutil::rwExamples({rwOff, rwRead, rwWrite, rwRead | rwWrite, rwFailOK});
  o.push_back(std::move(perms));

  // The default is the typed encoder value, and its printed form is the comma separated list of
  // character classes. Changing it alters how existing remote names are translated for users who
  // never set the option.
  o.push_back(OptionRow("encoding",
                        "The encoding for the backend.\n\n"
                        "See the encoding section in the overview for more info.",
                        AnyValue::Of(kDefaultEncoding)));
  return o;
}

// Can be called repeatedly and from several threads. The first call does the work, and callers
// arriving meanwhile wait for it, so once Register returns QuickXorHashType has its value. If a
// step throws, the once flag stays unset and the next call starts again from the top.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // 1. The endpoints in force.
    applyTestEndpoint();
    // 2. The hash kind, the default of every remote.
    fs::hash::RegisterBuiltins();
    // The built-in kinds have to be registered first, because a kind gets the next free bit: after
    // nine built-ins this one is 1 << 9 = 512. The width is counted in hex digits, two for each
    // byte of the digest, so 2 x 20 = 40.
    fs::hash::Type t = fs::hash::RegisterHash("quickxor", "QuickXorHash", 2 * quickxorhash::kSize, quickxorhash::New);
    // Published after the hash registration is complete; the release order makes that registration
    // visible to a thread that loads the bit through QuickXorHashType.
    quick_xor_hash_bit.store(t.Int64(), std::memory_order_release);
    // 3. The registration.
    fs::RegInfo info;
    // The name that selects this backend in a remote's configuration; the flags quoted in the help
    // texts, such as --onedrive-av-override, are formed with it too.
    info.Name = "onedrive";
    info.Description = "Microsoft OneDrive";
    info.NewFs = NewFs;
    info.Config = Config;
    *info.Options = OneDriveOptions();
    info.MetadataInfo = systemMetadataInfo();
    // Last on purpose: once the backend is registered it can be looked up, and by then the
    // endpoints and the hash kind are in place. The record is moved, so nothing may be set on it
    // afterwards.
    fs::Register(std::move(info));
  });
}

}  // namespace ferrow::backend::onedrive
