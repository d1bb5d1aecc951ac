// The Drive option table, the help of the backend commands and of the
// system metadata, and the registration of the backend.
#include <mutex>
#include <optional>

#include "backend/drive/drive.h"
#include "backend/drive/drive_settings.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "fs/config/obscure/obscure.h"
#include "fs/log.h"
#include "lib/oauthutil/config.h"

namespace ferrow::backend::drive {

namespace {

using fs::AnyValue;
using lib::oauthutil::FlagOption;
using lib::oauthutil::OptionRow;
using lib::oauthutil::TextOption;

// The built-in client. Its secret is revealed at the first sign-in or
// token refresh, not at registration: revealing starts the crypto library,
// which a command that never reaches Drive need not pay for at start. The
// scope list is replaced whole under the lock (the configuration step sets
// it while remotes may be made); readers take the list in force.
struct BuiltInClient {
  // Guards both fields below. The struct does no locking of its own, so code that touches secret
  // or scopes must hold this mutex first, as setOAuthScopes and oauthConfig do.
  std::mutex mu;
  // Unset until the first oauthConfig call, which fills it; later calls reuse the value for the
  // life of the process. The optional keeps "not revealed yet" apart from any value the secret may
  // have.
  std::optional<std::string> secret;
  // Starts as a list of one element, the full drive scope, which is also what driveScopes makes
  // from an empty setting. The vector is const, so a change means putting in a new list and not
  // editing this one.
  std::shared_ptr<const std::vector<std::string>> scopes =
      std::make_shared<const std::vector<std::string>>(1, std::string(kScopePrefix) + "drive");
};

BuiltInClient& Client() {
  // A function static is built on the first call, and the language makes that safe when several
  // threads arrive at once. There is one instance per process, so a scope list set for one remote
  // applies to later sign-ins of the others as well.
  static BuiltInClient c;
  return c;
}

// The help of the two options that make a daily limit fatal.
std::string LimitHelp(std::string_view which, std::string_view amount) {
  // The amount must end in the preposition that leads into the next line of the text. "download 10
  // TiB of data from" reads on as "from Google Drive a day", while the upload text has to end in
  // "to".
  return strfmt::Sprintf(
      "Make %s limit errors be fatal.\n\n"
      "At the time of writing it is only possible to %s\n"
      "Google Drive a day (this is an undocumented limit). When this limit is\n"
      "reached Google Drive produces a slightly different error message. When\n"
      "this flag is set it causes these errors to be fatal. These will stop\n"
      "the in-progress sync.\n\n"
      "Note that this detection is relying on error message strings which\n"
      "Google don't document so it may break in the future.",
      which, amount);
}

// Builds one of the metadata options, which differ only in name, subject and default. The subject
// is put into the help twice, so it should be a plain noun such as "owner" that fits both
// sentences.
fs::Option Metadata(std::string name, std::string what, rwChoice def) {
  fs::Option o = OptionRow(std::move(name),
                           "Control whether " + what + " should be read or written in metadata.\n\n" + "Reading " +
                               what + " metadata from files can be done quickly for some\n" +
                               "kinds, but for others it needs an extra API call per file.\n",
                           AnyValue::Of(def));
  // The choices are flags that can be combined with the | operator. The last example shows such a
  // combination, read and write together, next to the single values.
  o.Examples = lib::oauthutil::rwExamples({rwOff, rwRead, rwWrite, rwFailOK, rwRead | rwWrite});
  return o;
}

}  // namespace

// Turns the short names of the scope option into full scope strings. "drive.file, drive.readonly"
// gives two entries, each with kScopePrefix in front and without the space after the comma. The
// order is kept, duplicates stay, and names are not checked against the examples in DriveOptions.
std::vector<std::string> driveScopes(std::string_view scopes) {
  // Has to come before the split, so that an unset option yields full access, the same as the
  // built-in default.
  if (scopes.empty()) scopes = "drive";
  std::vector<std::string> out;
  for (std::string_view piece : strfmt::Split(scopes, ",")) {
    out.push_back(std::string(kScopePrefix) + std::string(strfmt::TrimSpace(piece)));
  }
  return out;
}

// Changes the scopes for configurations made from now on. A Config that oauthConfig returned
// earlier keeps the scopes it was given. The vector is stored as passed, so an empty one means no
// scopes and does not bring the default back; driveScopes supplies that.
void setOAuthScopes(std::vector<std::string> scopes) {
  // The list is built before the lock is taken, so the lock covers little more than a pointer swap
  // and readers do not wait for the allocation.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(scopes));
  std::lock_guard lock(Client().mu);
  Client().scopes = std::move(list);
}

// Puts together a new Config on each call, from the endpoints and scopes in force at that moment.
// Callers that want a later change of scopes to count must therefore call again and not hold on to
// an old result.
lib::oauthutil::Config oauthConfig() {
  const Endpoints e = GetEndpoints();
  lib::oauthutil::Config c;
  c.ClientID = std::string(kBuiltClientID);
  {
    // One lock covers the secret and the scopes. Two threads that sign in first at the same time
    // reveal the secret once, and the scopes are copied while no setter can replace the list. The
    // inner block releases the lock before the remaining fields are set.
    std::lock_guard lock(Client().mu);
    if (!Client().secret) Client().secret = fs::config::obscure::MustReveal(kBuiltClientSecretObscured);
    c.ClientSecret = *Client().secret;
    c.Scopes = *Client().scopes;
  }
  c.TokenURL = e.TokenURL;
  c.AuthURL = e.AuthURL;
  // The local authorisation server's address (127.0.0.1:53682 unless moved).
  c.RedirectURL = "http://" + lib::oauthutil::bindAddress + "/";
  // The built-in client signs a user in through the browser, which is why a redirect address is
  // set above; the client credentials flow has no user and no redirect.
  c.ClientCredentialFlow = false;
  // Leaves it to the OAuth library to find out whether the token server wants the client's id and
  // secret in a header or in the request body.
  c.AuthStyle = lib::oauthutil::oauth2::AuthStyle::AutoDetect;
  return c;
}

// Builds the whole table anew on each call. Rows that need no more than a name, help and default
// are pushed directly; those that also need examples, hiding or the Sensitive mark are made as a
// local first and then moved in. A row's name is what users type, as with use_trash and
// --drive-use-trash, so renaming one breaks saved settings and scripts.
fs::Options DriveOptions() {
  fs::Options o;
  lib::oauthutil::AddOAuthOptions(o,
                                  {{"client_id",
                                    "Google Application Client Id\n"
                                    "Setting your own is recommended.\n"
                                    "See the documentation on making your own client ID for how to create one.\n"
                                    "If you leave this blank, it will use an internal key which is low performance."}});

  // The value holds short names, to which driveScopes adds the prefix. Several can be given with
  // commas between them, and a blank value counts as "drive".
  fs::Option scope = TextOption(
      "scope", "Comma separated list of scopes that ferrow should use when requesting access from drive.", "", false);
  // These are suggestions for the user, not a list of permitted values: driveScopes accepts other
  // names as well.
  scope.Examples = {
      {"drive", "Full access all files, excluding Application Data Folder.", ""},
      {"drive.readonly", "Read-only access to file metadata and file contents.", ""},
      {"drive.file",
       "Access to files created by ferrow only.\nThese are visible in the drive website.\n"
       "File authorization is revoked when the user deauthorizes the app.",
       ""},
      {"drive.appfolder",
       "Allows read and write access to the Application Data folder.\nThis is not visible in the drive website.", ""},
      {"drive.metadata.readonly",
       "Allows read-only access to file metadata but\ndoes not allow any access to read or download file content.", ""},
  };
  o.push_back(std::move(scope));

  // The "Computers" folders are not reached from the normal root, so naming one by its ID is the
  // way in. The ID is marked Sensitive because it points to a folder in a user's own account.
  fs::Option root = TextOption("root_folder_id",
                               "ID of the root folder.\n"
                               "Leave blank normally.\n\n"
                               "Fill in to access \"Computers\" folders (see docs), or for ferrow to use\n"
                               "a non root folder as its starting point.\n");
  root.Sensitive = true;
  o.push_back(std::move(root));

  // Holds only a path, so it is not marked Sensitive; the credentials row below carries the key
  // material itself and is.
  o.push_back(TextOption("service_account_file",
                         "Service Account Credentials JSON file path.\n\n"
                         "Leave blank normally.\n"
                         "Needed only if you want use SA instead of interactive login.\n\n"
                         "Leading `~` will be expanded in the file name as will environment variables such as "
                         "`${FERROW_CONFIG_DIR}`.",
                         "", false));

  // A service account's JSON contains its private key, so the value has to be treated like a
  // password. It is also kept out of the configurator.
  fs::Option creds = TextOption("service_account_credentials",
                                "Service Account Credentials JSON blob.\n\n"
                                "Leave blank normally.\n"
                                "Needed only if you want use SA instead of interactive login.");
  creds.Hide = fs::OptionHideFromConfigurator;
  creds.Sensitive = true;
  o.push_back(std::move(creds));

  // Hidden from the configurator only. It can still be set in other ways, as the connection
  // strings in the help of the drives command show: drive,team_drive=ID.
  fs::Option team = TextOption("team_drive", "ID of the Shared Drive (Team Drive).");
  team.Hide = fs::OptionHideFromConfigurator;
  team.Sensitive = true;
  o.push_back(std::move(team));

  // Has two effects in the object code: getFileFields asks for the owners, and itemToDirEntry
  // leaves out files where no owner is the user. Folders of other people still appear, so owned
  // files inside them can be reached.
  o.push_back(FlagOption("auth_owner_only", "Only consider files owned by the authenticated user."));
  // The last argument is the default. This flag starts as true, so it takes an explicit false to
  // delete permanently.
  o.push_back(FlagOption("use_trash",
                         "Send files to the trash instead of deleting permanently.\n\n"
                         "Defaults to true, namely sending files to the trash.\n"
                         "Use `--drive-use-trash=false` to delete files permanently instead.",
                         true));
  o.push_back(FlagOption("copy_shortcut_content",
                         "Server side copy contents of shortcuts instead of the shortcut.\n\n"
                         "When doing server side copies, normally ferrow will copy shortcuts as\n"
                         "shortcuts.\n\n"
                         "If this flag is used then ferrow will copy the contents of shortcuts\n"
                         "rather than shortcuts themselves when doing server side copies."));
  // Applied after shortcuts are resolved, to records that have no MD5, so a shortcut to a document
  // vanishes as well. Path lookups then compare raw names and no longer try export names.
  o.push_back(FlagOption("skip_gdocs",
                         "Skip google documents in all listings.\n\n"
                         "If given, gdocs practically become invisible to ferrow."));
  // If skip_gdocs is set too, that one wins, because newObjectWithExportInfo tests it first.
  // Documents shown this way keep their own Google type as MIME type and report a size of -1.
  o.push_back(FlagOption("show_all_gdocs",
                         "Show all Google Docs including non-exportable ones in listings.\n\n"
                         "If you try a server side copy on a Google Form without this flag, you\n"
                         "will get this error:\n\n"
                         "    No export formats found for \"application/vnd.google-apps.form\"\n\n"
                         "However adding this flag will allow the form to be server side copied.\n\n"
                         "Note that ferrow doesn't add extensions to the Google Docs file names\n"
                         "in this mode.\n\n"
                         "Do **not** use this flag when trying to download Google Docs - ferrow\n"
                         "will fail to download them."));
  // Clears MD5, SHA-1 and SHA-256 together in newRegularObject. Asking for one of them afterwards
  // gives an empty string and not an error, so callers see "no sum known" and not "type
  // unsupported". It relies on the spaces field, which getFileFields requests only when this flag
  // is set.
  o.push_back(FlagOption("skip_checksum_gphotos",
                         "Skip checksums on Google photos and videos only.\n\n"
                         "Use this if you get checksum errors when transferring Google photos or\n"
                         "videos.\n\n"
                         "Setting this flag will cause Google photos and videos to return a\n"
                         "blank checksums.\n\n"
                         "Google photos are identified by being in the \"photos\" space.\n\n"
                         "Corrupted checksums are caused by Google modifying the image/video but\n"
                         "not updating the checksum."));
  o.push_back(FlagOption("shared_with_me",
                         "Only show files that are shared with me.\n\n"
                         "Instructs ferrow to operate on your \"Shared with me\" folder (where\n"
                         "Google Drive lets you access the files and folders others have shared\n"
                         "with you).\n\n"
                         "This works both with the \"list\" (lsd, lsl, etc.) and the \"copy\"\n"
                         "commands (copy, sync, etc.), and with all other commands too."));
  // Also passed to the listing behind a path lookup, so looking up a single object and listing its
  // folder go by the same rule.
  o.push_back(FlagOption("trashed_only",
                         "Only show files that are in the trash.\n\n"
                         "This will show trashed files in their original directory structure."));
  o.push_back(FlagOption("starred_only", "Only show files that are starred."));

  // The old name stays in the table so that it is still recognised. It is hidden from the
  // configurator only, whereas alternate_export further down uses OptionHideBoth.
  fs::Option formats = TextOption("formats", "Deprecated: See export_formats.");
  formats.Hide = fs::OptionHideFromConfigurator;
  o.push_back(std::move(formats));
  // The chosen format is part of the name a document is seen under: a document "report" appears as
  // "report.docx" or "report.odt" depending on this list. Changing it therefore renames documents
  // from the user's point of view, and a sync sees different files.
  o.push_back(OptionRow("export_formats", "Comma separated list of preferred formats for downloading Google docs.",
                        AnyValue::Of(std::string(kDefaultExportExtensions))));
  o.push_back(TextOption("import_formats", "Comma separated list of preferred formats for uploading Google docs."));
  o.push_back(FlagOption("allow_import_name_change",
                         "Allow the filetype to change when uploading Google docs.\n\n"
                         "E.g. file.doc to file.docx. This will confuse sync and reupload every time."));

  // newBaseObject checks this flag first and then does not look at the shared date at all, which
  // is how the created date wins when both flags are set.
  fs::Option created = FlagOption("use_created_date",
                                  "Use file created date instead of modified date.\n\n"
                                  "Useful when downloading data and you want the creation date used in\n"
                                  "place of the last modified date.\n\n"
                                  "**WARNING**: This flag may have some unexpected consequences.\n\n"
                                  "When uploading to your drive all files will be overwritten unless they\n"
                                  "haven't been modified since their creation. And the inverse will occur\n"
                                  "while downloading. This side effect can be avoided by using the\n"
                                  "\"--checksum\" flag.\n\n"
                                  "This feature was implemented to retain photos capture date as recorded\n"
                                  "by google photos. You will first need to check the \"Create a Google\n"
                                  "Photos folder\" option in your google drive settings. You can then copy\n"
                                  "or move the photos locally and use the date the image was taken\n"
                                  "(created) set as the modification date.");
  created.Hide = fs::OptionHideFromConfigurator;
  o.push_back(std::move(created));
  // Files without a shared date, such as the user's own, keep the modified date, so one listing
  // can mix both kinds of date.
  fs::Option shared = FlagOption("use_shared_date",
                                 "Use date file was shared instead of modified date.\n\n"
                                 "Note that, as with \"--drive-use-created-date\", this flag may have\n"
                                 "unexpected consequences when uploading/downloading files.\n\n"
                                 "If both this flag and \"--drive-use-created-date\" are set, the created\n"
                                 "date is used.");
  shared.Hide = fs::OptionHideFromConfigurator;
  o.push_back(std::move(shared));

  // The default is the top of the range in the help. The type is spelled out because a plain 1000
  // would be stored as an int.
  o.push_back(OptionRow("list_chunk", "Size of listing chunk 100-1000, 0 to disable.", AnyValue::Of(int64_t{1000})));
  // The value names a real user account, hence the Sensitive mark.
  fs::Option impersonate = TextOption("impersonate", "Impersonate this user when using a service account.");
  impersonate.Sensitive = true;
  o.push_back(std::move(impersonate));
  // Still accepted, but hidden with OptionHideBoth, the stronger of the two settings used in this
  // table.
  fs::Option alternate = FlagOption("alternate_export", "Deprecated: No longer needed.");
  alternate.Hide = fs::OptionHideBoth;
  alternate.Advanced = false;
  o.push_back(std::move(alternate));

  // Shares its default with chunk_size, so as shipped the switch to chunked upload comes at the
  // size of one chunk. The two are separate options: raising one does not move the other.
  o.push_back(OptionRow("upload_cutoff", "Cutoff for switching to chunked upload.",
                        AnyValue::Of(fs::SizeSuffix(kDefaultChunkSize))));
  // The set command's example value 67108864 is 2 to the power of 26, or 64 MiB, and so meets the
  // rule; 256k is 2 to the power of 18. Memory grows with the number of transfers: four at once
  // with 64 MiB chunks buffer 256 MiB.
  o.push_back(OptionRow("chunk_size",
                        "Upload chunk size.\n\n"
                        "Must a power of 2 >= 256k.\n\n"
                        "Making this larger will improve performance, but note that each chunk\n"
                        "is buffered in memory one per transfer.\n\n"
                        "Reducing this will reduce memory usage but decrease performance.",
                        AnyValue::Of(fs::SizeSuffix(kDefaultChunkSize))));
  o.push_back(FlagOption("acknowledge_abuse",
                         "Set to allow files which return cannotDownloadAbusiveFile to be downloaded.\n\n"
                         "If downloading a file returns the error \"This file has been identified\n"
                         "as malware or spam and cannot be downloaded\" with the error code\n"
                         "\"cannotDownloadAbusiveFile\" then supply this flag to ferrow to\n"
                         "indicate you acknowledge the risks of downloading the file and ferrow\n"
                         "will download it anyway.\n\n"
                         "Note that if you are using service account it will need Manager\n"
                         "permission (not Content Manager) to for this flag to work. If the SA\n"
                         "does not have the right permission, Google will just ignore the flag."));
  // Revisions kept this way go on using storage, so they add to the sizes that size_as_quota
  // shows.
  o.push_back(FlagOption("keep_revision_forever", "Keep new head revision of each file forever."));
  // Makes newBaseObject report QuotaBytesUsed in place of Size. Exported documents still report -1
  // and link files the length of their content, since both set their size afterwards. The v2
  // download threshold keeps using the real size.
  fs::Option quota = FlagOption("size_as_quota",
                                "Show sizes as storage quota usage, not actual size.\n\n"
                                "Show the size of a file as the storage quota used. This is the\n"
                                "current version plus any older versions that have been set to keep\n"
                                "forever.\n\n"
                                "**WARNING**: This flag may have some unexpected consequences.\n\n"
                                "It is not recommended to set this flag in your config - the\n"
                                "recommended usage is using the flag form --drive-size-as-quota when\n"
                                "doing ferrow ls/lsl/lsf/lsjson/etc only.\n\n"
                                "If you do use this flag for syncing (not recommended) then you will\n"
                                "need to use --ignore size also.");
  quota.Hide = fs::OptionHideFromConfigurator;
  o.push_back(std::move(quota));
  // The default of -1 means "off" and is tested for by value in newRegularObject. The comparison
  // there includes the limit, so a file of exactly this size is also downloaded through v2.
  o.push_back(OptionRow("v2_download_min_size", "If Object's are greater, use drive v2 API to download.",
                        AnyValue::Of(fs::SizeSuffix(-1))));
  // 100 ms between calls holds a steady stream to about ten calls a second. The burst option below
  // lets the first calls through without that wait.
  o.push_back(OptionRow("pacer_min_sleep", "Minimum time to sleep between API calls.",
                        AnyValue::Of(fs::Duration(100 * time::Millisecond))));
  // Works together with pacer_min_sleep: with both defaults, up to 100 calls can go out at once
  // before the 100 ms spacing applies.
  o.push_back(OptionRow("pacer_burst", "Number of API calls to allow without sleeping.", AnyValue::Of(int64_t{100})));
  o.push_back(FlagOption("server_side_across_configs",
                         "Deprecated: use --server-side-across-configs instead.\n\n"
                         "Allow server-side operations (e.g. copy) to work across different drive configs.\n\n"
                         "This can be useful if you wish to do a server-side copy between two\n"
                         "different Google drives. Note that this isn't enabled by default\n"
                         "because it isn't easy to tell if it will work between any two\n"
                         "configurations."));
  // The flag is phrased as a negative and starts as true, so HTTP/2 is turned on by setting it to
  // false.
  o.push_back(FlagOption("disable_http2",
                         "Disable drive using http2.\n\n"
                         "There is currently an unsolved issue with the google drive backend and\n"
                         "HTTP/2. HTTP/2 is therefore disabled by default for the drive backend\n"
                         "but can be re-enabled here. When the issue is solved this flag will\n"
                         "be removed.",
                         true));
  // Both limit options get their text from LimitHelp, so a change in wording there shows up in the
  // two of them.
  o.push_back(FlagOption("stop_on_upload_limit", LimitHelp("upload", "upload 750 GiB of data to")));
  o.push_back(FlagOption("stop_on_download_limit", LimitHelp("download", "download 10 TiB of data from")));
  // With this set, resolveShortcut returns the record untouched and makes no request for the
  // target. The record keeps its shortcut type, and newObjectWithExportInfo then reports it as
  // missing, which drops it from listings.
  o.push_back(FlagOption("skip_shortcuts",
                         "If set skip shortcut files.\n\n"
                         "Normally ferrow dereferences shortcut files making them appear as if\n"
                         "they are the original file (see the shortcuts section). If this flag\n"
                         "is set then ferrow will ignore shortcut files completely."));
  // Concerns shortcuts whose target answered 404. resolveShortcut gives these the type
  // kShortcutMimeTypeDangling, and newObjectWithExportInfo would otherwise present them as regular
  // objects.
  o.push_back(FlagOption("skip_dangling_shortcuts",
                         "If set skip dangling shortcut files.\n\n"
                         "If this is set then ferrow will not show any dangling shortcuts in listings."));
  // This key belongs with root_folder_id. Keys of folders found while listing do not come from
  // here: itemToDirEntry stores them by folder id as it meets them. It is Sensitive because,
  // together with the ID, it opens a link-shared item.
  fs::Option key = TextOption("resource_key",
                              "Resource key for accessing a link-shared file.\n\n"
                              "If you need to access files shared with a link like this\n\n"
                              "    https://drive.google.com/drive/folders/XXX?resourcekey=YYY&usp=sharing\n\n"
                              "Then you will need to use the first part \"XXX\" as the \"root_folder_id\"\n"
                              "and the second part \"YYY\" as the \"resource_key\" otherwise you will get\n"
                              "404 not found errors when trying to access the directory.\n\n"
                              "This resource key requirement only applies to a subset of old files.\n\n"
                              "Note also that opening the folder once in the web interface (with the\n"
                              "user you've authenticated ferrow with) seems to be enough so that the\n"
                              "resource key is not needed.");
  key.Sensitive = true;
  o.push_back(std::move(key));
  // On by default; turning it off saves the repeated listings of folders that came back empty, at
  // the risk of taking a full folder for an empty one.
  o.push_back(FlagOption("fast_list_bug_fix",
                         "Work around a bug in Google Drive listing.\n\n"
                         "Normally doing a recursive listing asks Drive for the contents of\n"
                         "several folders at once. Sometimes Drive then answers with an empty\n"
                         "listing although the folders are not empty; with this flag set ferrow\n"
                         "lists such folders one by one to check.\n\n"
                         "This flag should not normally be turned off.",
                         true));
  // Of the three metadata options only the owner is read by default. Permissions and labels start
  // as off, so their possible extra call per file is made only for users who ask for it. The
  // option names are quoted as flags in the help of DriveMetadataInfo and must stay in step with
  // it.
  o.push_back(Metadata("metadata_owner", "owner", rwRead));
  o.push_back(Metadata("metadata_permissions", "permissions", rwOff));
  o.push_back(Metadata("metadata_labels", "labels", rwOff));
  // The default is passed with the type of kDefaultEncoding and not as text, in the same way as
  // the sizes and durations above.
  o.push_back(OptionRow("encoding",
                        "The encoding for the backend.\n\n"
                        "See the [encoding section in the overview](/overview/#encoding) for more info.",
                        AnyValue::Of(kDefaultEncoding)));
  // Takes effect only when both service account options are blank, so credentials given explicitly
  // come before those of the environment.
  fs::Option env = FlagOption("env_auth",
                              "Get IAM credentials from runtime (environment variables or instance meta data if no env "
                              "vars).\n\n"
                              "Only applies if service_account_file and service_account_credentials is blank.");
  // The example values are the strings "false" and "true", although the option itself is a flag,
  // because examples are text that the user can pick or type.
  env.Examples = {{"false", "Enter credentials in the next step.", ""},
                  {"true", "Get GCP IAM credentials from the environment (env vars or IAM).", ""}};
  o.push_back(std::move(env));
  return o;
}

// Returns descriptions only; nothing here runs a command. A new or changed command needs its entry
// edited by hand, as the names, options and sample output are plain text that the compiler cannot
// compare with the behaviour.
std::vector<fs::CommandHelp> DriveCommandHelp() {
  // The designated initialisers must follow the order in which the struct declares its members, or
  // the code does not compile. Entries for commands without options leave out Opts. Backslashes
  // and quotes are escaped once more for C++, so what the user should read as \' is written \\' in
  // the query entry; count them with care when editing.
  return {
      {.Name = "get",
       .Short = "Get command for fetching the drive config parameters",
       .Long = "This is a get command which will be used to fetch the various drive config parameters\n\n"
               "Usage Examples:\n\n"
               "    ferrow backend get drive: [-o service_account_file] [-o chunk_size]\n"
               "    ferrow rc backend/command command=get fs=drive: [-o service_account_file] [-o chunk_size]\n",
       .Opts = {{"chunk_size", "show the current upload chunk size"},
                {"service_account_file", "show the current service account file"}}},
      {.Name = "set",
       .Short = "Set command for updating the drive config parameters",
       .Long = "This is a set command which will be used to update the various drive config parameters\n\n"
               "Usage Examples:\n\n"
               "    ferrow backend set drive: [-o service_account_file=sa.json] [-o chunk_size=67108864]\n"
               "    ferrow rc backend/command command=set fs=drive: [-o service_account_file=sa.json] "
               "[-o chunk_size=67108864]\n",
       .Opts = {{"chunk_size", "update the current upload chunk size"},
                {"service_account_file", "update the current service account file"}}},
      {.Name = "shortcut",
       .Short = "Create shortcuts from files or directories",
       .Long = "This command creates shortcuts from files or directories.\n\n"
               "Usage:\n\n"
               "    ferrow backend shortcut drive: source_item destination_shortcut\n"
               "    ferrow backend shortcut drive: source_item -o target=drive2: destination_shortcut\n\n"
               "In the first example this creates a shortcut from the \"source_item\"\n"
               "which can be a file or a directory to the \"destination_shortcut\". The\n"
               "\"source_item\" and the \"destination_shortcut\" should be relative paths\n"
               "from \"drive:\"\n\n"
               "In the second example this creates a shortcut from the \"source_item\"\n"
               "relative to \"drive:\" to the \"destination_shortcut\" relative to\n"
               "\"drive2:\". This may fail with a permission error if the user\n"
               "authenticated with \"drive2:\" can't read files from \"drive:\".\n",
       .Opts = {{"target", "optional target remote for the shortcut destination"}}},
      {.Name = "drives",
       .Short = "List the Shared Drives available to this account",
       .Long = "This command lists the Shared Drives (Team Drives) available to this\n"
               "account.\n\n"
               "Usage:\n\n"
               "    ferrow backend [-o config] drives drive:\n\n"
               "This will return a JSON list of objects like this:\n\n"
               "    [\n"
               "        {\n"
               "            \"id\": \"0ABCDEF-01234567890\",\n"
               "            \"kind\": \"drive#teamDrive\",\n"
               "            \"name\": \"My Drive\"\n"
               "        },\n"
               "        {\n"
               "            \"id\": \"0ABCDEFabcdefghijkl\",\n"
               "            \"kind\": \"drive#teamDrive\",\n"
               "            \"name\": \"Test Drive\"\n"
               "        }\n"
               "    ]\n\n"
               "With the -o config parameter it will output the list in a format\n"
               "suitable for adding to a config file to make aliases for all the\n"
               "drives found and a combined drive.\n\n"
               "    [My Drive]\n"
               "    type = alias\n"
               "    remote = drive,team_drive=0ABCDEF-01234567890,root_folder_id=:\n\n"
               "    [Test Drive]\n"
               "    type = alias\n"
               "    remote = drive,team_drive=0ABCDEFabcdefghijkl,root_folder_id=:\n\n"
               "    [AllDrives]\n"
               "    type = combine\n"
               "    upstreams = \"My Drive=My Drive:\" \"Test Drive=Test Drive:\"\n\n"
               "Adding this to the config file will let you access all the Shared\n"
               "Drives under one remote.\n",
       .Opts = {{"config", "output in a format suitable for the config file"}}},
      {.Name = "untrash",
       .Short = "Untrash files and directories",
       .Long = "This command untrashes all the files and directories in the directory\n"
               "passed in recursively.\n\n"
               "Usage:\n\n"
               "This takes an optional directory to trash which make this easier to\n"
               "use via the API.\n\n"
               "    ferrow backend untrash drive:directory\n"
               "    ferrow backend --interactive untrash drive:directory subdir\n\n"
               "Use the --interactive/-i or --dry-run flag to see what would be restored before restoring it.\n\n"
               "Result:\n\n"
               "    {\n"
               "        \"Untrashed\": 17,\n"
               "        \"Errors\": 0\n"
               "    }\n"},
      {.Name = "copyid",
       .Short = "Copy files by ID",
       .Long = "This command copies files by ID\n\n"
               "Usage:\n\n"
               "    ferrow backend copyid drive: ID path\n"
               "    ferrow backend copyid drive: ID1 path1 ID2 path2\n\n"
               "It copies the drive file with ID given to the path (a remote or a local path).\n\n"
               "The path should end with a / to indicate copy the file as named to\n"
               "this directory. If it doesn't end with a / then the last path\n"
               "component will be used as the file name.\n\n"
               "If the destination is a drive backend then server-side copying will be\n"
               "attempted if possible.\n\n"
               "Use the --interactive/-i or --dry-run flag to see what would be copied before copying.\n"},
      {.Name = "moveid",
       .Short = "Move files by ID",
       .Long = "This command moves files by ID\n\n"
               "Usage:\n\n"
               "    ferrow backend moveid drive: ID path\n"
               "    ferrow backend moveid drive: ID1 path1 ID2 path2\n\n"
               "It moves the drive file with ID given to the path (a remote or a local path).\n\n"
               "The path should end with a / to indicate move the file as named to\n"
               "this directory. If it doesn't end with a / then the last path\n"
               "component will be used as the file name.\n\n"
               "If the destination is a drive backend then server-side moving will be\n"
               "attempted if possible.\n\n"
               "Use the --interactive/-i or --dry-run flag to see what would be moved beforehand.\n"},
      {.Name = "exportformats",
       .Short = "Dump the export formats for debug purposes",
       .Long = "This dumps the map of Google document types to the formats they can\n"
               "be exported as, as the drive announces them.\n"},
      {.Name = "importformats",
       .Short = "Dump the import formats for debug purposes",
       .Long = "This dumps the map of file types to the Google document types they\n"
               "can be imported as, as the drive announces them.\n"},
      {.Name = "query",
       .Short = "List files using Google Drive query language",
       .Long = "This command lists files based on a query\n\n"
               "Usage:\n\n"
               "    ferrow backend query drive: query\n\n"
               "The query syntax is documented at [Google Drive Search query terms and\n"
               "operators](https://developers.google.com/drive/api/guides/ref-search-terms).\n\n"
               "For example:\n\n"
               "    ferrow backend query drive: \"'0ABc9DEFGHIJKLMNop0QRatUVW3X' in parents and name contains "
               "'foo'\"\n\n"
               "If the query contains literal ' or \\ characters, these need to be escaped with\n"
               "\\ characters. \"'\" becomes \"\\'\" and \"\\\" becomes \"\\\\\", for example to match a file\n"
               "named \"foo ' \\.txt\":\n\n"
               "    ferrow backend query drive: \"name = 'foo \\' \\\\.txt'\"\n\n"
               "The result is a JSON array of matches, for example:\n\n"
               "    [\n"
               "    {\n"
               "        \"createdTime\": \"2017-06-29T19:58:28.537Z\",\n"
               "        \"id\": \"0AxBe_CDEF4zkGHI4d0FjYko2QkD\",\n"
               "        \"md5Checksum\": \"68518d16be0c6fbfab918be61d658032\",\n"
               "        \"mimeType\": \"text/plain\",\n"
               "        \"modifiedTime\": \"2024-02-02T10:40:02.874Z\",\n"
               "        \"name\": \"foo ' \\\\.txt\",\n"
               "        \"parents\": [\n"
               "            \"0BxAe_BCDE4zkFGZpcWJGek0xbzC\"\n"
               "        ],\n"
               "        \"resourceKey\": \"0-ABCDEFGHIXJQpIGqBJq3MC\",\n"
               "        \"sha1Checksum\": \"8f284fa768bfb4e45d076a579ab3905ab6bfa893\",\n"
               "        \"size\": \"311\",\n"
               "        \"webViewLink\": \"https://drive.google.com/file/d/0AxBe_CDEF4zkGHI4d0FjYko2QkD/view?usp=drivesdk\"\n"
               "    }\n"
               "    ]\n"},
      {.Name = "rescue",
       .Short = "Rescue or delete any orphaned files",
       .Long = "This command rescues or deletes any orphaned files or directories.\n\n"
               "Sometimes files can get orphaned in Google Drive. This means that they\n"
               "are no longer in any folder in Google Drive.\n\n"
               "This command finds those files and either rescues them to a directory\n"
               "you specify or deletes them.\n\n"
               "Usage:\n\n"
               "This can be used in 3 ways.\n\n"
               "First, list all orphaned files\n\n"
               "    ferrow backend rescue drive:\n\n"
               "Second rescue all orphaned files to the directory indicated\n\n"
               "    ferrow backend rescue drive: \"relative/path/to/rescue/directory\"\n\n"
               "e.g. To rescue all orphans to a directory called \"Orphans\" in the top level\n\n"
               "    ferrow backend rescue drive: Orphans\n\n"
               "Third delete all orphaned files to the trash\n\n"
               "    ferrow backend rescue drive: -o delete\n"},
  };
}

// Describes the system metadata keys, with a help text, a type name and a sample value for each.
// It is documentation for users and reads no file. The caller gets a pointer to const, so the
// finished table can be shared without being changed.
std::shared_ptr<const fs::MetadataInfo> DriveMetadataInfo() {
  auto info = std::make_shared<fs::MetadataInfo>();
  // Named once because mtime and btime both use it as their type.
  const std::string rfc3339 = "RFC 3339";
  // A layout and not a real moment: it shows the form of the value, with up to three decimals for
  // milliseconds and a zone given as Z or as an offset.
  const std::string timeExample = "2006-01-02T15:04:05.999Z07:00";
  // The values inside each entry are positional, so help, type, sample and flag must stay in that
  // order; the first three are all text, and the compiler would not notice a swap. The entries for
  // owner, permissions and labels name the option that enables them, and those options are made in
  // DriveOptions.
  info->System = {
      {"content-type", {"The MIME type of the file.", "string", "text/plain", false}},
      {"mtime", {"Time of last modification with mS accuracy.", rfc3339, timeExample, false}},
      {"btime",
       {"Time of file birth (creation) with mS accuracy. Note that this is only writable on fresh uploads - it "
        "can't be written for updates.",
        rfc3339, timeExample, false}},
      {"copy-requires-writer-permission",
       {"Whether the options to copy, print, or download this file, should be disabled for readers and commenters.",
        "boolean", "true", false}},
      {"writers-can-share",
       {"Whether users with only writer permission can modify the file's permissions. Not populated and ignored "
        "when setting for items in shared drives.",
        "boolean", "false", false}},
      {"viewed-by-me", {"Whether the file has been viewed by this user.", "boolean", "true", true}},
      {"owner",
       {"The owner of the file. Usually an email address. Enable with --drive-metadata-owner.", "string",
        "user@example.com", false}},
      {"permissions",
       {"Permissions in a JSON dump of Google drive format. On shared drives these will only be present if they "
        "aren't inherited. Enable with --drive-metadata-permissions.",
        "JSON", "{}", false}},
      {"folder-color-rgb",
       {"The color for a folder or a shortcut to a folder as an RGB hex string.", "string", "881133", false}},
      {"description", {"A short description of the file.", "string", "Contract for signing", false}},
      {"starred", {"Whether the user has starred the file.", "boolean", "false", false}},
      {"labels",
       {"Labels attached to this file in a JSON dump of Googled drive format. Enable with --drive-metadata-labels.",
        "JSON", "[]", false}},
  };
  // Keys outside the table above count as user metadata, and this text tells users where Drive
  // keeps them.
  info->Help =
      "User metadata is stored in the properties field of the drive object.\n\n"
      "Metadata is supported on files and directories.\n";
  return info;
}

// May be called repeatedly and from several threads: call_once lets one call do the work while the
// others wait for it to finish. If the work throws, the flag stays unset and the next call tries
// again.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // 1. The built-in OAuth client's endpoints.
    applyTestEndpoint();
    // 2. The tables: option examples, command help, metadata help.
    fs::RegInfo info;
    // This name is the prefix of the flags quoted in the help texts, as in --drive-use-trash, and
    // the type that connection strings begin with, as in drive,team_drive=ID. Changing it would
    // break both.
    info.Name = "drive";
    info.Description = "Google Drive";
    // NewFs and Config are stored here and not called, so registering neither opens a remote nor
    // starts a sign-in. The built-in secret also stays unrevealed, since oauthConfig is not called
    // at this point.
    info.NewFs = NewFs;
    info.Config = Config;
    // The help tables are built here in full, even if the command never uses Drive. All fields
    // have to be set before fs::Register, because info is moved into that call and must not be
    // used afterwards.
    info.CommandHelp = DriveCommandHelp();
    info.MetadataInfo = DriveMetadataInfo();
    *info.Options = DriveOptions();
    // 3. The registration.
    fs::Register(std::move(info));
    // 4. The document types' extensions.
    registerMimeTypes();
  });
}

}  // namespace ferrow::backend::drive
