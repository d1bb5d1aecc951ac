// Making the record of a Drive remote: options, the authorised client, the
// pacer and the API clients.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/newfs.h"
#include "fs/fshttp/transport.h"
#include "fs/pacer.h"
#include "lib/env/env.h"
#include "lib/file/file.h"

namespace ferrow::backend::drive {

// getClient: the base client of every Drive request, without HTTP/2 when
// disable_http2 is set.
fshttp::ClientPtr getClient(const Context& ctx, const Options& opt) {
  // Copied into a local, so that the callback holds a plain bool and no reference to the options.
  const bool noHTTP2 = opt.DisableHTTP2;
  return fshttp::NewClientCustom(ctx, [noHTTP2](fshttp::HTTPTransport& t) {
    if (noHTTP2) t.HTTP2 = false;
  });
}

// Tries the credentials in a fixed order: service account text, service account file, environment,
// and last the OAuth token from the config. The first one configured decides, and its failure is
// returned without trying the next. opt is changed: the text read from the file is stored in it.
Result<fshttp::ClientPtr> createOAuthClient(const Context& ctx, Options& opt, std::string_view name,
                                            fs::config::configmap::Mapper& m) {
  // Credentials given as text win, and the file is then not opened. After this step the file and
  // the text are the same case for the code below.
  if (opt.ServiceAccountCredentials.empty() && !opt.ServiceAccountFile.empty()) {
    auto file = lib::file::Open(lib::env::ShellExpand(opt.ServiceAccountFile));
    Result<std::string> data = file ? io::ReadAll(**file) : Result<std::string>(Unexpected(file.error()));
    if (!data) return Unexpected(errors::New("error opening service account credentials file: %w", data.error()));
    opt.ServiceAccountCredentials = std::move(*data);
  }
  if (!opt.ServiceAccountCredentials.empty()) {
    auto client = getServiceAccountClient(ctx, opt, opt.ServiceAccountCredentials);
    if (!client) return Unexpected(errors::New("failed to create oauth client from service account: %w", client.error()));
    return client;
  }
  if (opt.EnvAuth) {
    auto client = defaultCredentialsClient(ctx, driveScopes(opt.Scope));
    if (!client) return Unexpected(errors::New("failed to create client from environment: %w", client.error()));
    return client;
  }
  auto oauth = lib::oauthutil::NewClientWithBaseClient(ctx, name, m, oauthConfig(), getClient(ctx, opt));
  if (!oauth) return Unexpected(errors::New("failed to create oauth client: %w", oauth.error()));
  return oauth->client;
}

std::string Fs::String() const { return strfmt::Sprintf("Google drive root '%s'", root); }

fs::hash::Set Fs::Hashes() const { return fs::hash::NewHashSet(fs::hash::MD5, fs::hash::SHA1, fs::hash::SHA256); }

// newFs returns a remote that has no directory cache yet, hence the check for null.
void Fs::DirCacheFlush() {
  if (dirCache) dirCache->ResetRoot();
}

// List and ListR call this when the root of a Shared Drive turns out empty, to tell a drive that
// is really empty from one that cannot be read. The answer is only logged; what counts is whether
// the request succeeds.
Error Fs::teamDriveOK(const Context& ctx) {
  if (!isTeamDrive) return nullptr;
  auto td = paced(ctx, [&] {
    return svc()->DrivesGet(ctx, opt.TeamDriveID, {{"fields", {"name,id,capabilities,createdTime,restrictions"}}});
  });
  if (!td) return errors::New("failed to get Shared Drive info: %w", td.error());
  fs::Debugf(this, "read info from Shared Drive %q", td->Name);
  return nullptr;
}

// For a Shared Drive it only checks that the drive can be read and returns a Usage with nothing
// filled in, because the storageQuota asked for below is that of the user's account.
Result<std::shared_ptr<fs::Usage>> Fs::About(const Context& ctx) {
  if (isTeamDrive) {
    if (Error err = teamDriveOK(ctx)) return Unexpected(err);
    return std::make_shared<fs::Usage>();
  }
  auto about = paced(ctx, [&] { return svc()->AboutGet(ctx, {{"fields", {"storageQuota"}}}); });
  if (!about) return Unexpected(errors::New("failed to get Drive storageQuota: %w", about.error()));
  const api::StorageQuota q = about->StorageQuota.value_or(api::StorageQuota{});
  // A negative figure is no count of bytes: it stays unknown, and so does
  // every figure made from it. Differences of two counts cannot overflow.
  auto known = [](int64_t n) { return n >= 0 ? std::optional<int64_t>(n) : std::nullopt; };
  // A limit of zero or less is taken as no known limit, which leaves Total and Free unset.
  const std::optional<int64_t> limit = q.Limit > 0 ? known(q.Limit) : std::nullopt;
  const std::optional<int64_t> used = known(q.Usage);
  const std::optional<int64_t> inDrive = known(q.UsageInDrive);
  auto usage = std::make_shared<fs::Usage>();
  usage->Used = inDrive;
  usage->Trashed = known(q.UsageInDriveTrash);
  // With a limit of 100, a usage of 60 and 45 of that in Drive, Used is 45, Other is 15 and Free
  // is 40. Free counts from the whole usage and not from Used, since the other services share the
  // same limit.
  if (used && inDrive) usage->Other = *used - *inDrive;
  if (limit) {
    usage->Total = limit;
    if (used) usage->Free = *limit - *used;
  }
  return usage;
}

// A power of two has a single bit set, so n & (n - 1) is zero: 16 & 15 is 0, but 12 & 11 is 8 and
// 12 is refused. Negative sizes are caught first, so n - 1 cannot overflow. Zero passes the bit
// test and is left to the minimum below.
Error checkUploadChunkSize(fs::SizeSuffix cs) {
  const int64_t n = cs.Int64();
  if (n < 0 || (n & (n - 1)) != 0) return errors::New("%v isn't a power of two", cs);
  if (n < kMinChunkSize) return errors::New("%s is less than %s", cs, fs::SizeSuffix(kMinChunkSize));
  return nullptr;
}

// Builds the remote from its options and credentials, without asking for the root folder. The
// result is not ready for listing: NewFsOnClock still has to set the root folder's id, the
// directory cache and the extensions. The chunk size is checked before a client is made, so that a
// bad option fails early.
Result<std::shared_ptr<Fs>> newFs(const Context& ctx, std::string_view name, std::string_view root,
                                  fs::config::configmap::Mapper& m, time::Clock& clock) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  if (Error err = checkUploadChunkSize(opt.ChunkSize)) return Unexpected(errors::New("drive: chunk size: %w", err));

  auto f = std::make_shared<Fs>();
  f->m = fs::config::configmap::Keep(m);
  // The client is built on the mapper the remote keeps, not on the caller's. The options must be
  // read before this, and opt may come back with the service account text filled in.
  auto client = createOAuthClient(ctx, opt, name, *f->m);
  if (!client) return Unexpected(errors::New("drive: failed when making oauth client: %w", client.error()));

  f->name = std::string(name);
  while (root.starts_with("/")) root.remove_prefix(1);
  while (root.ends_with("/")) root.remove_suffix(1);
  f->root = std::string(root);
  f->ci = fs::GetConfig(ctx);
  auto calculator = std::make_shared<lib::pacer::GoogleDrive>(clock);
  calculator->Update(lib::pacer::MinSleep{opt.PacerMinSleep.AsDuration()},
                     lib::pacer::Burst{static_cast<int>(opt.PacerBurst)});
  f->pacer = fs::NewPacer(ctx, calculator, clock);
  f->setChunkSize(opt.ChunkSize.Int64());
  f->setServiceAccount({opt.ServiceAccountFile, opt.ServiceAccountCredentials});
  f->isTeamDrive = !opt.TeamDriveID.empty();
  // opt is empty of use after the move: the lines above read it, and those below must go through
  // f->opt.
  f->opt = std::move(opt);
  f->grouping.store(kDefaultGrouping);

  fs::Features& ft = f->features;
  ft.DuplicateFiles = true;
  ft.ReadMimeType = true;
  ft.WriteMimeType = true;
  ft.CanHaveEmptyDirectories = true;
  ft.FilterAware = true;
  ft.ReadMetadata = true;
  ft.WriteMetadata = true;
  ft.UserMetadata = true;
  ft.ReadDirMetadata = true;
  ft.WriteDirMetadata = true;
  ft.WriteDirSetModTime = true;
  ft.UserDirMetadata = true;
  ft.ServerSideAcrossConfigs = f->opt.ServerSideAcrossConfigs;
  ft.Fill(ctx, f);

  const Endpoints e = GetEndpoints();
  auto clients = std::make_shared<Clients>();
  clients->client = *client;
  // The API clients are the remote's own: they do not end with ctx.
  clients->svc = std::make_shared<api::Service>(*client, e.APIRoot);
  // A negative minimum size turns the v2 API off and leaves v2Svc null; zero counts as on.
  if (f->opt.V2DownloadMinSize.Int64() >= 0) clients->v2Svc = std::make_shared<api::V2Service>(*client, e.APIRoot);
  f->setClients(std::move(clients));
  return f;
}

// The steps depend on each other: the root folder's id is needed for the directory cache, and the
// resource key and the extensions must be in place before the search for the root starts, since
// list uses them.
Result<fs::FsPtr> NewFsOnClock(const Context& ctx, std::string_view name, std::string_view root,
                               fs::config::configmap::Mapper& m, time::Clock& clock) {
  auto made = newFs(ctx, name, root, m, clock);
  if (!made) return Unexpected(made.error());
  std::shared_ptr<Fs> f = *made;

  // The top folder.
  if (!f->opt.RootFolderID.empty()) {
    // A configured folder id wins over the Shared Drive's id, and either one saves the request
    // that getRootID makes.
    f->rootFolderID = f->opt.RootFolderID;
  } else if (f->isTeamDrive) {
    f->rootFolderID = f->opt.TeamDriveID;
  } else {
    auto id = f->getRootID(ctx);
    if (id) {
      f->rootFolderID = *id;
    } else {
      const api::APIError* gerr = api::AsAPIError(id.error());
      // Only a 404 falls back to the alias. Any other failure, including one that is no API error
      // at all, ends the creation of the remote.
      if (!gerr || gerr->Code != 404) return Unexpected(id.error());
      // Drive takes "root" itself as the root folder's id.
      f->rootFolderID = "root";
    }
    fs::Debugf(f.get(), "'root_folder_id = %s' - save this in the config to speed up startup", f->rootFolderID);
  }

  f->dirCache = std::make_unique<lib::dircache::DirCache>(f->root, f->rootFolderID, *f);
  // list sends the keys of the folders it searches, so without this entry the first search of the
  // root would go out without its key.
  if (!f->opt.ResourceKey.empty()) f->dirResourceKeys.Store(f->rootFolderID, f->opt.ResourceKey);

  if (!f->opt.Extensions.empty()) {
    // The value of 'formats' is moved into 'export_formats', which is possible only while the
    // latter still has its default. Setting it explicitly to the default text cannot be told apart
    // and is accepted.
    if (f->opt.ExportExtensions != kDefaultExportExtensions) {
      return Unexpected(errors::New("only one of 'formats' and 'export_formats' can be specified"));
    }
    f->opt.ExportExtensions = f->opt.Extensions;
    f->opt.Extensions.clear();
  }
  // The defaults follow the configured list, so they serve as a fallback after the user's choices,
  // and repeats are dropped. Imports have no such fallback: an empty list means that nothing is
  // converted on upload.
  auto exports = parseExtensions({f->opt.ExportExtensions, kDefaultExportExtensions});
  if (exports.err) return Unexpected(exports.err);
  f->exportExtensions = std::move(exports.extensions);
  auto imports = parseExtensions({f->opt.ImportExtensions});
  if (imports.err) return Unexpected(imports.err);
  f->importMimeTypes = std::move(imports.mimeTypes);

  // The root is a folder, missing, or a file.
  Error err = f->dirCache->FindRoot(ctx, false);
  if (!err) return fs::FsPtr(f);
  // For a root of "a/b.txt" this looks in "a" for "b.txt". The parent gets a cache of its own, so
  // that f keeps its original root and cache if no such file turns up; a missing root is then
  // returned as a usable remote.
  auto [newRoot, leaf] = lib::dircache::SplitPath(f->root);
  auto dc = std::make_unique<lib::dircache::DirCache>(newRoot, f->rootFolderID, *f);
  if (dc->FindRoot(ctx, false)) return fs::FsPtr(f);
  auto obj = f->newObject(ctx, *dc, leaf);
  if (!obj) return fs::FsPtr(f);
  // Changed only once the file is known to exist. The remote returned with the PathIsFile error
  // then stands for the parent folder.
  f->root = newRoot;
  f->dirCache = std::move(dc);
  return Unexpected(fs::PathIsFile(f));
}

Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m) {
  return NewFsOnClock(ctx, name, root, m, time::SystemClock());
}

}  // namespace ferrow::backend::drive
