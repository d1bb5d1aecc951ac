// The backend commands of a Drive remote: its live settings, shortcuts,
// shared drives, untrash, copy and move by identifier, the format tables,
// raw searches and the rescue of orphans.
#include <set>

#include "backend/drive/drive.h"
#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/time/time.h"
#include "fs/cache/cache.h"
#include "fs/fspath/path.h"
#include "fs/log.h"
#include "fs/newfs.h"
#include "fs/operations/operations.h"
#include "fs/rc/params.h"

namespace ferrow::backend::drive {

namespace rc = fs::rc;

namespace {

// Strips the slashes from both ends and keeps those inside: "/photos/a/" becomes "photos/a". A
// path made of slashes alone becomes empty, which makeShortcut reads as the root.
std::string trimSlashes(std::string_view p) {
  while (p.starts_with("/")) p.remove_prefix(1);
  while (p.ends_with("/")) p.remove_suffix(1);
  return std::string(p);
}

// An empty dir is the root, and there the name stands alone. A plain join would give "/a" where
// paths relative to the remote are written "a".
std::string childPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The counts of an untrash with failures, as an error.
class unTrashError final : public ErrorNode {
 public:
  explicit unTrashError(int64_t errors) : errors_(errors) {}
  std::string Message() const override { return strfmt::Sprintf("%d errors while untrashing - see log", errors_); }

 private:
  int64_t errors_;
};

// Goes by way of JSON so that the answer of query carries the record under its JSON field names,
// such as name and parents. A record that can't be decoded becomes an empty value, and the rest of
// the answer is kept.
rc::Value recordValue(const api::File& f) {
  auto v = rc::detail::DecodeJSON(api::ToJSON(f));
  return v ? *v : rc::Value();
}

}  // namespace

// ---- get and set ----

Error Fs::changeChunkSize(std::string_view chunkSizeString) {
  // The text must be a plain count of bytes. "67108864" is taken, while "64M" is refused by
  // ParseInt, although sizes are shown with a suffix in the answers.
  auto n = strconv::ParseInt(chunkSizeString);
  if (!n) return errors::New("couldn't convert chunk size to int: %w", n.error());
  if (*n == chunkSize()) return nullptr;
  // Checked before it is stored, so a refused size such as 300000 leaves the one in use as it was.
  if (Error err = checkUploadChunkSize(fs::SizeSuffix(*n))) return err;
  setChunkSize(*n);
  return nullptr;
}

Error Fs::changeServiceAccountFile(const Context& ctx, std::string_view file) {
  const ServiceAccount before = serviceAccount();
  fs::Debugf(nullptr, "Changing Service Account File from %s to %s", before.file, file);
  // Naming the path already in use ends here: no client is made and the file is not read.
  if (file == before.file) return nullptr;
  // The new clients are made aside and put in force together with the
  // account only when all of them could be made: a failure leaves the
  // clients, the path and the credentials as they were, and a request in
  // flight keeps the clients it took.
  Options o = opt;
  o.ServiceAccountFile = std::string(file);
  // The new account is given by its file alone. Credentials left over from the old options would
  // otherwise go to createOAuthClient, and into the stored account, beside the new path.
  o.ServiceAccountCredentials.clear();
  auto client = createOAuthClient(ctx, o, name, *m);
  if (!client) return errors::New("drive: failed when making oauth client: %w", client.error());
  const Endpoints e = GetEndpoints();
  auto made = std::make_shared<Clients>();
  made->client = *client;
  made->svc = std::make_shared<api::Service>(*client, e.APIRoot);
  // A negative minimum size means no v2 service is made for the new set, so a change of account
  // keeps to the same option as before.
  if (opt.V2DownloadMinSize.Int64() >= 0) made->v2Svc = std::make_shared<api::V2Service>(*client, e.APIRoot);
  // From here on there is no early return. A step that can fail belongs above this line, or the
  // account could change without its clients.
  setServiceAccount({o.ServiceAccountFile, o.ServiceAccountCredentials});
  setClients(std::move(made));
  return nullptr;
}

// ---- shortcuts ----

Result<fs::ObjectPtr> Fs::makeShortcut(const Context& ctx, std::string_view srcPathIn, Fs& dstFs,
                                       std::string_view dstPathIn) {
  // Trimmed before anything is tested, so that "/" and "" are both the root: good as a source,
  // refused as a destination.
  const std::string srcPath = trimSlashes(srcPathIn);
  const std::string dstPath = trimSlashes(dstPathIn);
  if (dstPath.empty()) return Unexpected(errors::New("shortcut destination can't be root directory"));

  // The source, a file or a folder.
  std::string srcID;
  // Decides the answer at the end. A shortcut to a folder is answered with a null pointer and no
  // error, which Command turns into an empty result, so callers must test the pointer as well as
  // the error.
  bool isDir = false;
  if (srcPath.empty()) {
    // The root has no path to look up as an object, so its identifier comes straight from the
    // directory cache.
    auto id = dirCache->RootID(ctx, false);
    if (!id) return Unexpected(id.error());
    srcID = *id;
    isDir = true;
  } else if (auto o = NewObject(ctx, srcPath)) {
    auto* ider = dynamic_cast<fs::IDer*>(o->get());
    srcID = ider ? ider->ID() : std::string();
  } else if (Is(o.error(), fs::ErrorPathIsDirectory)) {
    // NewObject tells a folder from a missing path by its error. Only for a folder is the path
    // looked up again, this time for the identifier.
    auto id = dirCache->FindDir(ctx, srcPath, false);
    if (!id) return Unexpected(errors::New("failed to find source dir: %w", id.error()));
    srcID = *id;
    isDir = true;
  } else {
    return Unexpected(errors::New("can't find source: %w", o.error()));
  }
  // A listed shortcut stands for its target.
  srcID = splitID(srcID).first;

  // The destination must be free.
  if (auto existing = dstFs.NewObject(ctx, dstPath)) {
    return Unexpected(errors::New("not overwriting shortcut target: %w", errors::New("existing file")));
  } else if (Is(existing.error(), fs::ErrorPathIsDirectory)) {
    return Unexpected(errors::New("not overwriting shortcut target: %w", errors::New("existing directory")));
  } else if (!Is(existing.error(), fs::ErrorObjectMissing)) {
    // Only ErrorObjectMissing shows that the name is free. After any other failure something may
    // be there unseen, so nothing is made.
    return Unexpected(errors::New("not overwriting shortcut target: %w", existing.error()));
  }

  auto info = dstFs.createFileInfo(ctx, dstPath, ctx.Clock().Now());
  if (!info) return Unexpected(errors::New("shortcut destination failed: %w", info.error()));
  // The record was prepared as for an ordinary new file at dstPath. The type and the target set
  // here are what make it a shortcut.
  info->MimeType = std::string(kShortcutMimeType);
  info->ShortcutDetails = api::ShortcutDetails{.TargetId = srcID};

  api::Params params{{"fields", {std::string(kPartialFields)}}, {"supportsAllDrives", {"true"}}};
  if (dstFs.opt.KeepRevisionForever) params["keepRevisionForever"] = {"true"};
  // An attempt that got no answer, or failed on the service's side, may
  // have made the shortcut all the same: before sending again, a shortcut
  // of that name to the same target in the destination is taken instead of
  // making a second one.
  const std::string leaf = info->Name;
  // Kept for the lookup before a repeated create, which must search the very folder the create
  // names. It relies on createFileInfo having filled in a parent.
  const std::string parentID = info->Parents.front();
  // Filled either by the create or by the lookup that finds an earlier one. The code after the
  // pacer reads it without a test, so an attempt that ends without an error must have set it.
  std::optional<api::File> created;
  bool uncertain = false;
  Error err = dstFs.pacer->Call(ctx, [&] {
    if (uncertain) {
      std::optional<api::File> found;
      // The leaf comes from the record to be sent, so it is turned back to its standard form
      // before it is handed to list.
      auto looked = dstFs.list(ctx, {parentID}, dstFs.opt.Enc.ToStandardName(leaf), false, false, false, false,
                               [&](api::File& item) {
                                 auto [target, shortcut] = splitID(item.Id);
                                 // The name alone is not enough. An ordinary file of that name, or
                                 // a shortcut to something else, is not the one this call made,
                                 // and the listing goes on.
                                 if (shortcut.empty() || target != srcID) return false;
                                 found = item;
                                 return true;
                               });
      if (looked && found) {
        created = std::move(found);
        // Ends the pacer's loop as a success, with no second create sent.
        return lib::pacer::Attempt{false, nullptr};
      }
      // Not knowing whether it is there, the attempt fails as the lookup did.
      if (!looked) {
        auto [retry, e] = dstFs.shouldRetry(ctx, looked.error());
        return lib::pacer::Attempt{retry, e};
      }
    }
    auto made = dstFs.svc()->FilesCreate(ctx, *info, params);
    Error attemptErr = made ? Error() : made.error();
    // Once set, the doubt stays. If the first attempt may have made the shortcut and the second
    // was plainly turned away, the third must still look before it creates.
    uncertain = uncertain || mayHaveMade(attemptErr);
    if (made) created = std::move(*made);
    auto [retry, e] = dstFs.shouldRetry(ctx, attemptErr);
    return lib::pacer::Attempt{retry, e};
  });
  if (err) return Unexpected(errors::New("shortcut creation failed: %w", err));
  if (isDir) return fs::ObjectPtr();
  // The record in hand describes the shortcut. It is resolved first so that the object returned at
  // dstPath is built from what the shortcut leads to.
  auto resolved = dstFs.resolveShortcut(ctx, *created);
  if (!resolved) return Unexpected(resolved.error());
  auto o = dstFs.newObjectWithInfo(ctx, dstPath, *resolved);
  if (!o) return Unexpected(o.error());
  return *o;
}

// ---- shared drives ----

Result<std::vector<api::Drive>> Fs::listTeamDrives(const Context& ctx) {
  // The stop-on-limit options of this remote play no part here.
  Fs unset;
  // Used only for its shouldRetry, which then judges errors by default options and not by those of
  // this remote.
  unset.root = root;
  std::vector<api::Drive> drives;
  api::Params params{{"pageSize", {"100"}}, {"fields", {"nextPageToken,drives(id,kind,name)"}}};
  for (;;) {
    // Set in the same attempt that succeeds, so it holds a value whenever the pacer returns no
    // error.
    std::optional<api::DriveList> page;
    Error err = pacer->Call(ctx, [&] {
      auto got = svc()->DrivesList(ctx, params);
      auto [retry, e] = unset.shouldRetry(ctx, got ? Error() : got.error());
      if (got) page = std::move(*got);
      return lib::pacer::Attempt{retry, e};
    });
    if (err) return Unexpected(errors::New("listing Team Drives failed: %w", err));
    for (auto& d : page->Drives) drives.push_back(std::move(d));
    if (page->NextPageToken.empty()) break;
    // The same parameters serve each page, with only the token replaced. An empty token marks the
    // last page and ends the loop.
    params["pageToken"] = {page->NextPageToken};
  }
  return drives;
}

namespace {

// Gives the lines of a configuration with one alias section for each drive and a closing combine
// section that joins them. With no drives the closing section is still written, with an empty list
// of upstreams.
std::vector<std::string> drivesConfig(std::string_view remoteName, const std::vector<api::Drive>& drives) {
  std::vector<std::string> lines;
  std::vector<std::string> upstreams;
  std::set<std::string> names;
  for (std::size_t i = 0; i < drives.size(); i++) {
    std::string name = fs::fspath::MakeConfigName(drives[i].Name);
    while (names.contains(name)) name += strfmt::Sprintf("-%d", static_cast<int64_t>(i));
    // The suffix is the drive's place in the list, added until the name is free. Two drives named
    // "Team" give "Team" and "Team-1". For the names "Team", "Team-2" and "Team", the last becomes
    // "Team-2" at first, finds that taken too, and ends as "Team-2-2".
    names.insert(name);
    lines.emplace_back("");
    lines.push_back(strfmt::Sprintf("[%s]", name));
    lines.emplace_back("type = alias");
    lines.push_back(strfmt::Sprintf("remote = %s,team_drive=%s,root_folder_id=:", remoteName, drives[i].Id));
    // Each pair is quoted as a whole because the pairs are joined with spaces below.
    upstreams.push_back("\"" + name + "=" + name + ":\"");
  }
  lines.emplace_back("");
  lines.emplace_back("[AllDrives]");
  lines.emplace_back("type = combine");
  lines.push_back(strfmt::Sprintf("upstreams = %s", strfmt::Join(upstreams, " ")));
  return lines;
}

}  // namespace

// ---- untrash ----

Result<Fs::unTrashResult> Fs::unTrashDir(const Context& ctx, std::string_view dir) {
  // A folder that can't be found is an error here, while failures inside the walk are only counted
  // in the result. Callers have to look at both.
  auto id = dirCache->FindDir(ctx, dir, false);
  if (!id) return Unexpected(id.error());
  return unTrash(ctx, dir, *id, true);
}

// Works depth first and adds the counts of each subfolder to its own. A failure never stops the
// walk: it is logged where it happens and counted. With two trashed files in the folder and one in
// a subfolder, the answer is three restored.
Fs::unTrashResult Fs::unTrash(const Context& ctx, std::string_view dir, std::string_view dirID, bool recurse) {
  unTrashResult r;
  const std::string dirPath(dir);
  fs::Debugf(dirPath, "finding trash to restore in directory %q", splitID(dirID).first);
  // Items met in the walk are passed down with their listed identifier, which may be a joined one,
  // so only its first part is given to list.
  auto listed = list(ctx, {splitID(dirID).first}, "", false, false, false, true, [&](api::File& item) {
    const std::string remote = childPath(dirPath, item.Name);
    if (item.ExplicitlyTrashed) {
      fs::Infof(remote, "restoring %q", item.Id);
      // An item skipped here counts neither as restored nor as failed, and a trashed folder that
      // is skipped is not walked either.
      if (fs::operations::SkipDestructive(ctx, remote, "restore")) return false;
      api::File update;
      // False is the empty value of the field and would be left out of the request body. Forcing
      // it is what makes the update say "not trashed".
      update.ForceSendFields = {"trashed"};
      auto done = paced(ctx, [&] {
        return svc()->FilesUpdate(ctx, ownID(item.Id), update,
                                  {{"supportsAllDrives", {"true"}}, {"fields", {"trashed"}}});
      });
      if (!done) {
        r.Errors++;
        fs::Errorf(remote, "%v", errors::New("failed to restore: %w", done.error()));
      } else {
        r.Untrashed++;
      }
    }
    // Reached for folders in use, for those just restored and for those whose restore failed,
    // since each may hold items trashed on their own. A shortcut is passed over, as its target
    // need not lie below this folder.
    if (recurse && item.MimeType == kDriveFolderType && splitID(item.Id).second.empty()) {
      unTrashResult sub = unTrash(ctx, remote, item.Id, true);
      r.Untrashed += sub.Untrashed;
      r.Errors += sub.Errors;
    }
    return false;
  });
  if (!listed) {
    // A listing that breaks off counts as one error, and the items restored before it stay in the
    // count.
    r.Errors++;
    fs::Errorf(dirPath, "%v", errors::New("failed to list directory: %w", listed.error()));
  }
  return r;
}

// ---- searches ----

Error Fs::queryFn(const Context& ctx, std::string_view q, const std::function<void(api::File&)>& fn) {
  // Hands items to fn page by page as they arrive. When a later page fails, fn has already acted
  // on the earlier ones, so a caller that changes things can't take an error to mean that nothing
  // was done.
  api::Params params = searchParams(ctx, q);
  for (;;) {
    auto page = paced(ctx, [&] { return svc()->FilesList(ctx, params); });
    if (!page) return errors::New("failed to execute query: %w", page.error());
    // Only logged: the items that did come are still handed on, and the caller is not told.
    if (page->IncompleteSearch) fs::Errorf(this, "search result INCOMPLETE");
    for (api::File& item : page->Files) fn(item);
    if (page->NextPageToken.empty()) return nullptr;
    params["pageToken"] = {page->NextPageToken};
  }
}

Result<std::vector<api::File>> Fs::query(const Context& ctx, std::string_view q) {
  std::vector<api::File> out;
  // Items can be moved out because queryFn doesn't touch a page's items after fn has had them. On
  // an error the part gathered so far is dropped.
  if (Error err = queryFn(ctx, q, [&](api::File& item) { out.push_back(std::move(item)); })) return Unexpected(err);
  return out;
}

// ---- orphans ----

Error Fs::rescue(const Context& ctx, std::string_view dirID, bool del) {
  // Does one of three things with each orphan. With del it goes to the trash, whatever dirID says;
  // without a dirID it is only printed; otherwise dirID is added as its parent.
  int64_t failed = 0;
  Error err = queryFn(ctx, "'me' in owners and trashed=false", [&](api::File& item) {
    // The query narrows the search to one's own items outside the trash. Being an orphan is
    // decided here, by the lack of any parent.
    if (!item.Parents.empty()) return;
    if (del) {
      fs::Infof(item.Name, "Deleting orphan %q into trash", item.Id);
      // Into the trash whatever use_trash says.
      if (Error e = delete_(ctx, item.Id, true)) {
        failed++;
        fs::Errorf(item.Name, "Failed to delete orphan %q: %v", item.Id, e);
      }
      return;
    }
    if (dirID.empty()) {
      fs::operations::StdoutPrinter(strfmt::Sprintf("%q, %q\n", item.Name, item.Id));
      return;
    }
    fs::Infof(item.Name, "Rescuing orphan %q", item.Id);
    auto moved = paced(ctx, [&] {
      // The record sent is empty because nothing in the file itself changes; the new parent
      // travels as a parameter.
      return svc()->FilesUpdate(ctx, item.Id, api::File{},
                                {{"addParents", {std::string(dirID)}},
                                 {"fields", {getFileFields(ctx)}},
                                 {"supportsAllDrives", {"true"}}});
    });
    if (!moved) {
      failed++;
      fs::Errorf(item.Name, "Failed to rescue orphan %q: %v", item.Id, moved.error());
    }
  });
  // A failed query takes precedence over the count. The single failures before it are in the log
  // already.
  if (err) return err;
  // Every orphan was handled; the failures are the command's error.
  if (failed > 0) return errors::New("%d errors while rescuing orphans - see log", failed);
  return nullptr;
}

// ---- the commands ----

Result<std::any> Fs::Command(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& opts) {
  // Options count by being present, whatever their value: get is asked for a setting with an empty
  // one.
  auto has = [&](const char* key) { return opts.contains(key); };
  if (name == "get") {
    std::map<std::string, std::string> out;
    if (has("service_account_file")) out["service_account_file"] = serviceAccount().file;
    if (has("chunk_size")) out["chunk_size"] = fs::SizeSuffix(chunkSize()).String();
    return std::any(std::move(out));
  }
  if (name == "set") {
    // Saved only into a section the configuration file has: a remote made
    // from the environment alone keeps the new values for this run.
    const bool saved = fs::FileHasSectionHook(fs::BaseName(this->name));
    std::map<std::string, std::any> out;
    if (has("service_account_file")) {
      // Read before the change, since afterwards the remote knows only the new path.
      const std::string previous = serviceAccount().file;
      const std::string& next = opts.at("service_account_file");
      if (Error err = changeServiceAccountFile(ctx, next)) return Unexpected(err);
      if (saved) m->Set("service_account_file", next);
      out["service_account_file"] = std::map<std::string, std::string>{{"previous", previous}, {"current", next}};
    }
    if (has("chunk_size")) {
      const std::string previous = fs::SizeSuffix(chunkSize()).String();
      if (Error err = changeChunkSize(opts.at("chunk_size"))) return Unexpected(err);
      // Read back from the remote, so that the answer and the saved setting share one form: given
      // "67108864", both say "64Mi".
      const std::string current = fs::SizeSuffix(chunkSize()).String();
      if (saved) m->Set("chunk_size", current);
      out["chunk_size"] = std::map<std::string, std::string>{{"previous", previous}, {"current", current}};
    }
    return std::any(std::move(out));
  }
  if (name == "shortcut") {
    if (args.size() != 2) return Unexpected(errors::New("need exactly 2 arguments"));
    // Without a target option the shortcut is made on this same remote. The shared pointer lets
    // both cases be handled alike below.
    std::shared_ptr<Fs> dst = std::static_pointer_cast<Fs>(shared_from_this());
    if (auto target = opts.find("target"); target != opts.end()) {
      auto got = fs::cache::Get(ctx, target->second);
      // A target that names a file is accepted as well, because only the remote that comes with it
      // is used.
      if (got.err && !Is(got.err, fs::ErrorPathIsFile)) {
        return Unexpected(errors::New("couldn't find target: %w", got.err));
      }
      dst = std::dynamic_pointer_cast<Fs>(got.f);
      if (!dst) return Unexpected(errors::New("target is not a drive backend"));
    }
    auto o = makeShortcut(ctx, args[0], *dst, args[1]);
    if (!o) return Unexpected(o.error());
    // The shortcut was made, but to a folder, so there is no object to describe.
    if (!*o) return std::any();
    auto* ider = dynamic_cast<fs::IDer*>(o->get());
    auto* typer = dynamic_cast<fs::MimeTyper*>(o->get());
    return std::any(rc::Value(rc::Params{{"Path", (*o)->Remote()},
                                         {"Size", (*o)->Size()},
                                         {"MimeType", typer ? typer->MimeType(ctx) : std::string()},
                                         {"ID", ider ? ider->ID() : std::string()}}));
  }
  if (name == "drives") {
    auto drives = listTeamDrives(ctx);
    if (!drives) return Unexpected(drives.error());
    // The member is meant here: the parameter called name hides it and holds the command.
    if (has("config")) return std::any(drivesConfig(fs::BaseName(this->name), *drives));
    std::vector<std::any> out;
    for (const auto& d : *drives) {
      out.emplace_back(rc::Value(rc::Params{{"id", d.Id}, {"kind", d.Kind}, {"name", d.Name}}));
    }
    return std::any(std::move(out));
  }
  if (name == "untrash") {
    // Without an argument the walk starts at the root of the remote.
    const std::string dir = args.empty() ? std::string() : args.front();
    auto r = unTrashDir(ctx, dir);
    if (!r) return Unexpected(r.error());
    // One failure turns the whole command into an error, although other items may have been
    // restored. The map below is therefore reached only with Errors at zero.
    if (r->Errors > 0) return Unexpected(Error(std::make_shared<unTrashError>(r->Errors)));
    return std::any(rc::Value(rc::Params{{"Untrashed", r->Untrashed}, {"Errors", r->Errors}}));
  }
  if (name == "copyid" || name == "moveid") {
    // Tested before the first pair is touched. No arguments at all is an even number too, and the
    // command then succeeds without doing anything.
    if (args.size() % 2 != 0) return Unexpected(errors::New("need an even number of arguments"));
    for (std::size_t i = 0; i < args.size(); i += 2) {
      // The pairs are worked in order and the first failure ends the command; the pairs before it
      // stay copied or moved.
      if (Error err = copyOrMoveID(ctx, name, args[i], args[i + 1])) {
        return Unexpected(errors::New("failed %s %q to %q: %w", name, args[i], args[i + 1], err));
      }
    }
    return std::any();
  }
  if (name == "exportformats" || name == "importformats") {
    // Must come before the tables are read below.
    fetchFormats(ctx);
    std::map<std::string, std::any> out;
    for (auto& [k, v] : name == "exportformats" ? exportFormats() : importFormats()) out[k] = v;
    return std::any(std::move(out));
  }
  if (name == "query") {
    if (args.size() != 1) return Unexpected(errors::New("need a query argument"));
    auto files = query(ctx, args.front());
    if (!files) return Unexpected(errors::New("failed to execute query: %q, error: %w", args.front(), files.error()));
    std::vector<std::any> out;
    for (const auto& file : *files) out.emplace_back(recordValue(file));
    return std::any(std::move(out));
  }
  if (name == "rescue") {
    std::string dirID;
    const bool del = has("delete");
    if (args.size() == 1 && !del) {
      // The last argument lets the folder be made if it is missing, unlike the lookups for
      // shortcut and untrash.
      auto id = dirCache->FindDir(ctx, args.front(), true);
      if (!id) {
        return Unexpected(errors::New("failed to find or create rescue directory %q: %w", args.front(), id.error()));
      }
      dirID = *id;
      fs::Infof(this, "Rescuing orphans into %q", args.front());
    } else if (!args.empty()) {
      // Reached with two or more arguments, or with one beside the delete option. No argument is
      // fine and leaves dirID empty, so the orphans are listed or, with delete, trashed.
      return Unexpected(errors::New("syntax error: need 0 or 1 args or -o delete"));
    }
    if (Error err = rescue(ctx, dirID, del)) return Unexpected(err);
    return std::any();
  }
  return Unexpected(fs::ErrorBackendCommandUnknown);
}

}  // namespace ferrow::backend::drive
