// Making the record of a Drive remote: options, the authorised client, the
// pacer and the API clients.
#include "backend/drive/drive.h"
#include "base/strfmt/format.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/fs.h"
#include "fs/fshttp/transport.h"
#include "fs/pacer.h"
#include "lib/env/env.h"
#include "lib/file/file.h"

namespace ferrow::backend::drive {

namespace {

// getClient: the base client of every Drive request, without HTTP/2 when
// disable_http2 is set.
fshttp::ClientPtr getClient(const Context& ctx, const Options& opt) {
  const bool noHTTP2 = opt.DisableHTTP2;
  return fshttp::NewClientCustom(ctx, [noHTTP2](fshttp::HTTPTransport& t) {
    if (noHTTP2) t.HTTP2 = false;
  });
}

Result<fshttp::ClientPtr> createOAuthClient(const Context& ctx, Options& opt, std::string_view name,
                                            fs::config::configmap::Mapper& m) {
  if (opt.ServiceAccountCredentials.empty() && !opt.ServiceAccountFile.empty()) {
    auto file = lib::file::Open(lib::env::ShellExpand(opt.ServiceAccountFile));
    Result<std::string> data = file ? io::ReadAll(**file) : Result<std::string>(Unexpected(file.error()));
    if (!data) return Unexpected(errors::New("error opening service account credentials file: %w", data.error()));
    opt.ServiceAccountCredentials = std::move(*data);
  }
  if (!opt.ServiceAccountCredentials.empty()) {
    return Unexpected(errors::New("failed to create oauth client from service account: %w",
                                  errors::New("service accounts are not supported yet")));
  }
  if (opt.EnvAuth) {
    return Unexpected(errors::New("failed to create client from environment: %w",
                                  errors::New("environment credentials are not supported yet")));
  }
  auto oauth = lib::oauthutil::NewClientWithBaseClient(ctx, name, m, oauthConfig(), getClient(ctx, opt));
  if (!oauth) return Unexpected(errors::New("failed to create oauth client: %w", oauth.error()));
  return oauth->client;
}

}  // namespace

std::string Fs::String() const { return strfmt::Sprintf("Google drive root '%s'", root); }

Error checkUploadChunkSize(fs::SizeSuffix cs) {
  const int64_t n = cs.Int64();
  if (n < 0 || (n & (n - 1)) != 0) return errors::New("%v isn't a power of two", cs);
  if (n < kMinChunkSize) return errors::New("%s is less than %s", cs, fs::SizeSuffix(kMinChunkSize));
  return nullptr;
}

Result<std::shared_ptr<Fs>> newFs(const Context& ctx, std::string_view name, std::string_view root,
                                  fs::config::configmap::Mapper& m, time::Clock& clock) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  if (Error err = checkUploadChunkSize(opt.ChunkSize)) return Unexpected(errors::New("drive: chunk size: %w", err));

  auto f = std::make_shared<Fs>();
  f->m = fs::config::configmap::Keep(m);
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
  f->opt = std::move(opt);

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

  const Endpoints e = GetEndpoints();
  auto clients = std::make_shared<Clients>();
  clients->client = *client;
  clients->svc = std::make_shared<api::Service>(*client, e.APIRoot);
  if (f->opt.V2DownloadMinSize.Int64() >= 0) clients->v2Svc = std::make_shared<api::V2Service>(*client, e.APIRoot);
  f->setClients(std::move(clients));
  return f;
}

Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m) {
  auto f = newFs(ctx, name, root, m);
  if (!f) return Unexpected(f.error());
  return Unexpected(errors::New("drive: remotes of this backend cannot be opened yet"));
}

}  // namespace ferrow::backend::drive
