/*
 * Turns remote-control calls, which arrive as a map of parameters, into file operations on
 * remotes, and turns their results back into a map of values. RegisterOperationsCalls fills the rc
 * registry and must run before these calls can be found there. A handler resolves its remotes,
 * reads its options, runs the operation and returns either a reply or the first error. Simple
 * commands share rcSingleCommand, which picks the operation by name. Results with a JSON form are
 * encoded and decoded again to become reply values, while line reports from hashing and checking
 * are gathered in stringWriter.
 */
#include "fs/operations/rc.h"

#include <any>
#include <map>
#include <optional>
#include <tuple>

#include "base/errors/new.h"
#include "base/mime/mediatype.h"
#include "base/mime/multipart.h"
#include "base/path/path.h"
#include "fs/config/config.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fshttp/http.h"
#include "fs/fs.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/operations/check.h"
#include "fs/operations/copy.h"
#include "fs/operations/copyurl.h"
#include "fs/operations/dirs.h"
#include "fs/operations/fsinfo.h"
#include "fs/operations/hashsum.h"
#include "fs/operations/lsjson.h"
#include "fs/operations/move.h"
#include "fs/operations/movecopyfile.h"
#include "fs/operations/operations.h"
#include "fs/operations/rcat.h"
#include "fs/parseduration.h"
#include "fs/rc/cache.h"
#include "fs/rc/registry.h"
#include "lib/diskusage/diskusage.h"
#include "lib/random/random.h"
#include "lib/http/request.h"

namespace ferrow::fs::operations {

// Each call to Write becomes one entry, so the code writing here has to pass a whole line at a
// time; nothing is joined or split. One trailing newline is dropped: "a.txt\n" is kept as "a.txt",
// and "a\n\n" as "a\n".
io::IOResult stringWriter::Write(io::ConstBytes p) {
  std::string_view text = io::AsText(p);
  if (text.ends_with('\n')) text.remove_suffix(1);
  // The text is trimmed before the lock is taken, so mu_ covers just the append, and writers on
  // several threads cannot corrupt the vector.
  std::lock_guard lock(mu_);
  lines_.emplace_back(text);
  // The full input size is returned even when the newline was dropped. Reporting one byte less
  // would look like a short write to the caller.
  return {p.size(), nullptr};
}

// Hands back a copy made under the lock, so the caller can keep or change the result while other
// threads go on writing.
std::vector<std::string> stringWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace {

// A flag read with its errors ignored: missing or unreadable is false.
bool flagOrFalse(const rc::Params& in, std::string_view key) {
  // Both conditions are needed: v holds either a bool or an error, and it may be dereferenced only
  // in the first case. Use this where a bad value may pass as false; optionalFlag is for flags
  // where it must stop the call.
  auto v = in.GetBool(key);
  return v && *v;
}

// A flag that may be missing (false); an unreadable value is an error.
Result<bool> optionalFlag(const rc::Params& in, std::string_view key) {
  auto v = in.GetBool(key);
  // A missing parameter is the one error turned into a value. A parameter that is present but
  // cannot be read as a bool falls through to the return below with its error intact.
  if (!v && rc::IsErrParamNotFound(v.error())) return false;
  return v;
}

// The output of a call from a record's JSON form.
Result<rc::Params> paramsOfJSON(const std::string& json) {
  // Works in two steps: the text is decoded to a generic value, then that value is reshaped into
  // the map a reply needs. Either step can fail, and callers add their own words to the error.
  auto v = rc::detail::DecodeJSON(json);
  if (!v) return Unexpected(v.error());
  rc::Params out;
  if (Error err = rc::Reshape(out, *v)) return Unexpected(err);
  return out;
}

Result<rc::Value> valueOfJSON(const std::string& json) { return rc::detail::DecodeJSON(json); }

// ---- listing ------------------------------------------------------------------

Result<rc::Params> rcList(const Context& ctx, const rc::Params& in) {
  // The remote and the path within it come back as a pair, first and second, and are passed on to
  // the listing in that order.
  auto fr = rc::GetFsAndRemote(ctx, in);
  if (!fr) return Unexpected(fr.error());
  ListJSONOpt opt;
  if (Error err = in.GetStructMissingOK("opt", opt)) return Unexpected(err);
  rc::List list;
  // Items are converted one by one as ListJSON delivers them. A conversion error is returned to
  // ListJSON from the callback, and a failed listing drops the items gathered so far, so a client
  // gets a complete list or an error, never a partial list.
  Error err = ListJSON(ctx, fr->first, fr->second, opt, [&](const ListJSONItem& item) -> Error {
    auto v = valueOfJSON(item.MarshalJSON());
    if (!v) return v.error();
    list.push_back(std::move(*v));
    return nullptr;
  });
  if (err) return Unexpected(err);
  rc::Params out;
  // The key is set even when nothing was listed, so an empty directory gives an empty list and not
  // a missing key.
  out["list"] = std::move(list);
  return out;
}

Result<rc::Params> rcStat(const Context& ctx, const rc::Params& in) {
  auto fr = rc::GetFsAndRemote(ctx, in);
  if (!fr) return Unexpected(fr.error());
  ListJSONOpt opt;
  if (Error err = in.GetStructMissingOK("opt", opt)) return Unexpected(err);
  // There are three outcomes: an error, which fails the call; success holding no item, which means
  // nothing was found; and success holding an item. The outer test on the result and the inner
  // test on its content must stay separate.
  auto item = StatJSON(ctx, fr->first, fr->second, opt);
  if (!item) return Unexpected(item.error());
  rc::Params out;
  // Set before the lookup result is examined, so that the reply carries the item key in both cases
  // and a client can test it for null.
  out["item"] = nullptr;
  if (*item) {
    auto v = valueOfJSON((*item)->MarshalJSON());
    if (!v) return Unexpected(v.error());
    out["item"] = std::move(*v);
  }
  return out;
}

Result<rc::Params> rcAbout(const Context& ctx, const rc::Params& in) {
  auto f = rc::GetFs(ctx, in);
  if (!f) return Unexpected(f.error());
  // About is an optional feature held as a callable, empty when the backend lacks it. It has to be
  // tested before the call below.
  const auto& about = (*f)->Features()->About;
  if (!about) return Unexpected(errors::New("%v doesn't support about", *f));
  auto usage = about(ctx);
  if (!usage) return Unexpected(errors::New("about call failed: %w", usage.error()));
  auto out = paramsOfJSON((*usage)->MarshalJSON());
  // The wrapping texts differ so that a client can tell a remote that failed to answer from an
  // answer that could not be converted. In both, %w keeps the cause attached.
  if (!out) return Unexpected(errors::New("about Reshape failed: %w", out.error()));
  return out;
}

// ---- single files ------------------------------------------------------------------

Result<rc::Params> rcMoveOrCopyFile(const Context& ctx, const rc::Params& in, bool cp) {
  // Both ends are resolved before any data is touched, so a mistake in the destination parameters
  // leaves the source as it was.
  auto src = rc::GetFsAndRemoteNamed(ctx, in, "srcFs", "srcRemote");
  if (!src) return Unexpected(src.error());
  auto dst = rc::GetFsAndRemoteNamed(ctx, in, "dstFs", "dstRemote");
  if (!dst) return Unexpected(dst.error());
  // The destination comes before the source in both pairs of arguments. With srcFs "a:", srcRemote
  // "x.txt", dstFs "b:" and dstRemote "y.txt", the order is b:, a:, "y.txt", "x.txt". Swapping a
  // pair still compiles, as the types are the same. The cp argument chooses copy when true and
  // move when false.
  if (Error err = moveOrCopyFile(ctx, dst->first, src->first, dst->second, src->second, cp, false)) {
    return Unexpected(err);
  }
  return rc::Params();
}

// ---- the single-command family ----------------------------------------------------------

// uploadFileName gives the name a client's file part is stored under: its
// last path element, whichever separator the client's system uses, so
// that no part lands outside the folder the call names.
Result<std::string> uploadFileName(std::string_view sent) {
  // Both separators are searched for whatever system this runs on. "C:\docs\a.txt" and
  // "docs/a.txt" both give "a.txt", and a name with no separator is used whole.
  const auto cut = sent.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  // The test is on what is left after the cut: "docs/" leaves an empty name and "docs/.." leaves
  // "..", and both are refused. The message quotes the name as sent, so the client can recognise
  // it.
  if (name.empty() || name == "." || name == "..") {
    return Unexpected(errors::New("invalid file name %q in upload", sent));
  }
  return std::string(name);
}

// The file name a part was sent with, exactly as the client wrote it; ""
// for a plain form field.
std::string sentFileName(const mime::Part& part) {
  // A part with no Content-Disposition, with one that cannot be parsed, or with one that has no
  // filename gives an empty string. The caller takes all three for plain form fields and skips
  // them. The name is not shortened here; that is the job of uploadFileName.
  auto disposition = part.Header("Content-Disposition");
  if (!disposition) return "";
  auto mt = mime::ParseMediaType(*disposition);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  return it == mt->params.end() ? "" : it->second;
}

// Stores the file parts of a multipart request under remote, one after another in body order. The
// first failure ends the call, and files stored from earlier parts stay in place. It reads the
// HTTP request itself, which is why the uploadfile call is registered with NeedsRequest.
Error uploadFiles(const Context& ctx, const FsPtr& f, const std::string& remote, const rc::Params& in) {
  auto req = in.GetHTTPRequest();
  if (!req) return req.error();
  auto mt = mime::ParseMediaType((*req)->Header("Content-Type").value_or(""));
  if (!mt) return mt.error();
  // A body of another media type is not an error: nothing is stored and the call succeeds.
  if (!mt->type.starts_with("multipart/")) return nullptr;
  auto boundary = mt->params.find("boundary");
  // The boundary is what separates the parts, so without one, or with an empty one, the body
  // cannot be divided and the call stops before reading it.
  if (boundary == mt->params.end() || boundary->second.empty()) {
    return errors::Text("multipart: boundary is missing in the content type");
  }
  mime::MultipartReader mr((*req)->Body(), boundary->second);
  // A part goes up under a name of its own and replaces the file of its
  // name only once it has come whole: a body cut short leaves the remote
  // as it was, where the remote can rename.
  auto ci = fs::GetConfig(ctx);
  // All three conditions must hold for the temporary name to be used: the configuration does not
  // ask for in-place writing, the remote can move an object, and it accepts partial uploads. If
  // one fails, upload stays equal to target and the data is written straight to its final name.
  const bool partial = !ci->Inplace && f->Features()->Move && f->Features()->PartialUploads;
  for (;;) {
    auto part = mr.NextPart();
    // End of input is the normal way out of the loop and means success. It must be tested before
    // the general error check below, or each complete upload would end as a failure.
    if (!part && part.error() == io::ErrEOF) return nullptr;
    if (!part) return part.error();
    const std::string sent = sentFileName(**part);
    if (sent.empty()) continue;  // a plain form field
    auto name = uploadFileName(sent);
    if (!name) return name.error();
    const std::string target = path::Join({remote, *name});
    std::string upload = target;
    if (partial) {
      // A random number goes into the temporary name so that two uploads of the same file at the
      // same time are unlikely to write to the same place.
      uint32_t check = 0;
      (void)io::ReadFull(lib::random::CryptoReader(), io::Bytes(reinterpret_cast<char*>(&check), sizeof check));
      upload = PartialFileName(target, check, ci->PartialSuffix);
    }
    // The part is streamed from the request body as Rcat reads it, with no length passed along.
    // The current time is used as the modification time.
    auto o = Rcat(ctx, f, upload, io::Borrowed(**part), ctx.Clock().Now());
    if (!o) {
      // Cleaning up runs under a context that ignores cancellation, because a cancelled request
      // may be the very reason the upload failed, and the removal would then be cancelled too.
      // Without a temporary name nothing is removed here.
      if (partial) removeFailedPartialCopy(context::WithoutCancel(ctx), f, upload);
      return o.error();
    }
    // Rcat may succeed and still give no object, in which case there is nothing to rename or to
    // log.
    if (partial && *o) {
      auto moved = f->Features()->Move(ctx, *o, target);
      if (!moved) {
        // The data arrived whole but could not take its final name, so the object under the
        // temporary name is removed and the move's error, not the removal's, is reported.
        removeFailedCopy(context::WithoutCancel(ctx), *o);
        return moved.error();
      }
      // From here on o is the object under its final name, so the log line below names the target
      // and not the temporary file.
      o = std::move(moved);
    }
    if (*o) Debugf(*o, "Upload Succeeded");
  }
}

// Reads the tier after making sure the remote has tiers at all.
Result<std::string> tierParam(const FsPtr& f, const rc::Params& in) {
  if (!f->Features()->SetTier) return Unexpected(errors::New("remote %s does not support settier", f->Name()));
  return in.GetString("tier");
}

// Runs the one operation that name selects. The names must match those in addSingleCommands, where
// noRemote is also set. A branch either returns early on a bad parameter or leaves its outcome in
// err, which is turned into the reply in one place at the end. Success gives an empty reply.
Result<rc::Params> rcSingleCommand(const Context& ctx, const rc::Params& in, const std::string& name,
                                   bool noRemote) {
  FsPtr f;
  std::string remote;
  if (noRemote) {
    // Calls with noRemote work on the remote as a whole, so remote stays empty. Their branches,
    // delete, cleanup and settier, do not use it; a new branch that needs a path must be
    // registered with noRemote false.
    auto got = rc::GetFs(ctx, in);
    if (!got) return Unexpected(got.error());
    f = *got;
  } else {
    auto got = rc::GetFsAndRemote(ctx, in);
    if (!got) return Unexpected(got.error());
    std::tie(f, remote) = *got;
  }
  Error err;
  if (name == "mkdir") {
    err = Mkdir(ctx, f, remote);
  } else if (name == "rmdir") {
    err = Rmdir(ctx, f, remote);
  } else if (name == "purge") {
    err = Purge(ctx, f, remote);
  } else if (name == "rmdirs") {
    // Unlike the copyurl flags, an unreadable value stops the call here. Reading it as false would
    // let the root directory be removed against the caller's wish.
    auto leaveRoot = optionalFlag(in, "leaveRoot");
    if (!leaveRoot) return Unexpected(leaveRoot.error());
    err = Rmdirs(ctx, f, remote, *leaveRoot);
  } else if (name == "delete") {
    err = Delete(ctx, f);
  } else if (name == "deletefile") {
    // The object is looked up first, so a path that does not lead to an object fails here with the
    // lookup's error and DeleteFile is not reached.
    auto o = f->NewObject(ctx, remote);
    if (!o) return Unexpected(o.error());
    err = DeleteFile(ctx, *o);
  } else if (name == "copyurl") {
    auto url = in.GetString("url");
    if (!url) return Unexpected(url.error());
    // These three flags fall back to false when they are missing or unreadable. Note that CopyURL
    // takes headerFilename before noClobber, which is not the order in which they are read.
    const bool autoFilename = flagOrFalse(in, "autoFilename");
    const bool noClobber = flagOrFalse(in, "noClobber");
    const bool headerFilename = flagOrFalse(in, "headerFilename");
    auto o = CopyURL(ctx, f, remote, *url, autoFilename, headerFilename, noClobber);
    if (!o) err = o.error();
  } else if (name == "uploadfile") {
    err = uploadFiles(ctx, f, remote, in);
  } else if (name == "cleanup") {
    err = CleanUp(ctx, f);
  } else if (name == "settier") {
    // tierParam checks for tier support before it reads the parameter, so on a remote without
    // tiers the client hears about that even if it left the tier out.
    auto tier = tierParam(f, in);
    if (!tier) return Unexpected(tier.error());
    err = SetTier(ctx, f, *tier);
  } else if (name == "settierfile") {
    auto tier = tierParam(f, in);
    if (!tier) return Unexpected(tier.error());
    auto o = f->NewObject(ctx, remote);
    if (!o) return Unexpected(o.error());
    err = SetTierFile(ctx, *o, *tier);
  } else {
    // Reached only if a name is registered without a branch here, so a forgotten branch shows up
    // as an error at call time.
    err = errors::New("unknown call %q", name);
  }
  if (err) return Unexpected(err);
  return rc::Params();
}

// ---- remotes as a whole ------------------------------------------------------------------

Result<rc::Params> rcSize(const Context& ctx, const rc::Params& in) {
  auto f = rc::GetFs(ctx, in);
  if (!f) return Unexpected(f.error());
  auto counted = Count(ctx, *f);
  if (!counted) return Unexpected(counted.error());
  // Objects of unknown size are reported in sizeless, which tells a client that bytes does not
  // cover everything counted.
  return rc::Params{{"count", counted->objects}, {"bytes", counted->size}, {"sizeless", counted->sizeless}};
}

Result<rc::Params> rcPublicLink(const Context& ctx, const rc::Params& in) {
  auto fr = rc::GetFsAndRemote(ctx, in);
  if (!fr) return Unexpected(fr.error());
  const bool unlink = flagOrFalse(in, "unlink");
  // Starts from the value that stands for no expiry, and it is replaced only if the caller sent
  // one. A parameter that is present but cannot be parsed is an error, so a mistyped time cannot
  // turn into a link that lasts for ever.
  time::Duration expire = DurationOff.AsDuration();
  if (in.Contains("expire")) {
    auto d = in.GetDuration("expire");
    if (!d) return Unexpected(d.error());
    expire = *d;
  }
  auto url = PublicLink(ctx, fr->first, fr->second, expire, unlink);
  if (!url) return Unexpected(url.error());
  return rc::Params{{"url", *url}};
}

Result<rc::Params> rcFsInfo(const Context& ctx, const rc::Params& in) {
  auto f = rc::GetFs(ctx, in);
  if (!f) return Unexpected(f.error());
  auto out = paramsOfJSON(GetFsInfo(*f).MarshalJSON());
  if (!out) return Unexpected(errors::New("fsinfo Reshape failed: %w", out.error()));
  return out;
}

// A backend command's result as a parameter value.
Result<rc::Value> valueOfAny(const std::any& v) {
  // A command that returns nothing is a success, and its result is an empty value.
  if (!v.has_value()) return rc::Value();
  if (const auto* s = std::any_cast<std::string>(&v)) return rc::Value(*s);
  if (const auto* b = std::any_cast<bool>(&v)) return rc::Value(*b);
  if (const auto* i = std::any_cast<int>(&v)) return rc::Value(*i);
  if (const auto* i = std::any_cast<int64_t>(&v)) return rc::Value(*i);
  if (const auto* d = std::any_cast<double>(&v)) return rc::Value(*d);
  if (const auto* list = std::any_cast<std::vector<std::string>>(&v)) return rc::Value(*list);
  if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&v)) {
    rc::Params out;
    for (const auto& [k, s] : *m) out[k] = s;
    return rc::Value(std::move(out));
  }
  if (const auto* list = std::any_cast<std::vector<std::any>>(&v)) {
    rc::List out;
    for (const auto& e : *list) {
      // Nested values go through the same function, so lists and maps may hold each other to any
      // depth. One element without a supported type fails the whole result, and no partial list is
      // returned.
      auto ev = valueOfAny(e);
      if (!ev) return ev;
      out.push_back(std::move(*ev));
    }
    return rc::Value(std::move(out));
  }
  if (const auto* m = std::any_cast<std::map<std::string, std::any>>(&v)) {
    rc::Params out;
    for (const auto& [k, e] : *m) {
      auto ev = valueOfAny(e);
      if (!ev) return ev;
      out[k] = std::move(*ev);
    }
    return rc::Value(std::move(out));
  }
  if (const auto* p = std::any_cast<rc::Params>(&v)) return rc::Value(*p);
  if (const auto* p = std::any_cast<rc::Value>(&v)) return *p;
  return Unexpected(errors::Text("result of a kind that has no JSON form"));
}

Result<rc::Params> rcBackend(const Context& ctx, const rc::Params& in) {
  auto f = rc::GetFs(ctx, in);
  if (!f) return Unexpected(f.error());
  // Command is an optional feature like About and is tested before the other parameters are read.
  const auto& command = (*f)->Features()->Command;
  if (!command) return Unexpected(errors::New("%v: doesn't support backend commands", *f));
  auto name = in.GetString("command");
  if (!name) return Unexpected(name.error());
  std::map<std::string, std::string> opt;
  // Both opt and arg may be left out, and the command then receives empty containers. If they are
  // present, they must fit the map or list of strings, or the call fails before the command runs.
  if (in.Contains("opt")) {
    if (Error err = in.GetStruct("opt", opt)) return Unexpected(err);
  }
  std::vector<std::string> arg;
  if (in.Contains("arg")) {
    if (Error err = in.GetStruct("arg", arg)) return Unexpected(err);
  }
  auto result = command(ctx, *name, arg, opt);
  if (!result) return Unexpected(errors::New("command %q failed: %w", *name, result.error()));
  auto value = valueOfAny(*result);
  // The command has already run when this fails: the error concerns only turning its result into a
  // reply, and any effect it had on the remote remains.
  if (!value) return Unexpected(errors::New("command %q failed: %w", *name, value.error()));
  return rc::Params{{"result", std::move(*value)}};
}

// Works on a local path and not on a remote, so the context is not used. Without dir the cache
// directory is measured, and the reply repeats the directory so the caller can see which one was
// chosen.
Result<rc::Params> rcDu(const Context&, const rc::Params& in) {
  std::string dir;
  if (in.Contains("dir")) {
    auto d = in.GetString("dir");
    if (!d) return Unexpected(d.error());
    dir = *d;
  } else {
    dir = config::GetCacheDir();
  }
  auto info = lib::diskusage::New(dir);
  if (!info) return Unexpected(info.error());
  auto v = valueOfJSON(info->MarshalJSON());
  if (!v) return Unexpected(v.error());
  return rc::Params{{"dir", dir}, {"info", std::move(*v)}};
}

// ---- hash sums ------------------------------------------------------------------

Result<rc::Params> rcHashSum(const Context& ctx, const rc::Params& in) {
  auto got = rc::GetFsNamedFileOK(ctx, in, "fs");
  if (!got) return Unexpected(got.error());
  // The context that came with the remote is the one to pass to HashLister, not ctx, since the two
  // are returned as a pair. The call promises that an fs naming a single file lists just that
  // file.
  auto [fileCtx, f] = *got;
  const bool download = flagOrFalse(in, "download");
  const bool base64 = flagOrFalse(in, "base64");
  hash::Type ht;
  auto name = in.GetString("hashType");
  // A missing hashType and an unknown one meet in the same err, so in both cases the client gets
  // the help text on hashes in front of the cause.
  Error err = name ? ht.Set(*name) : name.error();
  if (err) return Unexpected(errors::New("%s\n%w", hash::HelpString(0), err));
  stringWriter lines;
  if (Error listed = HashLister(fileCtx, ht, base64, download, f, &lines)) {
    // A failed call's reply carries the error alone.
    return Unexpected(listed);
  }
  return rc::Params{{"hashType", ht.String()}, {"hashsum", lines.Lines()}};
}

// ---- registration ------------------------------------------------------------------

constexpr std::string_view kListOptHelp =
    R"(- opt - a dictionary of options to control the listing (optional)
    - recurse - If set recurse directories
    - noModTime - If set return modification time
    - showEncrypted -  If set show decrypted names
    - showOrigIDs - If set show the IDs for each item if known
    - showHash - If set return a dictionary of hashes
    - noMimeType - If set don't show mime types
    - dirsOnly - If set only show directories
    - filesOnly - If set only show files
    - metadata - If set return metadata of objects also
    - hashTypes - array of strings of hash types to show if showHash set
)";

// One row of the table in addSingleCommands. The rows are filled by position, so the order of the
// three flags matters: uploadfile with false, true, true takes a remote path, needs the HTTP
// request and has no command to refer to. A field added in the middle would shift the values in
// each row.
struct singleCommand {
  std::string name;
  std::string title;
  std::string help;  // the call's own parameter lines
  bool noRemote = false;
  bool needsRequest = false;
  bool noCommand = false;  // no command of the same name to refer to
};

void addSingleCommands() {
  const singleCommand commands[] = {
      {"mkdir", "Make a destination directory or container", "", false, false, false},
      {"rmdir", "Remove an empty directory or container", "", false, false, false},
      {"purge", "Remove a directory or container and all of its contents", "", false, false, false},
      {"rmdirs", "Remove all the empty directories in the path",
       "- leaveRoot - boolean, set to true not to delete the root\n", false, false, false},
      {"delete", "Remove files in the path", "", true, false, false},
      {"deletefile", "Remove the single file pointed to", "", false, false, false},
      {"copyurl", "Copy the URL to the object",
       "- url - string, URL to read from\n"
       "- autoFilename - boolean, set to true to retrieve destination file name from url\n",
       false, false, false},
      {"uploadfile", "Upload file using multiform/form-data",
       "- each part in body represents a file to be uploaded\n", false, true, true},
      {"cleanup", "Remove trashed files in the remote or path", "", true, false, false},
      {"settier", "Changes storage tier or class on all files in the path", "", true, false, false},
      {"settierfile", "Changes storage tier or class on the single file pointed to", "", false, false, true},
  };
  // The name serves three purposes: it completes the path, as in "operations/mkdir", it is the key
  // rcSingleCommand compares, and it appears in the help. The noRemote flag both drops the remote
  // line from the help and selects how the parameters are read, which keeps the two in step.
  for (const singleCommand& c : commands) {
    std::string help = "This takes the following parameters:\n\n- fs - a remote name string e.g. \"drive:\"\n";
    if (!c.noRemote) help += "- remote - a path within that remote e.g. \"dir\"\n";
    help += c.help + "\n";
    if (!c.noCommand) help += "See the " + c.name + " command for more information on the above.\n";
    rc::Add({.Path = "operations/" + c.name,
             .Fn = [name = c.name, noRemote = c.noRemote](const Context& ctx, const rc::Params& in) {
               return rcSingleCommand(ctx, in, name, noRemote);
             },
             .Title = c.title,
             .AuthRequired = true,
             .Help = help,
             .NeedsRequest = c.needsRequest});
  }
}

}  // namespace

// Adds each call with its handler, title and help. The handlers keep no state between calls. The
// help texts describe parameters and reply keys that clients rely on, so a change to a handler's
// keys needs the same change here.
void RegisterOperationsCalls() {
  rc::Add({.Path = "operations/list",
           .Fn = rcList,
           .Title = "List the given remote and path in JSON format",
           .AuthRequired = true,
           .Help = "This takes the following parameters:\n\n"
                   "- fs - a remote name string e.g. \"drive:\"\n"
                   "- remote - a path within that remote e.g. \"dir\"\n" +
                   std::string(kListOptHelp) +
                   "\nReturns:\n\n"
                   "- list\n"
                   "    - This is an array of objects as described in the lsjson command\n\n"
                   "See the lsjson command for more information on the above and examples.\n"});
  rc::Add({.Path = "operations/stat",
           .Fn = rcStat,
           .Title = "Give information about the supplied file or directory",
           .AuthRequired = true,
           .Help = "This takes the following parameters\n\n"
                   "- fs - a remote name string eg \"drive:\"\n"
                   "- remote - a path within that remote eg \"dir\"\n"
                   "- opt - a dictionary of options to control the listing (optional)\n"
                   "    - see operations/list for the options\n\n"
                   "The result is\n\n"
                   "- item - an object as described in the lsjson command. Will be null if not found.\n\n"
                   "Note that if you are only interested in files then it is much more\n"
                   "efficient to set the filesOnly flag in the options.\n\n"
                   "See the lsjson command for more information on the above and examples.\n"});
  rc::Add({.Path = "operations/about",
           .Fn = rcAbout,
           .Title = "Return the space used on the remote",
           .AuthRequired = true,
           .Help = "This takes the following parameters:\n\n"
                   "- fs - a remote name string e.g. \"drive:\"\n\n"
                   "The result is as returned from the about command, with the keys\n"
                   "total, used, trashed, other, free and objects, each present only\n"
                   "when the remote reports it.\n\n"
                   "See the about command for more information on the above.\n"});
  // One pass registers operations/movefile and the other operations/copyfile, with the same
  // handler and help. The lambda captures cp by value, so each registration keeps its own choice
  // after the loop ends.
  for (const std::string op : {"Move", "Copy"}) {
    const bool cp = op == "Copy";
    std::string lower = cp ? "copy" : "move";
    rc::Add({.Path = "operations/" + lower + "file",
             .Fn = [cp](const Context& ctx, const rc::Params& in) { return rcMoveOrCopyFile(ctx, in, cp); },
             .Title = op + " a file from source remote to destination remote",
             .AuthRequired = true,
             .Help = "This takes the following parameters:\n\n"
                     "- srcFs - a remote name string e.g. \"drive:\" for the source, \"/\" for local filesystem\n"
                     "- srcRemote - a path within that remote e.g. \"file.txt\" for the source\n"
                     "- dstFs - a remote name string e.g. \"drive2:\" for the destination, \"/\" for local "
                     "filesystem\n"
                     "- dstRemote - a path within that remote e.g. \"file2.txt\" for the destination\n"});
  }
  addSingleCommands();
  rc::Add({.Path = "operations/size",
           .Fn = rcSize,
           .Title = "Count the number of bytes and files in remote",
           .AuthRequired = true,
           .Help = "This takes the following parameters:\n\n"
                   "- fs - a remote name string e.g. \"drive:path/to/dir\"\n\n"
                   "Returns:\n\n"
                   "- count - number of files\n"
                   "- bytes - number of bytes in those files\n"
                   "- sizeless - number of files of unknown size (not counted in bytes)\n\n"
                   "See the size command for more information on the above.\n"});
  rc::Add({.Path = "operations/publiclink",
           .Fn = rcPublicLink,
           .Title = "Create or retrieve a public link to the given file or folder.",
           .AuthRequired = true,
           .Help = "This takes the following parameters:\n\n"
                   "- fs - a remote name string e.g. \"drive:\"\n"
                   "- remote - a path within that remote e.g. \"dir\"\n"
                   "- unlink - boolean - if set removes the link rather than adding it (optional)\n"
                   "- expire - string - the expiry time of the link e.g. \"1d\" (optional, default never)\n\n"
                   "Returns:\n\n"
                   "- url - URL of the resource\n\n"
                   "See the link command for more information on the above.\n"});
  rc::Add({.Path = "operations/fsinfo",
           .Fn = rcFsInfo,
           .Title = "Return information about the remote",
           .AuthRequired = false,
           .Help = R"(This takes the following parameters:

- fs - a remote name string e.g. "drive:"

This returns info about the remote passed in;

```
{
	// optional features and whether they are available or not
	"Features": {
		"About": true,
		"CaseInsensitive": false,
		"Copy": false,
		"DirMove": true,
		"Move": true,
		"Purge": true,
		"SetTier": false
	},
	// names of hashes available
	"Hashes": [
		"md5",
		"sha1"
	],
	"MetadataInfo": null,
	"Name": "local",	// Name as created
	"Precision": 1,	// Precision of timestamps in ns
	"Root": "/",	// Path as created
	"String": "Local file system at /"	// how the remote will appear in logs
}
```

The Features list holds every feature name of a remote, each true or
false; MetadataInfo describes the metadata of the backend, or is null
when it has none.
)"});
  rc::Add({.Path = "backend/command",
           .Fn = rcBackend,
           .Title = "Runs a backend command.",
           .AuthRequired = true,
           .Help = R"(This takes the following parameters:

- command - a string with the command name
- fs - a remote name string e.g. "drive:"
- arg - a list of arguments for the backend command
- opt - a map of string to string of options

Returns:

- result - result from the backend command

Example:

    ferrow rc backend/command command=noop fs=. -o echo=yes -o blue -a path1 -a path2

Note that this is the direct equivalent of using this "backend"
command:

    ferrow backend noop . -o echo=yes -o blue path1 path2

Note that arguments must be preceded by the "-a" flag.

See the backend command for more information.
)"});
  rc::Add({.Path = "core/du",
           .Fn = rcDu,
           .Title = "Returns disk usage of a locally attached disk.",
           .AuthRequired = false,
           .Help = R"(This returns the disk usage for the local directory passed in as dir.

If the directory is not passed in, it defaults to the directory
pointed to by --cache-dir.

- dir - string (optional)

Returns:

```
{
	"dir": "/",
	"info": {
		"Available": 361769115648,
		"Free": 361785892864,
		"Total": 982141468672
	}
}
```
)"});
  // rcCheck is defined further down, outside the unnamed namespace, unlike the other handlers
  // registered here. It therefore has to be declared before this point.
  rc::Add({.Path = "operations/check",
           .Fn = rcCheck,
           .Title = "check the source and destination are the same",
           .AuthRequired = true,
           .Help = R"(Checks the files in the source and destination match. It compares
sizes and hashes and logs a report of files that don't match. It
doesn't alter the source or destination.

This takes the following parameters:

- srcFs - a remote name string e.g. "drive:" for the source, "/" for local filesystem
- dstFs - a remote name string e.g. "drive2:" for the destination, "/" for local filesystem
- download - check by downloading rather than with hash
- checkFileHash - treat checkFileFs:checkFileRemote as a SUM file with hashes of given type
- checkFileFs - treat checkFileFs:checkFileRemote as a SUM file with hashes of given type
- checkFileRemote - treat checkFileFs:checkFileRemote as a SUM file with hashes of given type
- oneWay - check one way only, source files must exist on remote
- combined - make a combined report of changes (default false)
- missingOnSrc - report all files missing from the source (default true)
- missingOnDst - report all files missing from the destination (default true)
- match - report all matching files (default false)
- differ - report all non-matching files (default true)
- error - report all files with errors (hashing or reading) (default true)

If you supply the download flag, it will download the data from
both remotes and check them against each other on the fly. This can
be useful for remotes that don't support hashes or if you really
want to check all the data.

If you supply the size-only global flag, it will only compare the
sizes not the hashes as well. Use this for a quick check.

If you supply the checkFileHash option with a valid hash name, the
checkFileFs:checkFileRemote must point to a text file in the SUM
format. This treats the checksum file as the source and dstFs as the
destination. Note that srcFs is not used and should not be supplied
in this case.

Returns:

- success - true if no error, false otherwise
- status - textual summary of check, OK or text string
- hashType - hash used in check, may be missing
- combined - array of strings of combined report of changes
- missingOnSrc - array of strings of all files missing from the source
- missingOnDst - array of strings of all files missing from the destination
- match - array of strings of all matching files
- differ - array of strings of all non-matching files
- error - array of strings of all files with errors (hashing or reading)
)"});
  rc::Add({.Path = "operations/hashsum",
           .Fn = rcHashSum,
           .Title = "Produces a hashsum file for all the objects in the path.",
           .AuthRequired = true,
           .Help = R"(Produces a hash file for all the objects in the path using the hash
named. The output is in the same format as the standard
md5sum/sha1sum tool.

This takes the following parameters:

- fs - a remote name string e.g. "drive:" for the source, "/" for local filesystem
    - this can point to a file and just that file will be returned in the listing.
- hashType - type of hash to be used
- download - check by downloading rather than with hash (boolean)
- base64 - output the hashes in base64 rather than hex (boolean)

If you supply the download flag, it will download the data from the
remote and create the hash on the fly. This can be useful for remotes
that don't support the given hash or if you really want to read all
the data.

Returns:

- hashType - type of hash used
- hashsum - array of strings of the hashes

See the hashsum command for more information on the above.
)"});
}

// ---- operations/check ------------------------------------------------------------------

Result<rc::Params> rcCheck(const Context& ctx, const rc::Params& in) {
  FsPtr srcFs;
  // srcFs may be missing, because a check against a sum file has no source remote. In that case
  // the pointer stays null, and whether that is allowed is decided below once checkFileHash is
  // known. Other errors, such as a remote that cannot be opened, end the call at once.
  if (auto got = rc::GetFsNamed(ctx, in, "srcFs")) {
    srcFs = *got;
  } else if (!rc::IsErrParamNotFound(got.error())) {
    return Unexpected(got.error());
  }
  auto dstFs = rc::GetFsNamed(ctx, in, "dstFs");
  if (!dstFs) return Unexpected(dstFs.error());
  FsPtr checkFileFs;
  std::string checkFileRemote;
  if (auto got = rc::GetFsAndRemoteNamed(ctx, in, "checkFileFs", "checkFileRemote")) {
    std::tie(checkFileFs, checkFileRemote) = *got;
  } else if (!rc::IsErrParamNotFound(got.error())) {
    return Unexpected(got.error());
  }
  std::string checkFileHash;
  if (auto got = in.GetString("checkFileHash")) {
    checkFileHash = *got;
  } else if (!rc::IsErrParamNotFound(got.error())) {
    return Unexpected(got.error());
  }
  // The three values must be all set or all unset. The first group asks whether one is present,
  // the second whether one is absent, and both being true is the error. For example, checkFileHash
  // "md5" alone makes the first true by the hash and the second true by the null checkFileFs.
  if ((checkFileFs || !checkFileRemote.empty() || !checkFileHash.empty()) &&
      (!checkFileFs || checkFileRemote.empty() || checkFileHash.empty())) {
    return Unexpected(errors::Text("need all of checkFileFs, checkFileRemote, checkFileHash to be set together"));
  }
  hash::Type checkFileHashType;
  // Past this block exactly one source is in use: either a sum file with a valid hash type and a
  // null srcFs, or a srcFs without a sum file. The code that runs the check below relies on this
  // when it uses srcFs without testing it.
  if (!checkFileHash.empty()) {
    if (Error err = checkFileHashType.Set(checkFileHash)) return Unexpected(err);
    if (srcFs) return Unexpected(rc::NewErrParamInvalid(errors::Text("only supply dstFs when using checkFileHash")));
  } else if (!srcFs) {
    return Unexpected(rc::NewErrParamInvalid(errors::Text("need srcFs parameter when not using checkFileHash")));
  }

  CheckOpt opt{.Fdst = *dstFs, .Fsrc = srcFs, .OneWay = flagOrFalse(in, "oneWay")};
  // The outputs in their order; "combined" and "match" are off unless
  // asked for, the others on unless refused.
  struct output {
    const char* key;
    bool defaultOn;
    // A pointer to a member of CheckOpt, so a row of the table can say which writer field it fills
    // and one loop can serve all six outputs.
    io::Writer* CheckOpt::*writer;
  };
  static constexpr output kOutputs[] = {
      {"combined", false, &CheckOpt::Combined}, {"missingOnSrc", true, &CheckOpt::MissingOnSrc},
      {"missingOnDst", true, &CheckOpt::MissingOnDst}, {"match", false, &CheckOpt::Match},
      {"differ", true, &CheckOpt::Differ}, {"error", true, &CheckOpt::Error},
  };
  std::map<std::string, std::unique_ptr<stringWriter>> lists;
  for (const output& o : kOutputs) {
    auto v = in.GetBool(o.key);
    // An output that is on by default goes off only for a readable false, and one that is off by
    // default goes on only for a readable true. A missing or unreadable value therefore leaves the
    // default: without parameters, differ is collected and match is not.
    const bool on = o.defaultOn ? !(v && !*v) : (v && *v);
    if (!on) continue;
    // The map owns the writers and opt holds plain pointers to them. Since each writer is
    // allocated on its own, its address stays the same as the map grows, and lists must outlive
    // the check calls below.
    auto& w = lists[o.key] = std::make_unique<stringWriter>();
    // The member access o.writer binds first, so this sets the field of opt that the row points
    // to.
    opt.*o.writer = w.get();
  }

  rc::Params out;
  const bool download = flagOrFalse(in, "download");
  Error err;
  // The sum file takes precedence: download is then passed on to CheckSum and does not select
  // CheckDownload.
  if (!checkFileHash.empty()) {
    out["hashType"] = checkFileHashType.String();
    err = CheckSum(ctx, *dstFs, checkFileFs, checkFileRemote, checkFileHashType, &opt, download);
  } else if (download) {
    err = CheckDownload(ctx, opt);
  } else {
    // Takes one hash that both remotes support, to report it in the reply. A download check
    // compares the data itself and so leaves hashType out.
    const hash::Type common = srcFs->Hashes().Overlap((*dstFs)->Hashes()).GetOne();
    out["hashType"] = common.String();
    err = Check(ctx, opt);
  }
  // An output that was on appears even if it is an empty list, while one that was off has no key,
  // so a client can tell no matches from not asked.
  for (const auto& [key, w] : lists) out[key] = w->Lines();
  // A failed check does not fail the call. The error goes into status and success becomes false,
  // so that the lists showing which files differ still reach the client. Only bad parameters,
  // caught earlier, end as a call error.
  out["status"] = err ? err.Message() : std::string("OK");
  out["success"] = !err;
  return out;
}

}  // namespace ferrow::fs::operations
