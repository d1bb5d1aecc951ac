/*
 * Provides an in-memory storage backend for tests, with named stores shared between remotes and a
 * way to inject failures. Opening a remote looks up its store by name, copies the store's options
 * into a MemFs, and hands that MemFs to the objects and directories it creates. Most remote
 * operations turn a relative name into a full store path, pass it to Fault, which logs the call
 * and may return a queued error, and then read or change the store. Objects carry a snapshot of
 * their file, while the store holds the current contents under its own mutex. Store options must
 * be set before a remote is made.
 */
#include "testing/memfs.h"

#include <algorithm>
#include <tuple>

#include "base/io/io.h"
#include "base/strfmt/utf8.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/fs.h"
#include "fs/hash/hash.h"
#include "fs/newfs.h"
#include "fs/open_options.h"
#include "fs/registry.h"

namespace ferrow::testing {

namespace {


// Joins without a stray slash when either side is empty, so a remote at the store's root gets "x"
// and not "/x", and the root's own path stays the empty string.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// Gives "a/b" for "a/b/c" and the empty string for "a". The empty string stands for the store's
// root, and the loops that climb with Parent stop on it.
std::string Parent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Whether path lies directly inside dir.
bool DirectlyIn(std::string_view path, std::string_view dir) { return Parent(path) == dir && path != dir; }

// Store keys have no slash at either end, so a root must be brought to the same form before it is
// compared with them: "/a/b/" becomes "a/b", and "/" becomes empty.
std::string CleanRoot(std::string_view root) {
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

// The two overloads let ForEachIn walk both the set of directories, whose items are keys, and the
// map of files, whose items are pairs.
const std::string& KeyOf(const std::string& key) { return key; }
template <class V>
const std::string& KeyOf(const std::pair<const std::string, V>& item) {
  return item.first;
}

// Calls fn for each item of a sorted container whose key lies directly
// inside dir (or, with deep, anywhere below it). Whole subtrees are skipped
// by a jump past them, so a listing costs in proportion to its entries.
template <class Sorted, class Fn>
void ForEachIn(const Sorted& items, std::string_view dir, bool deep, Fn fn) {
  // The slash at the end keeps siblings out: for dir "a" the prefix is "a/", which "ab/c" doesn't
  // start with. The root has an empty prefix, which every key matches.
  const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  auto it = items.lower_bound(prefix);
  while (it != items.end()) {
    const std::string& key = KeyOf(*it);
    if (!key.starts_with(prefix)) break;
    const auto slash = key.find('/', prefix.size());
    if (!deep && slash != std::string::npos) {
      // '/' + 1 is '0', the character right after the slash, so this bound sorts behind everything
      // below the subdirectory. Listing "a" and meeting "a/b/c" jumps to "a/b0", past "a/b/d" and
      // "a/b/x/y", yet a real entry "a/b0" is still found because the bound includes it.
      it = items.lower_bound(key.substr(0, slash) + static_cast<char>('/' + 1));
      continue;
    }
    // A key equal to the prefix names the directory itself and not something inside it, so it is
    // passed over.
    if (key.size() > prefix.size()) fn(*it);
    ++it;
  }
}

struct Stores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemStore>, std::less<>> byName;
};
// The function-local static is built on first use, and C++ makes that step thread-safe, so stores
// can be requested from any thread without a set-up call.
Stores& AllStores() {
  static Stores stores;
  return stores;
}

// Builds a hasher for just the one type asked for, so a failure to create it or to produce the sum
// comes back to the caller as the error.
Result<std::string> HashOf(std::string_view data, fs::hash::Type type) {
  auto hasher = fs::hash::NewMultiHasherTypes(fs::hash::Set(type.Int64()));
  if (!hasher) return Unexpected(hasher.error());
  hasher->WriteString(data);
  return hasher->SumString(type, false);
}

}  // namespace

// ---- MemStore ---------------------------------------------------------------

std::shared_ptr<MemStore> MemStore::Get(std::string_view name) {
  // Anything from the first '{' on is cut off, so remotes named "mem" and "mem{x}" share the store
  // "mem". Without a brace, find gives npos and the whole name is kept.
  name = name.substr(0, name.find('{'));
  Stores& s = AllStores();
  std::lock_guard lock(s.mu);
  auto it = s.byName.find(name);
  if (it == s.byName.end()) it = s.byName.emplace(std::string(name), std::make_shared<MemStore>()).first;
  return it->second;
}

// Drops only the table's references. A MemFs or object made earlier still owns its old store
// through a shared_ptr, while the next Get with the same name starts an empty one.
void MemStore::ResetAll() {
  Stores& s = AllStores();
  std::lock_guard lock(s.mu);
  s.byName.clear();
}

// Queues a fault for Fault to find. The path is a full store path, or a prefix when it ends in
// '*', so "*" alone matches every path. A times of 1 or less fires once.
void MemStore::FailNext(MemOp op, std::string path, Error err, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, std::move(path), std::move(err), times});
}

namespace {
// Indexed by the numeric value of MemOp, so the order here must follow the enum, with the markers
// keeping their places even though their names aren't logged.
constexpr std::string_view kOpNames[] = {"NewFs", "List", "Mkdir", "Rmdir", "NewObject", "Put", "Open", "Update",
                                         "Remove", "SetModTime", "Purge", "Copy", "Move", "Hash", "PutStream",
                                         "OpenWriterAt", "StoreShort", "Corrupt", "Stored", "DirMove"};
}  // namespace

// The gate that operations pass through before they act: it logs the call, uses up a matching
// fault and returns its error, or a null error when none matches. Callers must act on the result
// themselves. For markers such as StoreShort the error is merely a signal.
Error MemStore::Fault(MemOp op, std::string_view path) {
  std::function<void(std::string_view)> onCall;
  std::string call;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (op < MemOp::StoreShort || op > MemOp::Stored) {  // markers are no calls
      call = std::string(kOpNames[static_cast<int>(op)]) + " " + std::string(path);
      calls_.push_back(call);
      onCall = onCall_;
    }
    // Faults are tried in the order they were queued, and the first match wins, so an early
    // wildcard hides a later exact path until it is used up.
    auto it = std::ranges::find_if(faults_, [&](const PendingFault& f) {
      if (f.op != op) return false;
      if (f.path.ends_with('*')) return path.starts_with(std::string_view(f.path).substr(0, f.path.size() - 1));
      return f.path == path;
    });
    if (it != faults_.end()) {
      err = it->err;
      // With times at 3 the count goes 2, 1, 0 and the entry is erased on the third hit, so three
      // calls fail and the fourth succeeds.
      if (--it->times <= 0) faults_.erase(it);
    }
  }
  // The callback was copied under the lock and runs after its release, so it can call back into
  // this store without deadlock. The fault for this call has been chosen by then, so one queued
  // from the callback can only meet a later call.
  if (onCall) onCall(call);
  return err;
}

void MemStore::OnCall(std::function<void(std::string_view call)> fn) {
  std::lock_guard lock(mu_);
  onCall_ = std::move(fn);
}

void MemStore::PutFile(std::string path, std::string data, time::Time modTime) {
  std::lock_guard lock(mu_);
  // Records every ancestor as a directory: storing "a/b/c.txt" adds "a/b" and "a". This has to
  // come before the path is moved into the map below.
  for (std::string dir = Parent(path); !dir.empty(); dir = Parent(dir)) dirs_.insert(dir);
  // Replaces the whole record, so a file overwritten here also loses any tier or sizeless mark it
  // had.
  files_.insert_or_assign(std::move(path), File{std::move(data), modTime});
}

// Returns a copy, which stays valid after the lock is released and doesn't follow later changes to
// the store.
std::optional<MemStore::File> MemStore::GetFile(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Scans all files for one whose name differs at most by case. When several match, the first in key
// order is returned, so "A.txt" comes before "a.txt".
std::optional<std::string> MemStore::FoldedPath(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (const auto& [stored, file] : files_) {
    if (utf8::EqualFold(stored, path)) return stored;
  }
  return std::nullopt;
}

bool MemStore::RemoveFile(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  files_.erase(it);
  return true;
}

bool MemStore::SetModTime(std::string_view path, time::Time t) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  it->second.modTime = t;
  return true;
}

void MemStore::AddDir(std::string_view path) {
  std::lock_guard lock(mu_);
  for (std::string dir(path); !dir.empty(); dir = Parent(dir)) dirs_.insert(dir);
}

// Has three outcomes: an error when something lies directly inside, false when there is no such
// directory, and true once it is removed. Looking at direct children is enough, because adding a
// file or directory also records all of its ancestors.
Result<bool> MemStore::RemoveDir(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(path);
  if (it == dirs_.end()) return false;
  auto inside = [&](const std::string& p) { return DirectlyIn(p, path); };
  if (std::ranges::any_of(dirs_, inside) || std::ranges::any_of(files_, [&](auto& f) { return inside(f.first); })) {
    return Unexpected(fs::ErrorDirectoryHasEntries);
  }
  dirs_.erase(it);
  // Times and metadata are kept apart from the set of directories, so they must be erased too, or
  // a directory made again under this name would inherit them.
  if (auto info = dirInfo_.find(path); info != dirInfo_.end()) dirInfo_.erase(info);
  return true;
}

// The root exists even in an empty store and has no entry in the set, hence the separate test for
// an empty path.
bool MemStore::DirExists(std::string_view path) const {
  std::lock_guard lock(mu_);
  return path.empty() || dirs_.contains(path);
}

bool MemStore::PurgeDir(std::string_view path) {
  std::lock_guard lock(mu_);
  if (!path.empty() && !dirs_.contains(path)) return false;
  // An empty path gives an empty prefix that everything starts with, so purging the root clears
  // all files, directories and directory details. For "a" the prefix is "a/", which spares "ab",
  // and the equality test below catches "a" itself.
  const std::string prefix = path.empty() ? "" : std::string(path) + "/";
  auto under = [&](const std::string& p) { return p.starts_with(prefix) || p == path; };
  std::erase_if(files_, [&](auto& f) { return under(f.first); });
  std::erase_if(dirs_, under);
  std::erase_if(dirInfo_, [&](auto& d) { return under(d.first); });
  return true;
}

// Creates the details entry if there is none and doesn't check that the directory exists. The
// callers test DirExists first where that matters.
void MemStore::SetDirTime(std::string_view path, time::Time t) {
  std::lock_guard lock(mu_);
  dirInfo_[std::string(path)].modTime = t;
}

time::Time MemStore::DirTime(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = dirInfo_.find(path);
  return it == dirInfo_.end() ? time::Time() : it->second.modTime;
}

// Replaces the metadata as a whole. An "mtime" value that parses also becomes the directory's
// time; a missing or unreadable one leaves the earlier time as it was.
void MemStore::SetDirMetadata(std::string_view path, fs::Metadata metadata) {
  time::Time t;
  if (auto it = metadata.find("mtime"); it != metadata.end()) {
    if (auto parsed = time::Parse(time::kRFC3339Nano, it->second)) t = *parsed;
  }
  std::lock_guard lock(mu_);
  DirInfo& info = dirInfo_[std::string(path)];
  info.metadata = std::move(metadata);
  if (!t.IsZero()) info.modTime = t;
}

fs::Metadata MemStore::DirMetadata(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = dirInfo_.find(path);
  return it == dirInfo_.end() ? fs::Metadata() : it->second.metadata;
}

// Files and directories are both gathered under one lock, so the listing is a consistent picture.
// Each part is in key order and holds full store paths, which MemFs::Entries later cuts down to
// remotes.
MemStore::Listing MemStore::List(std::string_view dir) const {
  std::lock_guard lock(mu_);
  Listing out;
  ForEachIn(files_, dir, false, [&](const auto& f) { out.files.emplace_back(f.first, f.second); });
  ForEachIn(dirs_, dir, false, [&](const std::string& d) { out.dirs.push_back(d); });
  return out;
}

// Differs from List in going below subdirectories too. The directory asked for isn't part of its
// own result, so a caller that needs it must handle it separately.
MemStore::Listing MemStore::ListAll(std::string_view dir) const {
  std::lock_guard lock(mu_);
  Listing out;
  ForEachIn(files_, dir, true, [&](const auto& f) { out.files.emplace_back(f.first, f.second); });
  ForEachIn(dirs_, dir, true, [&](const std::string& d) { out.dirs.push_back(d); });
  return out;
}

void MemStore::SetListOptions(ListOptions opt) {
  std::lock_guard lock(mu_);
  list_options_ = opt;
}

MemStore::ListOptions MemStore::GetListOptions() const {
  std::lock_guard lock(mu_);
  return list_options_;
}

void MemStore::SetTransferOptions(TransferOptions opt) {
  std::lock_guard lock(mu_);
  transfer_options_ = opt;
}

MemStore::TransferOptions MemStore::GetTransferOptions() const {
  std::lock_guard lock(mu_);
  return transfer_options_;
}

std::vector<std::string> MemStore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Writes into a file that must already be in the store; a path without a file is ignored. This is
// why MemFs::OpenWriterAt stores the file before handing out a writer.
void MemStore::WriteAt(std::string_view path, int64_t off, std::string_view data) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  std::string& stored = it->second.data;
  // Grows the file with zero bytes when a write ends past it, so chunks may arrive in any order.
  // With 4 bytes stored, writing 3 bytes at offset 6 makes it 9 long, and bytes 4 and 5 stay zero
  // until written.
  if (stored.size() < static_cast<std::size_t>(off) + data.size()) stored.resize(static_cast<std::size_t>(off) + data.size());
  stored.replace(static_cast<std::size_t>(off), data.size(), data);
}

std::vector<std::string> MemStore::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, file] : files_) out.push_back(path);
  return out;
}

// From now on objects made from this file report a size of -1, though its data is still there to
// read.
void MemStore::MarkSizeless(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) it->second.sizeless = true;
}

bool MemStore::SetTier(std::string_view path, std::string tier) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  it->second.tier = std::move(tier);
  return true;
}

std::map<std::string, time::Duration> MemStore::Links() const {
  std::lock_guard lock(mu_);
  return links_;
}
// Linking a path again replaces its expiry, so there is at most one link for each path.
void MemStore::SetLink(std::string path, time::Duration expire) {
  std::lock_guard lock(mu_);
  links_.insert_or_assign(std::move(path), expire);
}
void MemStore::RemoveLink(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = links_.find(std::string(path)); it != links_.end()) links_.erase(it);
}

int MemStore::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}
int MemStore::Shutdowns() const {
  std::lock_guard lock(mu_);
  return shutdowns_;
}
void MemStore::CountMade() {
  std::lock_guard lock(mu_);
  made_++;
}
void MemStore::CountShutdown() {
  {
    std::lock_guard lock(mu_);
    shutdowns_++;
  }
  shutdown_cv_.notify_all();
}
// Blocks until at least n shutdowns have been counted since the store was made. The count never
// goes down, so shutdowns that happened before this call count as well.
void MemStore::WaitShutdowns(int n) const {
  std::unique_lock lock(mu_);
  shutdown_cv_.wait(lock, [&] { return shutdowns_ >= n; });
}

// Arms the hold for objects opened from now on, by exact path or by a prefix ending in '*'.
// Streams already open aren't affected, because Holds is asked once, at Open.
void MemStore::HoldReads(std::string path) {
  std::lock_guard lock(hold_mu_);
  hold_path_ = std::move(path);
}

void MemStore::ReleaseReads() {
  {
    std::lock_guard lock(hold_mu_);
    hold_path_.reset();
    // Waiting readers watch this count and not the path. If HoldReads is called again straight
    // after a release, the readers of the earlier hold still see a changed number and go on.
    releases_++;
  }
  hold_cv_.notify_all();
}

// Returns once n readers are blocked in their first read at the same time. Called before
// ReleaseReads, it makes sure that those readers have noted the current release number and will be
// woken by the next one.
void MemStore::WaitHeld(int n) {
  std::unique_lock lock(hold_mu_);
  hold_cv_.wait(lock, [&] { return held_ >= n; });
}

bool MemStore::Holds(std::string_view path) {
  std::lock_guard lock(hold_mu_);
  if (!hold_path_) return false;
  const std::string& p = *hold_path_;
  if (p.ends_with('*')) return path.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return p == path;
}

// Notes the release number on entry and sleeps until it changes or the context is cancelled.
// Returns null after a release and the context's error after a cancellation.
Error MemStore::AwaitRelease(const Context& ctx) {
  std::unique_lock lock(hold_mu_);
  const uint64_t release = releases_;
  held_++;
  // One condition variable serves both sides, so this wakes a test in WaitHeld that is counting
  // readers; other held readers wake too, find their release number unchanged and sleep again.
  hold_cv_.notify_all();
  // Passing the stop token makes a cancellation end the wait without a notify. The result is then
  // false unless the release number has changed too.
  const bool released = hold_cv_.wait(lock, ctx.StopToken(), [&] { return releases_ != release; });
  held_--;
  return released ? nullptr : ctx.Err();
}

namespace {

// A stream whose first read waits for the store's release.
class HeldReader final : public io::ReadCloser {
 public:
  // The data is the part of the file cut out at Open, so a change made to the store while the
  // reader is held doesn't show in what it reads.
  HeldReader(std::shared_ptr<MemStore> store, Context ctx, std::string data)
      : store_(std::move(store)), ctx_(std::move(ctx)), data_(std::move(data)) {}
  io::IOResult Read(io::Bytes p) override {
    if (!waited_) {
      // Set before the wait, so at most one Read of this stream blocks, whatever the outcome of
      // the wait.
      waited_ = true;
      if (Error err = store_->AwaitRelease(ctx_)) return {0, err};
    }
    return data_.Read(p);
  }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<MemStore> store_;
  Context ctx_;
  io::StringReader data_;
  bool waited_ = false;
};

}  // namespace

// ---- MemObject --------------------------------------------------------------

class MemObject final : public fs::Object, public fs::SetTierer, public fs::GetTierer {
 public:
  // Derives the store path from the remote. The initialiser reads f_ and remote_, which works only
  // because both are declared before path_.
  MemObject(std::shared_ptr<MemFs> f, std::string remote, MemStore::File file)
      : f_(std::move(f)), remote_(std::move(remote)), path_(f_->Full(remote_)), file_(std::move(file)) {}
  // An object found under another name than its stored one (by another
  // case of it, on a case-insensitive remote).
  MemObject(std::shared_ptr<MemFs> f, std::string remote, std::string path, MemStore::File file)
      : f_(std::move(f)), remote_(std::move(remote)), path_(std::move(path)), file_(std::move(file)) {}

  // The stored file's path in the store.
  const std::string& Path() const { return path_; }

  fs::InfoPtr Fs() const override { return f_; }
  time::Time ModTime(const Context&) const override { return file_.modTime; }
  std::string Remote() const override { return remote_; }
  // A file marked sizeless reports -1, the value that Upload also takes to mean an unknown size.
  int64_t Size() const override { return file_.sizeless ? -1 : static_cast<int64_t>(file_.data.size()); }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*testmem.Object"; }

  // Sums the snapshot this object holds, while Open fetches the current contents from the store.
  // The fault check comes first, so a request for an unsupported type is logged too.
  Result<std::string> Hash(const Context&, fs::hash::Type type) const override {
    if (Error err = f_->store_->Fault(MemOp::Hash, path_)) return Unexpected(err);
    if (!f_->Hashes().Contains(type)) return Unexpected(fs::hash::ErrUnsupported);
    return HashOf(file_.data, type);
  }
  bool Storable() const override { return true; }

  // Honours range and seek options; a later option overrides an earlier.
  Result<std::unique_ptr<io::ReadCloser>> Open(const Context& ctx, const fs::OpenOptions& options) override {
    const std::string& full = path_;
    if (Error err = f_->store_->Fault(MemOp::Open, full)) return Unexpected(err);
    auto file = f_->store_->GetFile(full);
    if (!file) return Unexpected(fs::ErrorObjectMissing);
    const auto size = static_cast<int64_t>(file->data.size());
    // A limit of -1 means up to the end of the file.
    int64_t offset = 0, limit = -1;
    for (const auto& o : options) {
      if (const auto* r = dynamic_cast<const fs::RangeOption*>(o.get())) std::tie(offset, limit) = r->Decode(size);
      if (const auto* k = dynamic_cast<const fs::SeekOption*>(o.get())) std::tie(offset, limit) = std::pair{k->Offset, -1};
    }
    // Brings any request inside the file. For 10 bytes, offset 4 with limit 20 becomes offset 4
    // with limit 6, and offset 12 becomes 10 with limit 0, an empty stream. Without the clamp,
    // substr would throw for an offset past the end.
    offset = std::clamp<int64_t>(offset, 0, size);
    if (limit < 0 || limit > size - offset) limit = size - offset;
    if (f_->store_->Holds(full)) {
      return std::unique_ptr<io::ReadCloser>(
          std::make_unique<HeldReader>(f_->store_, ctx, file->data.substr(offset, limit)));
    }
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(file->data.substr(offset, limit)));
  }
  Error Remove(const Context&) override {
    const std::string& full = path_;
    if (Error err = f_->store_->Fault(MemOp::Remove, full)) return err;
    return f_->store_->RemoveFile(full) ? nullptr : fs::ErrorObjectMissing;
  }
  Error SetModTime(const Context&, time::Time t) override {
    const std::string& full = path_;
    if (Error err = f_->store_->Fault(MemOp::SetModTime, full)) return err;
    if (!f_->store_->SetModTime(full, t)) return fs::ErrorObjectMissing;
    // The snapshot is changed only after the store has accepted the time, so a failed call leaves
    // this object as it was.
    file_.modTime = t;
    return nullptr;
  }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) override {
    auto updated = f_->Upload(ctx, MemOp::Update, in, src);
    if (!updated) return updated.error();
    // Takes over the snapshot of the object Upload made, so size, time and hash now describe the
    // new contents. The static_cast holds because Upload returns nothing but MemObject. If the
    // upload fails, the old snapshot stays.
    file_ = static_cast<const MemObject&>(**updated).file_;
    return nullptr;
  }
  Error SetTier(std::string_view tier) override {
    // The checks run from general to specific: tiers must be switched on, the tier must be in
    // kTiers, and the file must still exist. The snapshot changes last, after the store.
    if (!f_->features_.SetTier) return errors::Text("testmem: storage tiers are off");
    if (std::ranges::find(MemStore::kTiers, tier) == std::end(MemStore::kTiers)) {
      return errors::New("testmem: unknown tier %q", tier);
    }
    if (!f_->store_->SetTier(f_->Full(remote_), std::string(tier))) return fs::ErrorObjectMissing;
    file_.tier = std::string(tier);
    return nullptr;
  }
  std::string GetTier() const override { return file_.tier; }

 private:
  std::shared_ptr<MemFs> f_;
  std::string remote_;
  std::string path_;
  MemStore::File file_;
};

// ---- MemDir -----------------------------------------------------------------

// A directory as listed or made, with the time it had then.
class MemDir final : public fs::Directory, public fs::Metadataer, public fs::SetMetadataer, public fs::SetModTimer {
 public:
  MemDir(std::shared_ptr<MemFs> f, std::string remote, time::Time modTime)
      : f_(std::move(f)), remote_(std::move(remote)), modTime_(modTime) {}

  fs::InfoPtr Fs() const override { return f_; }
  std::string ID() const override { return ""; }
  // Here and in Size, -1 says that the number isn't known.
  int64_t Items() const override { return -1; }
  // Like every directory entry without a time, one never dated gives the
  // default_time option.
  time::Time ModTime(const Context& ctx) const override {
    if (!modTime_.IsZero()) return modTime_;
    return fs::GetConfig(ctx)->DefaultTime.AsTime();
  }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return -1; }
  std::string String() const override { return remote_; }
  std::string_view TypeName() const override { return "*testmem.Dir"; }

  // Gives empty metadata, not an error, when the feature is off. Otherwise it reads the store on
  // each call, unlike the time, which is kept in this object.
  Result<fs::Metadata> Metadata(const Context&) const override {
    if (!f_->Features()->ReadDirMetadata) return fs::Metadata();
    return f_->store_->DirMetadata(f_->Full(remote_));
  }
  Error SetMetadata(const Context&, const fs::Metadata& metadata) override {
    if (!f_->Features()->WriteDirMetadata) return fs::ErrorFeatureNotImplemented;
    const std::string full = f_->Full(remote_);
    // Setting metadata shares the SetModTime operation, so it appears under that name in the log
    // and is hit by faults queued for it.
    if (Error err = f_->store_->Fault(MemOp::SetModTime, full)) return err;
    if (!f_->store_->DirExists(full)) return fs::ErrorDirectoryMissing;
    f_->store_->SetDirMetadata(full, metadata);
    // Read back because an "mtime" in the metadata may have changed the stored time.
    modTime_ = f_->store_->DirTime(full);
    return nullptr;
  }
  Error SetModTime(const Context& ctx, time::Time t) override {
    if (Error err = f_->DirSetModTime(ctx, remote_, t)) return err;
    modTime_ = t;
    return nullptr;
  }

 private:
  std::shared_ptr<MemFs> f_;
  std::string remote_;
  time::Time modTime_;
};

// ---- MemFs ------------------------------------------------------------------

std::shared_ptr<MemFs> MemFs::Make(const Context& ctx, std::string name, std::string root,
                                   std::shared_ptr<MemStore> store, std::string opt, std::string password) {
  std::shared_ptr<MemFs> f(new MemFs());
  f->name_ = std::move(name);
  f->root_ = CleanRoot(root);
  f->store_ = std::move(store);
  f->opt_ = std::move(opt);
  f->password_ = std::move(password);
  f->transfers_ = fs::GetConfig(ctx)->Transfers;
  f->features_.CanHaveEmptyDirectories = true;
  const MemStore::ListOptions lo = f->store_->GetListOptions();
  f->page_size_ = lo.pageSize;
  f->features_.BucketBased = lo.bucketBased;
  f->features_.CaseInsensitive = lo.caseInsensitive;
  const MemStore::TransferOptions to = f->store_->GetTransferOptions();
  f->transfer_options_ = to;
  // A precision of zero or less leaves the default in place.
  if (to.precision > time::Duration()) f->precision_ = to.precision;
  f->features_.PartialUploads = to.partialUploads;
  f->features_.IsLocal = to.isLocal;
  f->features_.NoMultiThreading = to.noMultiThreading;
  f->features_.ReadDirMetadata = f->features_.WriteDirMetadata = f->features_.UserDirMetadata = to.dirMetadata;
  // Has to run before the lines below, which clear single entries again. With the order reversed,
  // Fill could put back operations that the options switch off.
  f->features_.Fill(ctx, f);
  if (lo.pageSize <= 0) f->features_.ListP = nullptr;
  if (!lo.listR) f->features_.ListR = nullptr;
  if (to.noMove) f->features_.Move = nullptr;
  if (to.noDirMove) f->features_.DirMove = nullptr;
  if (to.noCopy) f->features_.Copy = nullptr;
  if (!to.dirMetadata) f->features_.MkdirMetadata = nullptr;
  if (!to.putStream) f->features_.PutStream = nullptr;
  if (!to.writerAt) f->features_.OpenWriterAt = nullptr;
  if (to.chunkWriter <= 0) f->features_.OpenChunkWriter = nullptr;
  if (!to.commands) f->features_.Command = nullptr;
  if (!to.publicLinks) f->features_.PublicLink = nullptr;
  f->features_.SetTier = to.tiers;
  f->features_.GetTier = to.tiers;
  // Counts each remote built, including the one for the parent directory when a root turns out to
  // name a file.
  f->store_->CountMade();
  return f;
}

// The option has three cases: negative means no hashes at all, positive is taken as the set
// itself, and zero selects MD5 and SHA1.
fs::hash::Set MemFs::Hashes() const {
  if (transfer_options_.hashes < 0) return fs::hash::Set();
  if (transfer_options_.hashes > 0) return fs::hash::Set(transfer_options_.hashes);
  return fs::hash::Set(fs::hash::MD5.Int64() | fs::hash::SHA1.Int64());
}

std::string MemFs::Full(std::string_view remote) const { return Join(root_, remote); }

bool MemFs::IsShutdown() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

fs::DirEntries MemFs::Entries(MemStore::Listing listing) {
  fs::DirEntries out;
  // Counts the root and its slash: for root "a/b", 4 characters are cut from "a/b/c.txt", leaving
  // "c.txt". It relies on every listed path lying below the root, which holds because the listings
  // start at Full(dir).
  const std::size_t strip = root_.empty() ? 0 : root_.size() + 1;
  auto self = shared_from_this();
  for (auto& [path, file] : listing.files) {
    out.push_back(std::make_shared<MemObject>(self, path.substr(strip), std::move(file)));
  }
  // Directories follow after all files, so the result as a whole isn't sorted by name. Their times
  // are looked up one by one after the listing was taken.
  for (const auto& d : listing.dirs) out.push_back(std::make_shared<MemDir>(self, d.substr(strip), store_->DirTime(d)));
  return out;
}

Result<fs::DirEntries> MemFs::List(const Context&, std::string_view dir) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::List, full)) return Unexpected(err);
  if (!store_->DirExists(full)) return Unexpected(fs::ErrorDirectoryMissing);
  return Entries(store_->List(full));
}

// Delivers one listing in pages. The listing is complete before the first callback, so changes
// made during the callbacks don't appear in later pages. A missing directory is reported before
// Fault is asked and therefore isn't logged.
Error MemFs::ListP(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  const std::string full = Full(dir);
  if (!store_->DirExists(full)) return fs::ErrorDirectoryMissing;
  fs::DirEntries all = Entries(store_->List(full));
  // Without a page size everything goes into one page. The added 1 keeps the step above zero for
  // an empty directory.
  const std::size_t page = page_size_ > 0 ? static_cast<std::size_t>(page_size_) : all.size() + 1;
  // The test for i == 0 gives an empty directory one callback with no entries. Five entries with a
  // page size of 2 make pages of 2, 2 and 1, and so three List calls in the log.
  for (std::size_t i = 0; i == 0 || i < all.size(); i += page) {
    // A fault on the directory fails the page it comes to.
    if (Error err = store_->Fault(MemOp::List, full)) return err;
    if (ctx.Done()) return ctx.Err();
    auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + page));
    if (Error err = callback(fs::DirEntries(all.begin() + static_cast<std::ptrdiff_t>(i), end))) return err;
  }
  return nullptr;
}

// Unlike ListP it asks Fault once for the whole walk, and an empty tree causes no callback. A
// cancelled context or an error from the callback stops it between batches, after the earlier
// batches have been delivered.
Error MemFs::ListR(const Context& ctx, std::string_view dir, const fs::ListRCallback& callback) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::List, full)) return err;
  if (!store_->DirExists(full)) return fs::ErrorDirectoryMissing;
  MemStore::Listing listing = store_->ListAll(full);
  if (features_.BucketBased) {
    // Only a directory with no object below it stands in a bucket.
    std::set<std::string, std::less<>> holding;
    for (const auto& file : listing.files) {
      // Climbs from each file to the root and stops at the first directory already noted, since
      // that one's ancestors were noted with it. For "a/b/c" it adds "a/b" and "a"; a following
      // "a/b/d" stops at once.
      for (std::string d = Parent(file.first); !d.empty() && holding.insert(d).second;) d = Parent(d);
    }
    std::erase_if(listing.dirs, [&](const std::string& d) { return holding.contains(d); });
  }
  fs::DirEntries all = Entries(std::move(listing));
  constexpr std::size_t kBatch = 100;
  for (std::size_t i = 0; i < all.size(); i += kBatch) {
    if (ctx.Done()) return ctx.Err();
    auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kBatch));
    if (Error err = callback(fs::DirEntries(all.begin() + static_cast<std::ptrdiff_t>(i), end))) return err;
  }
  return nullptr;
}

Error MemFs::Mkdir(const Context&, std::string_view dir) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::Mkdir, full)) return err;
  // A name can't be both file and directory. Making a directory that already exists succeeds and
  // changes nothing.
  if (store_->GetFile(full)) return fs::ErrorPathIsFile;
  if (!full.empty()) store_->AddDir(full);
  return nullptr;
}

Error MemFs::Rmdir(const Context&, std::string_view dir) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::Rmdir, full)) return err;
  auto removed = store_->RemoveDir(full);
  if (!removed) return removed.error();
  // Turns RemoveDir's false into the missing-directory error; the error for a directory with
  // entries has already been returned above.
  return *removed ? nullptr : fs::ErrorDirectoryMissing;
}

Result<fs::ObjectPtr> MemFs::NewObject(const Context& ctx, std::string_view remote) {
  const std::string full = Full(remote);
  // Checked before Fault, so a cancelled lookup is neither logged nor uses up a queued fault.
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (Error err = store_->Fault(MemOp::NewObject, full)) return Unexpected(err);
  auto file = store_->GetFile(full);
  if (!file && features_.CaseInsensitive) {
    if (auto stored = store_->FoldedPath(full)) {
      file = store_->GetFile(*stored);
      // The object keeps the name it was asked for but works on the stored path: asking for
      // "a.TXT" when "A.txt" is stored gives remote "a.TXT" with path "A.txt". The file is tested
      // again because the lock was released between finding the name and fetching it.
      if (file) return std::make_shared<MemObject>(shared_from_this(), std::string(remote), *stored, std::move(*file));
    }
  }
  if (!file) {
    if (store_->DirExists(full)) return Unexpected(fs::ErrorPathIsDirectory);
    return Unexpected(fs::ErrorObjectMissing);
  }
  return std::make_shared<MemObject>(shared_from_this(), std::string(remote), std::move(*file));
}

// The common path of Put, PutStream and Update, which differ in the operation they log. A fault on
// that operation returns before the input is read and before anything is stored.
Result<fs::ObjectPtr> MemFs::Upload(const Context& ctx, MemOp op, io::Reader& in, const fs::ObjectInfoPtr& src) {
  const std::string remote = src->Remote();
  const std::string full = Full(remote);
  if (Error err = store_->Fault(op, full)) return Unexpected(err);
  auto data = io::ReadAll(in);
  if (!data) return Unexpected(data.error());
  // A negative size means the length is unknown, so only a stated size is checked. On a mismatch
  // nothing has been stored yet, and an existing file stays untouched.
  if (src->Size() >= 0 && static_cast<int64_t>(data->size()) != src->Size()) {
    return Unexpected(errors::New("testmem: %q: read %d bytes, expected %d", remote, data->size(), src->Size()));
  }
  // The fault's error isn't returned; its presence makes the stored file one byte short while the
  // upload still reports success. The marker is used up even when the data is empty and nothing
  // can be cut.
  if (store_->Fault(MemOp::StoreShort, full) && !data->empty()) data->pop_back();
  // Flips the lowest bit of the first byte, so 'a' (0x61) becomes '`' (0x60): the size stays right
  // and the contents don't. The returned object is built from the same changed data, so its hash
  // shows the damage.
  if (store_->Fault(MemOp::Corrupt, full) && !data->empty()) (*data)[0] ^= 1;
  MemStore::File file{std::move(*data), src->ModTime(ctx)};
  store_->PutFile(full, file.data, file.modTime);
  // Fails after the file is in the store, which gives a test the case of an upload that reports an
  // error although its data arrived.
  if (Error err = store_->Fault(MemOp::Stored, full)) return Unexpected(err);
  return std::make_shared<MemObject>(shared_from_this(), remote, std::move(file));
}

Result<fs::ObjectPtr> MemFs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                 const fs::OpenOptions&) {
  return Upload(ctx, MemOp::Put, in, src);
}

Result<fs::ObjectPtr> MemFs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  return Upload(ctx, MemOp::PutStream, in, src);
}

namespace {

class MemWriterAt final : public fs::WriterAtCloser {
 public:
  MemWriterAt(std::shared_ptr<MemStore> store, std::string full) : store_(std::move(store)), full_(std::move(full)) {}
  Error Close() override { return nullptr; }
  // Writes go straight to the store, so they are visible before Close and Close has nothing left
  // to flush.
  io::IOResult WriteAt(io::ConstBytes p, int64_t off) override {
    store_->WriteAt(full_, off, io::AsText(p));
    return {p.size(), {}};
  }

 private:
  std::shared_ptr<MemStore> store_;
  std::string full_;
};

// Keeps the chunks until Close stores them in order.
class MemChunkWriter final : public fs::ChunkWriter {
 public:
  MemChunkWriter(std::shared_ptr<MemStore> store, std::string full, time::Time modTime)
      : store_(std::move(store)), full_(std::move(full)), modTime_(modTime) {}
  // Nothing reaches the store before Close, so there is nothing to undo there.
  Error Abort(const Context&) override { return nullptr; }
  Error Close(const Context&) override {
    std::lock_guard lock(mu_);
    std::string data;
    // The map is ordered by chunk number, so chunks written as 2, 0, 1 are joined as 0, 1, 2.
    for (const auto& [i, chunk] : chunks_) data += chunk;
    store_->PutFile(full_, std::move(data), modTime_);
    return nullptr;
  }
  Result<int64_t> WriteChunk(const Context&, int chunk, io::ReadSeeker& reader) override {
    // Read before the lock is taken, so several chunks can be read at the same time and only the
    // short step of keeping them is serialised.
    auto data = io::ReadAll(reader);
    if (!data) return Unexpected(data.error());
    std::lock_guard lock(mu_);
    const auto n = static_cast<int64_t>(data->size());
    // Sending a chunk again replaces the earlier one, so a retry doesn't double its data.
    chunks_[chunk] = std::move(*data);
    return n;
  }

 private:
  std::shared_ptr<MemStore> store_;
  std::string full_;
  time::Time modTime_;
  std::mutex mu_;
  std::map<int, std::string> chunks_;
};

}  // namespace

Result<std::unique_ptr<fs::WriterAtCloser>> MemFs::OpenWriterAt(const Context&, std::string_view remote,
                                                                int64_t size) {
  const std::string full = Full(remote);
  if (Error err = store_->Fault(MemOp::OpenWriterAt, full)) return Unexpected(err);
  // The file is created at full length and filled with zeros, since MemStore::WriteAt needs it to
  // exist. A negative size counts as 0 and the file then grows with the writes. Its time is zero
  // until someone sets it.
  store_->PutFile(full, std::string(static_cast<std::size_t>(std::max<int64_t>(size, 0)), '\0'), time::Time());
  return std::unique_ptr<fs::WriterAtCloser>(std::make_unique<MemWriterAt>(store_, full));
}

Result<fs::ChunkWriterStart> MemFs::OpenChunkWriter(const Context& ctx, std::string_view remote,
                                                    const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const std::string full = Full(remote);
  // Shares its operation with OpenWriterAt, so the log and queued faults don't tell the two apart.
  if (Error err = store_->Fault(MemOp::OpenWriterAt, full)) return Unexpected(err);
  fs::ChunkWriterInfo info{transfer_options_.chunkSize, transfer_options_.chunkWriter, false};
  return fs::ChunkWriterStart{info, std::make_shared<MemChunkWriter>(store_, full, src->ModTime(ctx))};
}

Result<std::any> MemFs::Command(const Context&, std::string_view name, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& opt) {
  // "echo" is the one command known. It hands its input back so that a test can check what was
  // passed through, or fails with the text of the "error" option when that is given.
  if (name != "echo") return Unexpected(fs::ErrorBackendCommandUnknown);
  if (auto it = opt.find("error"); it != opt.end()) return Unexpected(errors::Text(it->second));
  std::map<std::string, std::any> out;
  out["name"] = std::string(name);
  out["arg"] = args;
  out["opt"] = opt;
  return std::any(std::move(out));
}

// Works for files and directories alike. It doesn't go through Fault, so link calls are not logged
// and can't be made to fail. Removing a link that isn't there succeeds and returns an empty
// string.
Result<std::string> MemFs::PublicLink(const Context&, std::string_view remote, time::Duration expire, bool unlink) {
  const std::string full = Full(remote);
  if (!store_->GetFile(full) && !store_->DirExists(full)) return Unexpected(fs::ErrorObjectMissing);
  if (unlink) {
    store_->RemoveLink(full);
    return std::string();
  }
  store_->SetLink(full, expire);
  return "https://testmem.invalid/" + full;
}

Error MemFs::Purge(const Context&, std::string_view dir) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::Purge, full)) return err;
  return store_->PurgeDir(full) ? nullptr : fs::ErrorDirectoryMissing;
}

Error MemFs::DirMove(const Context&, const fs::FsPtr& src, std::string_view src_remote,
                     std::string_view dst_remote) {
  auto srcFs = std::dynamic_pointer_cast<MemFs>(src);
  // The move happens inside one store, so both remotes must share the same store object; having
  // different roots in it is fine.
  if (!srcFs || srcFs->store_ != store_) return fs::ErrorDirMoveIncompatible;
  const std::string from = srcFs->Full(src_remote);
  if (from.empty()) return fs::ErrorDirMoveIncompatible;  // the store's root cannot move
  const std::string to = Full(dst_remote);
  // The call is logged and matched against faults under the destination path, not the source.
  if (Error err = store_->Fault(MemOp::DirMove, to)) return err;
  // The destination must be new. The root counts as existing, so nothing can be moved onto it.
  if (to.empty() || store_->DirExists(to) || !store_->ListAll(to).files.empty()) return fs::ErrorDestinationDirExists;
  const MemStore::Listing all = store_->ListAll(from);
  // Swaps the leading path: with from "a" and to "x/y", "a/b/c" becomes "x/y/b/c", and "a" itself
  // becomes "x/y".
  auto moved = [&](const std::string& p) { return to + p.substr(from.size()); };
  auto carry = [&](const std::string& d) {
    store_->AddDir(moved(d));
    store_->SetDirMetadata(moved(d), store_->DirMetadata(d));
    // Set after the metadata, because an "mtime" in there may have given the directory another
    // time; the source's recorded time has the last word.
    store_->SetDirTime(moved(d), store_->DirTime(d));
  };
  // ListAll leaves out the directory it starts from, so that one is carried separately. Carrying
  // the directories by themselves keeps empty ones, which storing the files alone would lose.
  carry(from);
  for (const auto& d : all.dirs) carry(d);
  for (const auto& [p, file] : all.files) {
    store_->PutFile(moved(p), file.data, file.modTime);
    store_->RemoveFile(p);
  }
  // The files are gone by now; this removes the source directories together with their times and
  // metadata.
  store_->PurgeDir(from);
  return nullptr;
}

// Copy and Move in one. The source must be an object of this backend in the same store, and the
// error for anything else depends on the operation.
Result<fs::ObjectPtr> MemFs::Transfer(const Context& ctx, MemOp op, const fs::ObjectPtr& src,
                                      std::string_view remote) {
  auto from = std::dynamic_pointer_cast<MemObject>(src);
  auto srcFs = from ? std::dynamic_pointer_cast<MemFs>(from->Fs()) : nullptr;
  if (!srcFs || srcFs->store_ != store_) {
    return Unexpected(op == MemOp::Copy ? fs::ErrorCopyIncompatible : fs::ErrorMoveIncompatible);
  }
  const std::string full = Full(remote);
  if (Error err = store_->Fault(op, full)) return Unexpected(err);
  // Uses the object's stored path and the store's current contents, so an object found under
  // another case of its name works, and changes made since it was listed are included.
  auto file = store_->GetFile(from->Path());
  if (!file) return Unexpected(fs::ErrorObjectMissing);
  store_->PutFile(full, file->data, file->modTime);
  // The comparison matters when a file is moved onto itself: without it, the file just stored
  // would be removed. The source goes last, after the destination has been written.
  if (op == MemOp::Move && from->Path() != full) store_->RemoveFile(from->Path());
  (void)ctx;
  return std::make_shared<MemObject>(shared_from_this(), std::string(remote), std::move(*file));
}

Result<fs::ObjectPtr> MemFs::Copy(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  return Transfer(ctx, MemOp::Copy, src, remote);
}

Result<fs::ObjectPtr> MemFs::Move(const Context& ctx, const fs::ObjectPtr& src, std::string_view remote) {
  return Transfer(ctx, MemOp::Move, src, remote);
}

Error MemFs::DirSetModTime(const Context&, std::string_view dir, time::Time t) {
  const std::string full = Full(dir);
  if (Error err = store_->Fault(MemOp::SetModTime, full)) return err;
  if (!store_->DirExists(full)) return fs::ErrorDirectoryMissing;
  store_->SetDirTime(full, t);
  return nullptr;
}

Result<fs::DirectoryPtr> MemFs::MkdirMetadata(const Context& ctx, std::string_view dir, const fs::Metadata& metadata) {
  if (Error err = Mkdir(ctx, dir)) return Unexpected(err);
  const std::string full = Full(dir);
  store_->SetDirMetadata(full, metadata);
  // The time is read back from the store, so the returned directory shows an "mtime" given in the
  // metadata.
  return fs::DirectoryPtr(std::make_shared<MemDir>(shared_from_this(), std::string(dir), store_->DirTime(full)));
}

Error MemFs::Shutdown(const Context&) {
  {
    std::lock_guard lock(mu_);
    // Set before the shutdown is counted, so a test woken by WaitShutdowns finds IsShutdown true
    // for the remote that woke it. Each call counts, even a repeated one for the same remote.
    shutdown_ = true;
  }
  store_->CountShutdown();
  return nullptr;
}

// ---- registration -----------------------------------------------------------

void RegisterTestBackends() {
  static std::once_flag once;
  // Lets every test call the function freely: the backend is registered once per process, and
  // threads that arrive meanwhile wait until that is finished.
  std::call_once(once, [] {
    fs::hash::RegisterBuiltins();
    fs::RegInfo info;
    info.Name = "testmem";
    info.Description = "In-memory storage for tests";
    info.Options->push_back(
        {.Name = "opt", .Help = "A plain setting.", .Default = fs::config::configstruct::AnyValue::Of(std::string("default"))});
    info.Options->push_back({.Name = "password", .Help = "An obscured setting.", .IsPassword = true});
    info.NewFs = [](const Context& ctx, std::string_view name, std::string_view root,
                    fs::config::configmap::Mapper& m) -> Result<fs::FsPtr> {
      auto store = MemStore::Get(name);
      std::string cleaned = CleanRoot(root);
      // Comes before the password is read, so a queued NewFs fault is returned even when the
      // configuration is bad.
      if (Error err = store->Fault(MemOp::NewFs, cleaned)) return Unexpected(err);
      std::string password;
      // A missing or empty password skips Reveal and stays empty. One that can't be revealed fails
      // the whole call, so no remote is made or counted.
      if (auto obscured = m.Get("password"); obscured && !obscured->empty()) {
        auto revealed = fs::config::obscure::Reveal(*obscured);
        if (!revealed) return Unexpected(errors::New("testmem: couldn't decrypt password: %w", revealed.error()));
        password = std::move(*revealed);
      }
      std::string opt = m.Get("opt").value_or("");
      // A root naming a file gives the remote of its parent directory.
      if (!cleaned.empty() && store->GetFile(cleaned)) {
        // For root "a/b.txt" the remote is made for "a". It is returned inside the error, so the
        // caller learns that the root was a file and still gets a remote to look it up in.
        auto parent = MemFs::Make(ctx, std::string(name), Parent(cleaned), store, opt, password);
        return Unexpected(fs::PathIsFile(parent));
      }
      return MemFs::Make(ctx, std::string(name), cleaned, store, std::move(opt), std::move(password));
    };
    fs::Register(std::move(info));
  });
}

}  // namespace ferrow::testing
