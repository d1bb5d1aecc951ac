/*
 * Turns filter options into a decision object and publishes it to contexts. NewFilter fixes the
 * age window, the hash partition and the rules, and loads files-from lists last, because a list is
 * accepted only when nothing else is active. Include judges objects and the function from
 * IncludeDirectory judges directories, both over the same rule sets, where one glob may feed file
 * and directory rules alike. One options record sits behind a mutex, and each published filter
 * sits in a Slot. SetOpt alone changes no decision: Reload has to build from the record and swap
 * the slot's pointer.
 */
#include "fs/filter/filter.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <charconv>
#include <mutex>
#include <random>

#include "base/path/path.h"
#include "base/strfmt/utf8.h"
#include "base/strconv/strconv.h"
#include "fs/log.h"

namespace ferrow::fs::filter {
namespace {

// The result is a view into p, so it lives only as long as p's text: "/a/b/" gives "a/b", and "/"
// gives an empty view.
std::string_view TrimSlashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow is tested before syntax, since from_chars reports it with its own code and it should
  // read as a range error.
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(errors::New("strconv.ParseUint: parsing %q: %w", s, strconv::ErrRange));
  }
  // from_chars stops at the first non-digit, so "4x" parses as 4 and only the end check rejects
  // it. For an unsigned type it takes no minus sign, so "-4" is a syntax error.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Unexpected(errors::New("strconv.ParseUint: parsing %q: %w", s, strconv::ErrSyntax));
  }
  return v;
}

// ParseHashFilter reads "K/N" or "@/N" into (K, N).
Result<std::pair<uint64_t, uint64_t>> ParseHashFilter(std::string_view hashFilter) {
  const std::size_t slash = hashFilter.find('/');
  if (slash == std::string_view::npos) return Unexpected(errors::New("filter: --hash-filter: no / found"));
  const std::string_view kText = hashFilter.substr(0, slash);
  const std::string_view nText = hashFilter.substr(slash + 1);
  Result<uint64_t> n = ParseUint(nText);
  if (!n) return Unexpected(errors::New("filter: --hash-filter: can't parse N=%q: %v", nText, n.error()));
  // Zero has to be refused before N is used: both *n - 1 and *k % *n below depend on it.
  if (*n == 0) return Unexpected(errors::New("filter: --hash-filter: N must be greater than 0"));
  // The random K is drawn once per built filter, so all its decisions agree, while a later Reload
  // may land on another partition.
  if (kText == "@") {
    std::random_device seed;
    std::mt19937_64 rng((uint64_t{seed()} << 32) | seed());
    return std::pair{std::uniform_int_distribution<uint64_t>(0, *n - 1)(rng), *n};
  }
  Result<uint64_t> k = ParseUint(kText);
  if (!k) return Unexpected(errors::New("filter: --hash-filter: can't parse K=%q: %v", kText, k.error()));
  // K is reduced so that it can be compared directly with a remainder: "7/4" becomes (3, 4) and
  // "4/4" becomes (0, 4).
  return std::pair{*k % *n, *n};
}

// The text a name is partitioned by: NFC, then lower case.
std::string HashKey(std::string_view remote) {
  std::string nfc;
  utf8proc_uint8_t* composed = nullptr;
  // utf8proc_map allocates the result, which has to be freed here, and returns a negative code on
  // failure. Composing comes before lower-casing, so a capital written as letter plus combining
  // accent first becomes one code point.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(remote.data()), static_cast<utf8proc_ssize_t>(remote.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0) {
    nfc.assign(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n));
  } else {
    nfc.assign(remote);  // not valid UTF-8: partition the bytes as they are
  }
  std::free(composed);

  std::string lower;
  lower.reserve(nfc.size());
  for (std::size_t i = 0; i < nfc.size();) {
    const unsigned char c = static_cast<unsigned char>(nfc[i]);
    // Bytes below 0x80 never occur inside a multi-byte UTF-8 sequence, so they can be lowered
    // without decoding.
    if (c < 0x80) {
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, width] = utf8::DecodeRune(std::string_view(nfc).substr(i));
    utf8::AppendRune(lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    // The step is the width of the rune read, as its lower-case form may be encoded in a different
    // number of bytes.
    i += width;
  }
  return lower;
}

// Reads the first eight digest bytes as a little-endian number, so md[0] ends up lowest. For N = 4
// only its low two bits count: a digest starting 0x5d gives remainder 1.
uint64_t HashNumber(std::string_view remote) {
  const std::string key = HashKey(remote);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_md5(), nullptr);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | md[i];
  return v;
}

// Lines go through AddFile, so several lists merge into one set and repeated paths collapse.
Error ReadFilesFrom(Filter& f, const std::string& file, bool raw) {
  return forEachLine(file, raw, [&](std::string_view line) { return f.AddFile(line); });
}

}  // namespace

Error Filter::Add(bool include, std::string_view glob) {
  const bool isDirRule = glob.ends_with('/');
  std::string g(glob);
  if (isDirRule && !include) g += "**";  // "dir/" excludes everything below it too
  const bool isFileRule = !isDirRule || g.find("**") != std::string::npos;
  const bool isDirRuleToo = isDirRule || g.find("**") != std::string::npos;
  Result<Regexp> re = GlobPathToRegexp(g, Opt.IgnoreCase);
  if (!re) return re.error();
  if (isFileRule) {
    // The expression is not moved here because the directory rules below may still need it.
    fileRules_.add(include, *re);
    // An include makes every directory on its way listable; of the
    // excludes only "*" rules out directories.
    if (include || g == "*") {
      if (Error err = addDirGlobs(include, g)) return err;
    }
  }
  if (isDirRuleToo) dirRules_.add(include, std::move(*re));
  return nullptr;
}

Error Filter::addDirGlobs(bool include, std::string_view fileGlob) {
  for (const std::string& dirGlob : globToDirGlobs(fileGlob)) {
    if (dirGlob == "/") continue;
    Result<Regexp> re = GlobPathToRegexp(dirGlob, Opt.IgnoreCase);
    if (!re) return re.error();
    dirRules_.add(include, std::move(*re));
  }
  return nullptr;
}

// A "!" line runs Clear, which drops the metadata rules along with the path rules.
Error Filter::AddRule(std::string_view line) {
  return addRule(
      line, [this](bool include, std::string_view glob) { return Add(include, glob); }, [this] { Clear(); });
}

Error Filter::AddFile(std::string_view file) {
  // Both sets are created together; IncludeDirectory relies on this when it reads dirs_ after
  // testing only files_.
  if (!files_) files_.emplace();
  if (!dirs_) dirs_.emplace();
  const std::string_view f = TrimSlashes(file);
  files_->emplace(f);
  // Climbs from "a/b/c.txt" through "a/b" to "a". It can stop at the first directory already
  // stored, because that one's parents went in with it. The root is not stored.
  for (std::string dir = path::Dir(f); dir != "." && !dirs_->contains(dir); dir = path::Dir(dir)) {
    dirs_->insert(dir);
  }
  return nullptr;
}

void Filter::Clear() {
  fileRules_.clear();
  dirRules_.clear();
  metaRules_.clear();
}

// Looks at which settings are present, not at their effect: a partition of "0/1" takes every name
// yet counts as active. Opt.FilesFrom is not consulted, so NewFilter can ask this before it loads
// any list.
bool Filter::InActive() const {
  return !files_ && ModTimeFrom.IsZero() && ModTimeTo.IsZero() && Opt.MinSize.IsOff() && Opt.MaxSize.IsOff() &&
         fileRules_.len() == 0 && dirRules_.len() == 0 && metaRules_.len() == 0 && Opt.ExcludeFile.empty() &&
         hashFilterN_ == 0;
}

// N = 0 means no partition and also keeps the modulo from dividing by zero. K must be below N, as
// ParseHashFilter ensures, or no name would match.
bool Filter::includeHash(std::string_view remote) const {
  return hashFilterN_ == 0 || HashNumber(remote) % hashFilterN_ == hashFilterK_;
}

bool Filter::IncludeRemote(std::string_view remote) const {
  // An exact, case-sensitive lookup whatever IgnoreCase says. AddFile stored paths without outer
  // slashes, so remote must have none either.
  if (files_) return files_->contains(std::string(remote));
  if (!includeHash(remote)) return false;
  return fileRules_.include(remote);
}

// Cheap comparisons run first, hashing and path rules last, and the first test that fails gives
// the reason logged.
bool Filter::Include(std::string_view remote, int64_t size, const time::Time& modTime,
                     const Metadata* metadata) const {
  auto excluded = [&](std::string_view why) {
    fs::Debugf(remote, "Excluded (%s Filter)", why);
    return false;
  };
  if (files_) {
    if (files_->contains(std::string(remote))) return true;
    return excluded("FilesFrom");
  }
  // Both bounds are inclusive: a time equal to ModTimeFrom or ModTimeTo passes.
  if ((!ModTimeFrom.IsZero() && modTime.Before(ModTimeFrom)) || (!ModTimeTo.IsZero() && modTime.After(ModTimeTo))) {
    return excluded("ModTime");
  }
  // A negative size fails any minimum of 0 or more but passes a maximum.
  if ((!Opt.MinSize.IsOff() && size < Opt.MinSize.Int64()) || (!Opt.MaxSize.IsOff() && size > Opt.MaxSize.Int64())) {
    return excluded("Size");
  }
  if (metaRules_.len() > 0) {
    std::vector<std::string> texts;
    if (metadata == nullptr || metadata->empty()) {
      // The explicit length 3 is needed because the text starts with NUL; read as a C string it
      // would be empty. It gives the rules something to match when an object has no metadata.
      texts.emplace_back(std::string_view("\0=\0", 3));
    } else {
      texts.reserve(metadata->size());
      for (const auto& [key, value] : *metadata) texts.push_back(key + "=" + value);
    }
    if (!metaRules_.includeMany(texts)) return excluded("Metadata");
  }
  // files_ is unset at this point, so this applies the hash partition and the file rules; both are
  // logged as "Path".
  if (!IncludeRemote(remote)) return excluded("Path");
  return true;
}

// The returned function copies ctx and owns exists but holds the filter by bare pointer, so the
// filter must outlive it.
Filter::DirFilterFn Filter::IncludeDirectory(const Context& ctx, FileExistsFn exists) const {
  return [this, ctx, exists = std::move(exists)](std::string_view dir) -> Result<bool> {
    const std::string_view d = TrimSlashes(dir);
    // Marker files are checked before the files-from set and the directory rules, and a failed
    // check is returned as an error instead of counting as an exclusion.
    Result<bool> marked = DirContainsExcludeFile(ctx, exists, d);
    if (!marked) return Unexpected(marked.error());
    if (*marked) return false;
    if (files_) return dirs_->contains(std::string(d));
    std::string withSlash(d);
    // Directory patterns such as "^a/b/$" end in a slash, so the trimmed path gets exactly one
    // back; the root is tested as "/".
    withSlash += '/';
    return dirRules_.include(withSlash);
  };
}

// Asks for the names in option order and stops at the first hit or error, so a directory without
// markers costs one exists call per name.
Result<bool> Filter::DirContainsExcludeFile(const Context& ctx, const FileExistsFn& exists,
                                            std::string_view dir) const {
  for (const std::string& name : Opt.ExcludeFile) {
    Result<bool> found = exists(ctx, path::Join({dir, name}));
    if (!found) return Unexpected(found.error());
    if (*found) return true;
  }
  return false;
}

bool Filter::IsExcludeFile(std::string_view objectRemote) const {
  if (Opt.ExcludeFile.empty()) return false;
  const std::string base = path::Base(objectRemote);
  for (const std::string& name : Opt.ExcludeFile) {
    if (name == base) return true;
  }
  return false;
}

bool Filter::UsesDirectoryFilters() const {
  if (dirRules_.len() == 0) return false;
  const rule& first = dirRules_.Rules().front();
  // A leading include that matches everything settles each directory before later rules are
  // reached. The comparison is on pattern text, so the ignore-case form "(?i)^.*$" still answers
  // true.
  return !(first.Include && first.Regexp->pattern() == "^.*$");
}

std::string Filter::DumpFilters() const {
  std::vector<std::string> lines;
  if (!ModTimeFrom.IsZero()) {
    lines.push_back(strfmt::Sprintf("Last-modified date must be equal or greater than: %s", ModTimeFrom.String()));
  }
  if (!ModTimeTo.IsZero()) {
    lines.push_back(strfmt::Sprintf("Last-modified date must be equal or less than: %s", ModTimeTo.String()));
  }
  if (!Opt.MinSize.IsOff()) lines.push_back(strfmt::Sprintf("Minimum size is: %s", Opt.MinSize.ByteUnit()));
  if (!Opt.MaxSize.IsOff()) lines.push_back(strfmt::Sprintf("Maximum size is: %s", Opt.MaxSize.ByteUnit()));
  auto section = [&](std::string_view title, const rules& rs) {
    lines.emplace_back(title);
    for (const rule& r : rs.Rules()) lines.push_back(r.String());
  };
  // The file and directory headings appear even without rules, the metadata heading only with
  // some. The hash partition, files-from set and marker names are not listed.
  section("--- File filter rules ---", fileRules_);
  section("--- Directory filter rules ---", dirRules_);
  if (metaRules_.len() > 0) section("--- Metadata filter rules ---", metaRules_);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::shared_ptr<Filter>> NewFilter() { return NewFilter(GetOpt()); }

Result<std::shared_ptr<Filter>> NewFilter(const Options& opt, time::Clock& clock) {
  auto f = std::make_shared<Filter>();
  // Opt has to be in place before any rule is added, since Add reads Opt.IgnoreCase.
  f->Opt = opt;
  // The clock is read once so that both ends of the window count from the same instant.
  const time::Time now = clock.Now();

  if (f->Opt.MinAge.IsSet()) {
    // A minimum age sets the latest allowed time: one hour gives now minus 1h. The maximum age
    // sets the earliest.
    f->ModTimeTo = now.Add(-f->Opt.MinAge.AsDuration());
    fs::Debugf(nullptr, "--min-age %v to %v", f->Opt.MinAge, f->ModTimeTo);
  }
  if (f->Opt.MaxAge.IsSet()) {
    f->ModTimeFrom = now.Add(-f->Opt.MaxAge.AsDuration());
    if (!f->ModTimeTo.IsZero() && f->ModTimeTo.Before(f->ModTimeFrom)) {
      return Unexpected(errors::New("filter: --min-age %q can't be larger than --max-age %q",
                                    f->Opt.MinAge.String(), f->Opt.MaxAge.String()));
    }
    fs::Debugf(nullptr, "--max-age %v to %v", f->Opt.MaxAge, f->ModTimeFrom);
  }

  if (!f->Opt.HashFilter.empty()) {
    auto kn = ParseHashFilter(f->Opt.HashFilter);
    if (!kn) return Unexpected(kn.error());
    f->hashFilterK_ = kn->first;
    f->hashFilterN_ = kn->second;
    fs::Debugf(nullptr, "Using --hash-filter %d/%d", f->hashFilterK_, f->hashFilterN_);
  }

  Filter& fr = *f;
  // Path rules come before metadata rules: a "!" here runs Clear, which would wipe metadata rules
  // already added.
  Error err = parseRules(
      fr.Opt.RulesOpt, [&fr](bool include, std::string_view glob) { return fr.Add(include, glob); },
      [&fr] { fr.Clear(); });
  if (err) return Unexpected(err);
  // Metadata globs go straight into their own set, without derived directory rules or
  // Opt.IgnoreCase, and their "!" clears that set alone.
  err = parseRules(
      fr.Opt.MetaRules, [&fr](bool include, std::string_view glob) { return fr.metaRules_.Add(include, glob); },
      [&fr] { fr.metaRules_.clear(); });
  if (err) return Unexpected(err);

  // Taken once before any list is read. The first list fills files_, after which InActive is false
  // and a second list would be refused.
  const bool inActive = fr.InActive();
  for (const std::string& file : fr.Opt.FilesFrom) {
    if (!inActive) {
      return Unexpected(errors::New(
          "the usage of --files-from overrides all other filters, it should be used alone or with --files-from-raw"));
    }
    if (Error e = ReadFilesFrom(fr, file, false)) return Unexpected(e);
  }
  for (const std::string& file : fr.Opt.FilesFromRaw) {
    if (!inActive) {
      return Unexpected(errors::New(
          "the usage of --files-from-raw overrides all other filters, it should be used alone or with --files-from"));
    }
    if (Error e = ReadFilesFrom(fr, file, true)) return Unexpected(e);
  }
  return f;
}

// --- Contexts ---------------------------------------------------------------

namespace {

// Where a context's filter is published. Readers take the current snapshot;
// Reload publishes a new one. Contexts that share a filter share its slot.
class Slot {
 public:
  explicit Slot(std::shared_ptr<const Filter> f) : filter_(std::move(f)) {}
  std::shared_ptr<const Filter> Load() const {
    std::lock_guard lock(mu_);
    // The copied pointer keeps this filter alive for the reader even if Store replaces it right
    // afterwards.
    return filter_;
  }
  void Store(std::shared_ptr<const Filter> f) {
    // Declared outside the locked block, so if this was the last reference the old filter is
    // destroyed after the mutex is released.
    std::shared_ptr<const Filter> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(filter_, std::move(f));
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Filter> filter_;
};

using SlotPtr = std::shared_ptr<Slot>;

const ContextKey<SlotPtr> configContextKeyType;
const ContextKey<bool> useFlagContextKeyType;

std::mutex opt_mu;
// Callers must hold opt_mu while they use the returned reference.
Options& BlockOpt() {
  static Options opt;
  return opt;
}

// The default filter, built from the default option values, which cannot fail.
Slot& DefaultSlot() {
  // Built on first use from fresh Options, not from the block's record, so an earlier SetOpt shows
  // here only after a Reload.
  static Slot slot([] {
    return std::shared_ptr<const Filter>(*NewFilter(Options{}));
  }());
  return slot;
}

Slot& SlotOf(const Context& ctx) {
  const SlotPtr* slot = ctx.Value(configContextKeyType);
  return slot != nullptr ? **slot : DefaultSlot();
}

}  // namespace

Options GetOpt() {
  std::lock_guard lock(opt_mu);
  return BlockOpt();
}

void SetOpt(Options opt) {
  std::lock_guard lock(opt_mu);
  BlockOpt() = std::move(opt);
}

// The filter is built with no lock held, so reading list files does not block readers; only the
// final pointer swap takes the slot's mutex.
Error Reload(const Context& ctx) {
  Result<std::shared_ptr<Filter>> f = NewFilter();
  if (!f) return f.error();
  SlotOf(ctx).Store(std::move(*f));
  return nullptr;
}

std::shared_ptr<const Filter> GetConfig(const Context& ctx) { return SlotOf(ctx).Load(); }

std::shared_ptr<const Filter> GetConfig() { return DefaultSlot().Load(); }

void SetDefault(std::shared_ptr<const Filter> fi) { DefaultSlot().Store(std::move(fi)); }

// The context's slot and the returned pointer share one object, so changes to the copy show
// through the new context at once. Finish them before other threads use it. The new slot keeps a
// Reload of either context from reaching the other.
std::pair<Context, std::shared_ptr<Filter>> AddConfig(const Context& ctx) {
  auto copy = std::make_shared<Filter>(*GetConfig(ctx));
  Context next = context::WithValue(ctx, configContextKeyType, std::make_shared<Slot>(copy));
  return {std::move(next), std::move(copy)};
}

Context CopyConfig(const Context& dst, const Context& src) {
  const SlotPtr* slot = src.Value(configContextKeyType);
  // dst then keeps whatever filter it carries; it is not switched to the default that src falls
  // back to.
  if (slot == nullptr) return dst;
  return context::WithValue(dst, configContextKeyType, *slot);
}

Context ReplaceConfig(const Context& ctx, std::shared_ptr<const Filter> fi) {
  return context::WithValue(ctx, configContextKeyType, std::make_shared<Slot>(std::move(fi)));
}

Context SetUseFilter(const Context& ctx, bool useFilter) {
  // A missing flag reads as false, so turning it off on a context without one adds no layer.
  if (GetUseFilter(ctx) == useFilter) return ctx;
  return context::WithValue(ctx, useFlagContextKeyType, useFilter);
}

bool GetUseFilter(const Context& ctx) {
  const bool* flag = ctx.Value(useFlagContextKeyType);
  return flag != nullptr && *flag;
}

}  // namespace ferrow::fs::filter
