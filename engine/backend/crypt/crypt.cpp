/*
 * Presents a wrapped remote under plain names while the names and, unless that is turned off, the
 * data are stored encrypted. NewFs builds the cipher, finds the wrapped remote and returns an Fs
 * holding both, which Object and ObjectInfo reach through their f_. Paths are encrypted on the way
 * down, and stored objects come back wrapped so that they show plain names and sizes. Listings go
 * through encryptEntries, which fills a tally of decrypted names that is judged only once the
 * whole listing is in. Put, PutStream and Update share put, which encrypts the stream, hashes the
 * encrypted bytes as they pass and compares the sum with the one the wrapped remote reports.
 */
#include "backend/crypt/crypt.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/fspath/path.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/newfs.h"
#include "fs/open_options.h"
#include "fs/redact.h"
#include "fs/registry.h"

namespace ferrow::backend::crypt {

namespace {

const Error ErrorCantPutUnchecked = errors::Sentinel("can't PutUnchecked");
// Returned when the stored object does not implement fs::SetTierer.
const Error ErrorCantSetTier = errors::Sentinel("crypt: underlying remote does not support SetTier");

// Reads through in and feeds every byte read to the hasher.
class CryptHashingReader final : public io::Reader {
 public:
  // Keeps references only, so the source and the hasher must both outlive the reader.
  CryptHashingReader(io::Reader& in, fs::hash::MultiHasher& hasher) : in_(in), hasher_(hasher) {}
  io::IOResult Read(io::Bytes p) override {
    io::IOResult r = in_.Read(p);
    // A read may deliver bytes together with an error or end of input, so the count decides and
    // not the error. Only the r.n bytes delivered are hashed: with a 1024-byte buffer and 10 bytes
    // read, the hasher gets 10.
    if (r.n > 0) hasher_.Write(io::ConstBytes(p.data(), r.n));
    return r;
  }

 private:
  io::Reader& in_;
  fs::hash::MultiHasher& hasher_;
};

// The hash kind uploads are checked with: the first the wrapped remote
// supports, in bit order; none with ignore_checksum.
fs::hash::Type CryptCheckHashType(const Context& ctx, const fs::Fs& wrapped) {
  // With None, put builds no hasher and so skips the comparison after the upload.
  if (fs::GetConfig(ctx)->IgnoreChecksum) return fs::hash::None;
  return wrapped.Hashes().GetOne();
}

fs::Options CryptOptions() {
  using fs::AnyValue;
  fs::Options o;
  o.push_back({.Name = "remote",
               .Help = "Remote to encrypt/decrypt.\n\nNormally should contain a ':' and a path, e.g. "
                       "\"myremote:path/to/dir\",\n\"myremote:bucket\" or maybe \"myremote:\" (not recommended).",
               .Required = true});
  o.push_back({.Name = "filename_encryption",
               .Help = "How to encrypt the filenames.",
               .Default = AnyValue::Of(std::string("standard")),
               .Examples = {{"standard", "Encrypt the filenames.\nSee the docs for the details.", ""},
                            {"obfuscate", "Very simple filename obfuscation.", ""},
                            {"off", "Don't encrypt the file names.\nAdds a \".bin\", or \"suffix\" extension only.", ""}}});
  // Turning this off also lets NewFs report the remote as case insensitive, since directory names
  // are then stored as they are.
  o.push_back({.Name = "directory_name_encryption",
               .Help = "Option to either encrypt directory names or leave them intact.\n\n"
                       "NB If filename_encryption is \"off\" then this option will do nothing.",
               .Default = AnyValue::Of(true),
               .Examples = {{"true", "Encrypt directory names.", ""},
                            {"false", "Don't encrypt directory names, leave them intact.", ""}}});
  o.push_back({.Name = "password", .Help = "Password or pass phrase for encryption.", .Required = true, .IsPassword = true});
  o.push_back({.Name = "password2",
               .Help = "Password or pass phrase for salt.\n\nOptional but recommended.\n"
                       "Should be different to the previous password.",
               .IsPassword = true});
  o.push_back({.Name = "server_side_across_configs",
               .Help = "Deprecated: use --server-side-across-configs instead.\n\n"
                       "Allow server-side operations (e.g. copy) to work across different crypt configs.\n\n"
                       "Normally this option is not what you want, but if you have two crypts\n"
                       "pointing to the same backend you can use it.\n\n"
                       "This can be used, for example, to change file name encryption type\n"
                       "without re-uploading all the data. Just make two crypt backends\n"
                       "pointing to two different directories with the single changed\n"
                       "parameter and use ferrow move to move the files between the crypt\nremotes.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  o.push_back({.Name = "show_mapping",
               .Help = "For all files listed show how the names encrypt.\n\n"
                       "If this flag is set then for each file that the remote is asked to\n"
                       "list, it will log a line stating the decrypted file name and the\n"
                       "encrypted file name, so you can tell which stored name is which.",
               .Default = AnyValue::Of(false),
               .Hide = fs::OptionHideFromConfigurator,
               .Advanced = true});
  // Covers the data only: names are encrypted as before. Object::Open goes by this setting and not
  // by the content, so data must be read with the value it was written with.
  o.push_back({.Name = "no_data_encryption",
               .Help = "Option to either encrypt file data or leave it unencrypted.",
               .Default = AnyValue::Of(false),
               .Examples = {{"true", "Don't encrypt file data, leave it unencrypted.", ""},
                            {"false", "Encrypt file data.", ""}},
               .Advanced = true});
  o.push_back({.Name = "pass_bad_blocks",
               .Help = "If set this will pass bad blocks through as all 0.\n\n"
                       "This should not be set in normal operation, it should only be set if\n"
                       "trying to recover an encrypted file with errors and it is desired to\n"
                       "recover as much of the file as possible.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  // With this set, encryptEntries fails the whole page that holds such a name instead of leaving
  // the name out.
  o.push_back({.Name = "strict_names",
               .Help = "If set, this will raise an error when crypt comes across a filename that can't be decrypted.\n\n"
                       "(By default, ferrow will just log a NOTICE and continue as normal.)\n"
                       "This can happen if encrypted and unencrypted files are stored in the same\n"
                       "directory (which is not recommended.) It may also indicate a more serious\n"
                       "problem that should be investigated.",
               .Default = AnyValue::Of(false),
               .Advanced = true});
  o.push_back({.Name = "filename_encoding",
               .Help = "How to encode the encrypted filename to text string.\n\n"
                       "This option could help with shortening the encrypted filename. The\n"
                       "suitable option would depend on the way your remote count the filename\n"
                       "length and if it's case sensitive.",
               .Default = AnyValue::Of(std::string("base32")),
               .Examples = {{"base32", "Encode using base32. Suitable for all remote.", ""},
                            {"base64", "Encode using base64. Suitable for case sensitive remote.", ""},
                            {"base32768",
                             "Encode using base32768. Suitable if your remote counts UTF-16 or\n"
                             "Unicode codepoint instead of UTF-8 byte length. (Eg. Onedrive, Dropbox)",
                             ""}},
               .Advanced = true});
  o.push_back({.Name = "suffix",
               .Help = "If this is set it will override the default suffix of \".bin\".\n\n"
                       "Setting suffix to \"none\" will result in an empty suffix. This may be useful\n"
                       "when the path length is critical.",
               .Default = AnyValue::Of(std::string(".bin")),
               .Advanced = true});
  return o;
}

std::vector<fs::CommandHelp> CryptCommandHelp() {
  return {
      {.Name = "encode",
       .Short = "Encode the given filename(s)",
       .Long = "This encodes the filenames given as arguments returning a list of\n"
               "strings of the encoded results.\n\nUsage Examples:\n\n"
               "    ferrow backend encode crypt: file1 [file2...]\n"
               "    ferrow rc backend/command command=encode fs=crypt: file1 [file2...]\n"},
      {.Name = "decode",
       .Short = "Decode the given filename(s)",
       .Long = "This decodes the filenames given as arguments returning a list of\n"
               "strings of the decoded results. It will return an error if any of the\n"
               "inputs are invalid.\n\nUsage Examples:\n\n"
               "    ferrow backend decode crypt: encryptedfile1 [encryptedfile2...]\n"
               "    ferrow rc backend/command command=decode fs=crypt: encryptedfile1 [encryptedfile2...]\n"},
  };
}

}  // namespace

// Announces the backend under the type name "crypt" with NewFs as its constructor. The record is
// filled in completely before it is moved into the registry.
void Register() {
  fs::RegInfo info;
  info.Name = "crypt";
  info.Description = "Encrypt/Decrypt a remote";
  info.NewFs = NewFs;
  *info.Options = CryptOptions();
  info.CommandHelp = CryptCommandHelp();
  auto meta = std::make_shared<fs::MetadataInfo>();
  meta->Help = "Any metadata supported by the underlying remote is read and written.";
  info.MetadataInfo = std::move(meta);
  fs::Register(std::move(info));
}

// ---- Construction ----

Result<fs::FsPtr> NewFs(const Context& ctx, std::string_view name, std::string_view root,
                        fs::config::configmap::Mapper& m) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  // The cipher comes before the wrapped remote because the path to look up there is itself
  // encrypted.
  Result<CipherPtr> cipher = newCipherForConfig(opt);
  if (!cipher) return Unexpected(cipher.error());
  // The name without the suffix of overridden settings names the same
  // configured remote. A remote given on the fly (":crypt,...:") has no
  // name of its own: ":crypt" is only its type, and its remote may well be
  // another crypt remote given on the fly.
  const std::string baseName(name.substr(0, name.find('{')));
  // For example, the name "secret{abc}" gives the base name "secret", so a remote setting of
  // "secret:dir" is refused below, while a name starting with ":" skips that test.
  const bool named = !name.starts_with(':');
  // Remotes that wrap each other in a loop (a over b:, b over a:) point at
  // themselves too: without this check they would recurse until the stack
  // overflows. The whole name, suffix included, stands for one set of
  // settings: only that set coming round again is a loop.
  thread_local std::vector<std::string> making;
  // The first test catches a remote that names itself directly, the second a loop through others.
  // Making a: adds "a" to the list, looking up its remote b: adds "b", and when b: asks for a:
  // again, "a" is found still in the list.
  if ((named && opt.Remote.starts_with(baseName + ":")) || std::ranges::find(making, name) != making.end()) {
    return Unexpected(errors::New("can't point crypt remote at itself - check the value of the remote setting"));
  }
  // Added only after the check, so a refused name leaves the list as it was.
  making.emplace_back(name);
  // Takes the name off again on every way out of the function, errors included. A name left behind
  // would make the next attempt to create the same remote on this thread look like a loop.
  struct Done {
    ~Done() { making.pop_back(); }
  } done;
  // "." is the root itself and "dir/." the directory dir.
  std::string plainRoot(root);
  if (plainRoot == ".") {
    plainRoot.clear();
  } else if (plainRoot.ends_with("/.")) {
    // Cuts the two characters "/.", so "dir/." becomes "dir".
    plainRoot.resize(plainRoot.size() - 2);
  }

  fs::cache::Remote wrapped;
  if (plainRoot.empty()) {
    wrapped = fs::cache::Get(ctx, opt.Remote);
  } else {
    // The root may name a file or a directory, and the two can be stored under different names:
    // with filename_encryption "off", a file gets the suffix added. The file form is tried first,
    // and unless it turns out to be a file, the lookup of the directory form replaces it, error
    // and all.
    Result<std::string> asFile = (*cipher)->EncryptFileName(plainRoot);
    if (!asFile) return Unexpected(asFile.error());
    wrapped = fs::cache::Get(ctx, fs::fspath::JoinRootPath(opt.Remote, *asFile));
    if (!Is(wrapped.err, fs::ErrorPathIsFile)) {
      Result<std::string> asDir = (*cipher)->EncryptDirName(plainRoot);
      if (!asDir) return Unexpected(asDir.error());
      wrapped = fs::cache::Get(ctx, fs::fspath::JoinRootPath(opt.Remote, *asDir));
    }
  }
  // This error is an answer and not a failure: it says that the path names a file, and wrapped.f
  // is still used below.
  const bool isFile = Is(wrapped.err, fs::ErrorPathIsFile);
  if (wrapped.err && !isFile) {
    // A connection string can carry settings, passwords among them, so it is masked before it goes
    // into the message.
    return Unexpected(
        errors::New("failed to make remote %q to wrap: %w", fs::MaskConnectionString(opt.Remote), wrapped.err));
  }

  // The Fs has to be owned by a shared_ptr from the start, since its methods call shared_from_this
  // to hand a share to each object they make.
  std::shared_ptr<Fs> f(new Fs());
  f->wrapped_ = wrapped.f;
  // The full name is kept, with the suffix of overridden settings, and not baseName.
  f->name_ = std::string(name);
  f->opt_ = opt;
  f->cipher_ = std::move(*cipher);
  // The pin is a member, so it is held for as long as this Fs exists.
  f->pin_ = fs::cache::PinUntilFinalized(wrapped.f);
  if (isFile) {
    // When the path names a file, the remote is rooted at the directory holding it: "docs/a.txt"
    // gives "docs", and "a.txt" gives ".", which becomes the empty root.
    std::string parent = path::Dir(plainRoot);
    plainRoot = parent == "." || parent == "/" ? std::string() : parent;
  }
  f->root_ = plainRoot;

  fs::Features& ft = f->features_;
  // Names stored as they are follow the case rules of the wrapped remote, so the flag is offered
  // when file names or directory names stay plain. Names that differ only in case encrypt to
  // different stored names.
  ft.CaseInsensitive = f->cipher_->NameEncryptionMode() == NameEncryptionMode::kOff || !opt.DirectoryNameEncryption;
  // The flags set here are what this layer can pass on. They must be set before Mask, which weighs
  // them against what the wrapped remote offers.
  ft.DuplicateFiles = ft.CanHaveEmptyDirectories = ft.BucketBased = ft.SetTier = ft.GetTier = ft.PartialUploads = true;
  ft.ReadMetadata = ft.WriteMetadata = ft.UserMetadata = ft.ReadDirMetadata = ft.WriteDirMetadata = true;
  ft.WriteDirSetModTime = ft.UserDirMetadata = ft.DirModTimeUpdatesOnWrite = true;
  ft.ServerSideAcrossConfigs = opt.ServerSideAcrossConfigs;
  ft.Fill(ctx, f);
  ft.Mask(ctx, f->wrapped_);
  ft.WrapsFs(f, f->wrapped_);
  // Our own paged listing is offered over any wrapped remote.
  std::weak_ptr<Fs> weak = f;
  // Set after Mask so that it stands even where the wrapped remote has no ListP; Fs::ListP then
  // falls back to List. The function is stored inside the Fs itself, so capturing a shared_ptr
  // would make the Fs own itself and never be freed, hence the weak one.
  ft.ListP = [weak](const Context& c, std::string_view dir, const fs::ListRCallback& cb) -> Error {
    auto self = weak.lock();
    if (!self) return errors::New("crypt: remote is gone");
    return self->ListP(c, dir, cb);
  };
  // The error carries f, so the caller learns that the path is a file and still gets a usable
  // remote rooted at its parent.
  if (isFile) return Unexpected(fs::PathIsFile(f));
  return fs::FsPtr(f);
}

std::string Fs::String() const { return strfmt::Sprintf("Encrypted drive '%s:%s'", name_, root_); }

// ---- Listing ----

// A wrong key is told from stray names by what the names decrypt to. With a
// wrong key a stored name still passes the padding check about once in 287
// names (once in 255, less those holding NUL or "/"), and then gives random
// bytes; those are text (UTF-8 without control characters) for about one
// 16-byte stored name in 46 million and one 32-byte name in 1.5e13. With the
// right key every name of ours decrypts, and to text unless its bytes were
// not UTF-8 on the disk it came from. So a folder is read with a wrong key
// when none of its names decrypts to text and fewer than 1 in 16 decrypt.
//
// The odds of missing a wrong key in a folder of n names stored in 16 bytes
// (plain names up to 15 bytes, the worst case), with the rule that wanted
// only that no name decrypt, and with this one:
//
//   n       1      10     16     17      32      100     1,000   10,000
//   old     0.35%  3.4%   5.4%   5.8%    11%     30%     97%     100%
//   this    0.35%  3.4%   5.4%   0.16%   0.56%   2e-6    2.2e-5  2.2e-4
//
// (stored in 32 bytes: the same up to 16 names, then 0.13% at 17, 3e-8 at
// 100 and 7e-10 at 10,000). Below 17 names the rule is the old one: one
// name that decrypts to bytes that are not text might be a name of ours.
// A right key raises no false alarm in a folder holding a name of ours that
// is text, whatever strays lie beside it; a folder of names that are not
// UTF-8 raises one only when stray names outnumber its own fifteen to one.
Error Fs::NameTally::WrongKey(std::string_view remote) const {
  // Each folder is judged by itself, and the first one that looks wrong ends the search. A healthy
  // folder therefore can't hide one written with another key.
  for (const auto& [folder, counts] : folders) {
    // Multiplying avoids the rounding of a division. With one name decrypting to bytes that are
    // not text, 16 names give 16 < 16 and no alarm, while 17 names give 16 < 17 and an alarm. A
    // single name that fails gives 0 < 1 and an alarm.
    if (counts.names > 0 && counts.text == 0 && counts.decrypted * 16 < counts.names) {
      return errors::New("%s: no name decrypts: wrong password or salt?", fs::fspath::JoinRootPath(remote, folder));
    }
  }
  return nullptr;
}

namespace {

// Whether the last segment of a decrypted path is text a user would name a
// file with: UTF-8 without control characters.
bool CryptPlainText(std::string_view path) {
  // Without a slash the whole path is the name. A path ending in a slash leaves an empty name,
  // which does not count as text.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  // The cast matters where char is signed: the first byte of "é" is 0xC3, which would read as -61
  // and pass for a control character below 0x20.
  return !name.empty() && utf8::Valid(name) &&
         std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Takes the result of one decryption. A failure raises only names, and text is raised only along
// with decrypted, so text <= decrypted <= names holds at all times.
void Fs::NameTally::Counts::Count(const Result<std::string>& plain) {
  ++names;
  if (!plain) return;
  ++decrypted;
  if (CryptPlainText(*plain)) ++text;
}

// Turns one page of stored entries into plain ones, reusing the vector it is given, and adds each
// file or directory name to the tally, whether it decrypts or not. Entries with undecryptable
// names are left out, or make the page fail with strict_names.
Result<fs::DirEntries> Fs::encryptEntries(const Context& /*ctx*/, fs::DirEntries entries, NameTally& tally) const {
  // The next slot to write. It never passes the entry being read, so packing the kept entries to
  // the front overwrites nothing that is still to be visited.
  std::size_t kept = 0;
  int failures = 0;
  Error first;
  // Objects hold a non-const Fs, while this method is const.
  auto self = std::const_pointer_cast<Fs>(shared_from_this());
  std::string_view lastFolder;
  NameTally::Counts* counts = nullptr;
  for (fs::DirEntryPtr& entry : entries) {
    const std::string stored = entry->Remote();
    // The entries of a page mostly share their folder.
    const std::size_t slash = stored.rfind('/');
    // "a/b/c" belongs to folder "a/b", and a name without a slash to the folder "".
    const std::string_view folder = std::string_view(stored).substr(0, slash == std::string::npos ? 0 : slash);
    // The map is searched only when the folder changes, which spares a lookup per entry.
    if (!counts || folder != lastFolder) {
      auto it = tally.folders.find(folder);
      if (it == tally.folders.end()) it = tally.folders.emplace(std::string(folder), NameTally::Counts{}).first;
      counts = &it->second;
      // Must point at the key in the map: folder looks into stored, which is gone when the next
      // entry is read.
      lastFolder = it->first;
    }
    if (auto o = std::dynamic_pointer_cast<fs::Object>(entry)) {
      Result<std::string> plain = cipher_->DecryptFileName(stored);
      // Files and directories go through different cipher calls, since their names may be stored
      // by different rules. The result is counted before failures are sorted out, as WrongKey
      // lives off the failures too.
      counts->Count(plain);
      if (!plain) {
        if (opt_.StrictNames) {
          // Only the first error is kept, but the loop goes on so that the message can give the
          // number of failures in the whole page.
          if (failures++ == 0) first = errors::New("%s: undecryptable file name detected: %v", stored, plain.error());
        } else {
          fs::Logf(stored, "Skipping undecryptable file name: %v", plain.error());
        }
        continue;
      }
      if (opt_.ShowMapping) fs::Logf(*plain, "Encrypts to %q", stored);
      entries[kept++] = std::make_shared<Object>(self, std::move(o));
    } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(entry)) {
      Result<std::string> plain = cipher_->DecryptDirName(stored);
      counts->Count(plain);
      if (!plain) {
        if (opt_.StrictNames) {
          if (failures++ == 0) first = errors::New("%s: undecryptable dir name detected: %v", stored, plain.error());
        } else {
          fs::Logf(stored, "Skipping undecryptable dir name: %v", plain.error());
        }
        continue;
      }
      if (opt_.ShowMapping) fs::Logf(*plain, "Encrypts to %q", stored);
      // The wrapper shows the plain name in front of the stored directory entry.
      entries[kept++] = fs::NewDirWrapper(std::move(*plain), std::move(d));
    } else {
      // An entry that is neither file nor directory fails the page, whatever strict_names says.
      return Unexpected(errors::New("unknown object type %T", *entry));
    }
  }
  if (failures > 0) {
    return Unexpected(errors::New("there were %v undecryptable name errors. first error: %v", failures, first));
  }
  // Cuts off the tail left by skipped entries: with 10 entries and 3 skipped, the first 7 remain.
  entries.resize(kept);
  return entries;
}

// Encrypts the directory name, has the wrapped remote list it and hands each page on in plain
// form. A wrong key is reported only at the end, so the callback may already have been given pages
// when the error comes.
Error Fs::ListP(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  // One tally serves all pages, because a folder can be spread over several and a single page may
  // hold too few names to judge by.
  NameTally tally;
  // Captures locals by reference, so it can be used only while this call is running.
  auto translate = [&](fs::DirEntries entries) -> Error {
    Result<fs::DirEntries> plain = encryptEntries(ctx, std::move(entries), tally);
    if (!plain) return plain.error();
    return callback(std::move(*plain));
  };
  Error err;
  // Without paging in the wrapped remote, its full listing is translated as a single page.
  if (const auto& listP = wrapped_->Features()->ListP) {
    err = listP(ctx, *stored, translate);
  } else if (Result<fs::DirEntries> entries = wrapped_->List(ctx, *stored); !entries) {
    err = entries.error();
  } else {
    err = translate(std::move(*entries));
  }
  // A failed listing is returned as it is: the tally is incomplete then, and the verdict on the
  // key would rest on part of the names.
  if (err) return err;
  // Listed as empty, such a folder would have a second copy of everything
  // written beside what it holds.
  return tally.WrongKey(opt_.Remote);
}

// Gathers the pages of ListP into one vector. The wrong key error arrives this way too, and what
// was gathered is then dropped.
Result<fs::DirEntries> Fs::List(const Context& ctx, std::string_view dir) {
  auto [all, err] = fs::list::WithListP(ctx, dir, *this);
  if (err) return Unexpected(err);
  return std::move(all);
}

// The recursive form of ListP. One call can deliver entries of many folders, which the tally keeps
// apart by their stored folder path. There is no fallback here: without ListR in the wrapped
// remote the caller gets fs::ErrorFeatureNotImplemented.
Error Fs::ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  const auto& listR = wrapped_->Features()->ListR;
  if (!listR) return fs::ErrorFeatureNotImplemented;
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  NameTally tally;
  if (Error err = listR(ctx, *stored, [&](fs::DirEntries entries) -> Error {
        Result<fs::DirEntries> plain = encryptEntries(ctx, std::move(entries), tally);
        if (!plain) return plain.error();
        return callback(std::move(*plain));
      })) {
    return err;
  }
  return tally.WrongKey(opt_.Remote);
}

// ---- Single objects ----

std::shared_ptr<Object> Fs::newObject(fs::ObjectPtr stored) {
  // Each object takes a share in the Fs, which keeps the cipher and options alive for as long as
  // the object is in use.
  return std::make_shared<Object>(shared_from_this(), std::move(stored));
}

// Looks the file up under its stored name. The errors of the wrapped remote, such as one for a
// missing file, pass through unchanged.
Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, std::string_view remote) {
  Result<std::string> stored = cipher_->EncryptFileName(remote);
  if (!stored) return Unexpected(stored.error());
  Result<fs::ObjectPtr> o = wrapped_->NewObject(ctx, *stored);
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(newObject(std::move(*o)));
}

// Decrypts the stored name anew on each call. There is no way to return an error here, so a name
// that does not decrypt is shown in its stored form.
std::string Object::Remote() const {
  const std::string stored = stored_->Remote();
  Result<std::string> plain = f_->cipher_->DecryptFileName(stored);
  if (!plain) {
    fs::Debugf(stored, "Undecryptable file name: %v", plain.error());
    return stored;
  }
  return std::move(*plain);
}

// Gives the size of the plain data, worked out from the stored size alone without reading the
// file. A stored size that can't be converted gives 0 and a debug line.
int64_t Object::Size() const {
  const int64_t stored = stored_->Size();
  if (f_->opt_.NoDataEncryption) return stored;
  // An unknown stored size is an unknown plain size, not an empty file.
  if (stored < 0) return -1;
  Result<int64_t> plain = Cipher::DecryptedSize(stored);
  if (!plain) {
    fs::Debugf(this, "Bad size for decrypt: %v", plain.error());
    return 0;
  }
  return *plain;
}

// A hash from the wrapped remote would be of the encrypted bytes, and working out the plain one
// would mean reading the whole file. Fs::ComputeHash offers the comparison the other way round, by
// encrypting the source.
Result<std::string> Object::Hash(const Context&, fs::hash::Type) const { return Unexpected(fs::hash::ErrUnsupported); }

// The stored object may or may not have this interface, so it is asked by a cast. Without it the
// answer is an empty string, not an error, and GetTier does the same.
std::string Object::ID() const {
  auto* ider = dynamic_cast<const fs::IDer*>(stored_.get());
  return ider ? ider->ID() : std::string();
}

Error Object::SetTier(std::string_view tier) {
  auto* t = dynamic_cast<fs::SetTierer*>(stored_.get());
  return t ? t->SetTier(tier) : ErrorCantSetTier;
}

std::string Object::GetTier() const {
  auto* t = dynamic_cast<const fs::GetTierer*>(stored_.get());
  return t ? t->GetTier() : std::string();
}

Result<fs::Metadata> Object::Metadata(const Context& ctx) const {
  auto* m = dynamic_cast<const fs::Metadataer*>(stored_.get());
  return m ? m->Metadata(ctx) : fs::Metadata();
}

// Reading metadata from an object that has none gives an empty set, but writing must fail, or the
// caller would take the metadata for stored.
Error Object::SetMetadata(const Context& ctx, const fs::Metadata& metadata) {
  auto* m = dynamic_cast<fs::SetMetadataer*>(stored_.get());
  return m ? m->SetMetadata(ctx, metadata) : fs::ErrorFeatureNotImplemented;
}

// Positions asked for are in plain bytes and mean nothing to the stored object. Range and seek
// options are therefore taken out and turned into offset and limit for the cipher, while the other
// options go down as they are.
Result<std::unique_ptr<io::ReadCloser>> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  if (f_->opt_.NoDataEncryption) return stored_->Open(ctx, options);
  int64_t offset = 0;
  // A negative limit means up to the end of the file.
  int64_t limit = -1;
  fs::OpenOptions kept;
  for (const fs::OpenOptionPtr& o : options) {
    if (const auto* r = dynamic_cast<const fs::RangeOption*>(o.get())) {
      // Decode is given the plain size, the one the caller's positions refer to. Where several
      // range or seek options are present, the last one sets the offset.
      std::tie(offset, limit) = r->Decode(Size());
    } else if (const auto* s = dynamic_cast<const fs::SeekOption*>(o.get())) {
      offset = s->Offset;
    } else {
      kept.push_back(o);
    }
  }
  fs::ObjectPtr stored = stored_;
  // Opens the stored bytes from off on, which the cipher calls for with positions in the encrypted
  // file. It captures stored and kept by value because the reader made below may call it after
  // Open has returned.
  OpenRangeSeek reopen = [stored, kept](const Context& c, int64_t off,
                                        int64_t lim) -> Result<std::unique_ptr<io::ReadCloser>> {
    // The whole file is asked for without a range option.
    if (off == 0 && lim < 0) return stored->Open(c, kept);
    fs::OpenOptions withRange = kept;
    int64_t end = -1;
    // Checks that off + lim fits into 64 bits before adding. If it would not, end stays -1 and the
    // range runs to the end of the file.
    if (lim >= 0 && lim <= std::numeric_limits<int64_t>::max() - off) {
      // The end of a range is inclusive: off 32 and lim 100 ask for bytes 32 to 131.
      end = off + lim - 1;
      const int64_t size = stored->Size();
      // A range reaching the last byte or beyond becomes open-ended. With end 131, a stored size
      // of 120 gives -1, as does 132 less one byte or 131, while a size of 200 keeps 131.
      if (size >= 0 && end >= size) end = -1;
    }
    withRange.push_back(std::make_shared<fs::RangeOption>(off, end));
    return stored->Open(c, withRange);
  };
  // Here offset and limit count plain bytes; the cipher turns them into the stored positions it
  // passes to reopen.
  Result<std::unique_ptr<ReadSeekCloser>> d = f_->cipher_->DecryptDataSeek(ctx, std::move(reopen), offset, limit);
  if (!d) return Unexpected(d.error());
  return std::unique_ptr<io::ReadCloser>(std::move(*d));
}

// ---- Uploads ----

Result<fs::ObjectPtr> Fs::put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options, const Uploader& upload) {
  // The work common to Put, PutStream and Update, which differ only in the upload function they
  // pass in. The stored name is made first, so a name that can't be encrypted fails before any
  // data is read.
  Result<std::string> remote = cipher_->EncryptFileName(src->Remote());
  if (!remote) return Unexpected(remote.error());
  auto self = shared_from_this();
  if (opt_.NoDataEncryption) {
    // The data goes through untouched and only the name changes, so no encrypter, hasher or
    // comparison is set up.
    auto info = std::make_shared<ObjectInfo>(self, src, std::move(*remote), nonce{});
    Result<fs::ObjectPtr> o = upload(ctx, in, info, options);
    if (!o) return Unexpected(o.error());
    return fs::ObjectPtr(newObject(std::move(*o)));
  }
  Result<Cipher::EncryptedStream> encrypted = cipher_->encryptData(in);
  if (!encrypted) return Unexpected(encrypted.error());
  // Taken before any data flows, while it is still the nonce the file starts with.
  // ObjectInfo::Hash needs this very value to reproduce the encrypted bytes.
  const nonce n0 = encrypted->enc->currentNonce();
  const fs::hash::Type type = CryptCheckHashType(ctx, *wrapped_);

  io::Reader* stream = encrypted->out.get();
  // Declared before the reader that refers to it, so that it is destroyed after that reader.
  std::optional<fs::hash::MultiHasher> hasher;
  std::unique_ptr<io::Reader> hashed;
  if (type != fs::hash::None) {
    Result<fs::hash::MultiHasher> made = fs::hash::NewMultiHasherTypes(fs::hash::Set(type.Int64()));
    if (!made) return Unexpected(made.error());
    hasher.emplace(std::move(*made));
    // The hasher goes between the encrypter and the accounting, which stays
    // outermost.
    auto [inner, wrap] = fs::accounting::UnWrap(*encrypted->out);
    hashed = wrap(std::make_unique<CryptHashingReader>(inner, *hasher));
    stream = hashed.get();
  }

  // Describes the upload to the wrapped remote in its own terms: stored name, encrypted size, and
  // a hash of the encrypted bytes.
  auto info = std::make_shared<ObjectInfo>(self, src, std::move(*remote), n0);
  // The wrapped remote is asked for the check kind of what it stores, which
  // it may compute as it writes (as a local disk does) rather than read the
  // stored bytes back: the caller's hash kinds are of the plain data.
  fs::OpenOptions wrappedOptions;
  wrappedOptions.reserve(options.size() + 1);
  for (const auto& option : options) {
    if (!dynamic_cast<const fs::HashesOption*>(option.get())) wrappedOptions.push_back(option);
  }
  if (hasher) wrappedOptions.push_back(std::make_shared<fs::HashesOption>(fs::hash::Set(type.Int64())));
  Result<fs::ObjectPtr> o = upload(ctx, *stream, info, wrappedOptions);
  if (!o) return Unexpected(o.error());

  if (hasher) {
    // The sum is complete only now that the upload has read the stream to its end, so it can't be
    // taken earlier.
    Result<std::string> srcHash = hasher->SumString(type, false);
    if (!srcHash) return Unexpected(srcHash.error());
    Result<std::string> dstHash = (*o)->Hash(ctx, type);
    if (!dstHash) return Unexpected(errors::New("failed to read destination hash: %w", dstHash.error()));
    // An empty hash means that none is available and skips the comparison, whereas an error while
    // reading one fails the upload.
    if (!srcHash->empty() && !dstHash->empty()) {
      if (*srcHash != *dstHash) {
        // A failed removal is only logged, so that the caller still learns of the corruption
        // itself. For an Update the object removed is the one that was just overwritten.
        if (Error err = (*o)->Remove(ctx)) fs::Errorf(*o, "Failed to remove corrupted object: %v", err);
        return Unexpected(errors::New("corrupted on transfer: %v encrypted hashes differ src(%s) %q vs dst(%s) %q", type,
                                      wrapped_->String(), *srcHash, (*o)->Remote(), *dstHash));
      }
      fs::Debugf(src, "%v = %s OK", type, *srcHash);
    }
  }
  return fs::ObjectPtr(newObject(std::move(*o)));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  return put(ctx, in, src, options,
             [this](const Context& c, io::Reader& r, const fs::ObjectInfoPtr& i, const fs::OpenOptions& o) {
               return wrapped_->Put(c, r, i, o);
             });
}

// For sources whose size may not be known in advance. The function of the wrapped remote has the
// signature put expects and is passed in directly.
Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  const auto& putStream = wrapped_->Features()->PutStream;
  if (!putStream) return Unexpected(fs::ErrorFeatureNotImplemented);
  return put(ctx, in, src, options, putStream);
}

// Runs put with an upload step that overwrites the existing stored object and returns it, so put
// can check its hash like that of a new one. The Object that put makes is not needed, since this
// one already refers to the same stored object; only success or failure is passed on.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  fs::ObjectPtr stored = stored_;
  Result<fs::ObjectPtr> o = f_->put(
      ctx, in, src, options,
      [stored](const Context& c, io::Reader& r, const fs::ObjectInfoPtr& i,
               const fs::OpenOptions& opts) -> Result<fs::ObjectPtr> {
        if (Error err = stored->Update(c, r, i, opts)) return Unexpected(err);
        return stored;
      });
  return o ? Error() : o.error();
}

// Encrypts name and data like put, but builds no hasher and compares nothing after the upload.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  const auto& putUnchecked = wrapped_->Features()->PutUnchecked;
  if (!putUnchecked) return Unexpected(ErrorCantPutUnchecked);
  Result<std::string> remote = cipher_->EncryptFileName(src->Remote());
  if (!remote) return Unexpected(remote.error());
  auto self = shared_from_this();
  Result<fs::ObjectPtr> o;
  if (opt_.NoDataEncryption) {
    o = putUnchecked(ctx, in, std::make_shared<ObjectInfo>(self, src, std::move(*remote), nonce{}), {});
  } else {
    Result<Cipher::EncryptedStream> encrypted = cipher_->encryptData(in);
    if (!encrypted) return Unexpected(encrypted.error());
    // As in put, the nonce is read before the wrapped remote starts to draw data from the stream.
    auto info = std::make_shared<ObjectInfo>(self, src, std::move(*remote), encrypted->enc->currentNonce());
    o = putUnchecked(ctx, *encrypted->out, info, {});
  }
  if (!o) return Unexpected(o.error());
  return fs::ObjectPtr(newObject(std::move(*o)));
}

// Tells the wrapped remote how many bytes it will receive, which is more than the source holds
// once encrypted. A negative, unknown size is passed on as it is.
int64_t ObjectInfo::Size() const {
  const int64_t size = src_->Size();
  if (size < 0 || f_->opt_.NoDataEncryption) return size;
  return Cipher::EncryptedSize(size);
}

// Gives the hash the stored file should have, found by encrypting the source a second time with
// the nonce of the upload. This reads the whole source again, so it is done only for a local
// source; otherwise an empty string says that no hash is available.
Result<std::string> ObjectInfo::Hash(const Context& ctx, fs::hash::Type type) const {
  fs::ObjectPtr srcObj = std::dynamic_pointer_cast<fs::Object>(src_);
  if (!srcObj) {
    // The source may be wrapped to appear under another name, in which case the object lies one
    // level deeper.
    if (auto over = std::dynamic_pointer_cast<fs::OverrideRemote>(src_)) {
      srcObj = std::dynamic_pointer_cast<fs::Object>(over->Source());
    }
  }
  if (!srcObj) return std::string();
  fs::InfoPtr srcFs = srcObj->Fs();
  if (!srcFs || !srcFs->Features()->IsLocal) return std::string();
  fs::Debugf(src_, "Computing %v hash of encrypted source", type);
  return f_->computeHashWithNonce(ctx, nonce_, *srcObj, type);
}

// ID, tier and metadata are taken from the source as they are. A source without the interface
// gives an empty value, not an error.
std::string ObjectInfo::ID() const {
  auto* ider = dynamic_cast<const fs::IDer*>(src_.get());
  return ider ? ider->ID() : std::string();
}

std::string ObjectInfo::GetTier() const {
  auto* t = dynamic_cast<const fs::GetTierer*>(src_.get());
  return t ? t->GetTier() : std::string();
}

Result<fs::Metadata> ObjectInfo::Metadata(const Context& ctx) const {
  auto* m = dynamic_cast<const fs::Metadataer*>(src_.get());
  return m ? m->Metadata(ctx) : fs::Metadata();
}

fs::ObjectPtr ObjectInfo::UnWrap() const { return fs::UnWrapObjectInfo(src_); }

// Encrypts src with the given nonce and hashes the output without storing it. The same key, nonce
// and data give the same encrypted bytes, so the sum can be compared with the hash of a stored
// file.
Result<std::string> Fs::computeHashWithNonce(const Context& ctx, const nonce& n, const fs::ObjectInfo& src,
                                             fs::hash::Type type) const {
  // A plain ObjectInfo only describes a file; to read the data it must be an object that can be
  // opened.
  auto* srcObj = dynamic_cast<const fs::Object*>(&src);
  if (!srcObj) return Unexpected(errors::New("failed to open src: %w", fs::ErrorObjectMissing));
  Result<std::unique_ptr<io::ReadCloser>> in = const_cast<fs::Object*>(srcObj)->Open(ctx, {});
  if (!in) return Unexpected(errors::New("failed to open src: %w", in.error()));
  Error err;
  std::string sum;
  // The returns inside leave only this block, so each failure still reaches the closing of the
  // source below. The encrypter, which reads from the source, is also gone before it is closed.
  [&] {
    Result<std::unique_ptr<encrypter>> enc = cipher_->newEncrypter(**in, &n);
    if (!enc) {
      err = errors::New("failed to make encrypter: %w", enc.error());
      return;
    }
    Result<fs::hash::MultiHasher> hasher = fs::hash::NewMultiHasherTypes(fs::hash::Set(type.Int64()));
    if (!hasher) {
      err = errors::New("failed to make hasher: %w", hasher.error());
      return;
    }
    if (Result<int64_t> copied = io::Copy(*hasher, **enc); !copied) {
      err = errors::New("failed to hash data: %w", copied.error());
      return;
    }
    Result<std::string> s = hasher->SumString(type, false);
    if (!s) {
      err = s.error();
      return;
    }
    sum = std::move(*s);
  }();
  // Gets err as well, so that a failure to close can be reported.
  fs::CheckClose(**in, &err);
  if (err) return Unexpected(err);
  return sum;
}

// Works out the hash o would have in the wrapped remote if it held the data of src. The nonce
// differs from file to file, so it is read from the header of the stored file before src is
// encrypted with it. Without data encryption the hash of src itself will do.
Result<std::string> Fs::ComputeHash(const Context& ctx, const std::shared_ptr<Object>& o, const fs::ObjectPtr& src,
                                    fs::hash::Type type) {
  if (opt_.NoDataEncryption) return src->Hash(ctx, type);
  // The end of the range is inclusive, so this fetches exactly the kFileHeaderSize bytes of the
  // header and not the whole file.
  fs::OpenOptions header{std::make_shared<fs::RangeOption>(0, kFileHeaderSize - 1)};
  // Opens the stored object and not o, which would deliver decrypted data without the header.
  Result<std::unique_ptr<io::ReadCloser>> in = o->UnWrap()->Open(ctx, header);
  if (!in) return Unexpected(errors::New("failed to open object to read nonce: %w", in.error()));
  Result<std::unique_ptr<decrypter>> d = cipher_->newDecrypter(std::move(*in));
  if (!d) return Unexpected(errors::New("failed to open object to read nonce: %w", d.error()));
  // Copied out before the decrypter is closed. An empty nonce is logged but does not stop the
  // calculation.
  const nonce n = (*d)->initialNonce();
  if (n == nonce{}) fs::Errorf(o, "empty nonce read");
  if (Error err = (*d)->Close()) return Unexpected(errors::New("failed to close nonce read: %w", err));
  return computeHashWithNonce(ctx, n, *src, type);
}

// ---- Directories ----

Error Fs::Mkdir(const Context& ctx, std::string_view dir) {
  // Directories must be encrypted with EncryptDirName, as in ListP; the file form could give a
  // name that no listing of this directory would look for.
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  return wrapped_->Mkdir(ctx, *stored);
}

Error Fs::Rmdir(const Context& ctx, std::string_view dir) {
  Result<std::string> stored = cipher_->EncryptDirName(dir);
  if (!stored) return stored.error();
  return wrapped_->Rmdir(ctx, *stored);
}

}  // namespace ferrow::backend::crypt
