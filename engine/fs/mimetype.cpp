/*
 * Maps file name extensions to MIME types and back. One table for the whole process is built from
 * the constant rows on the first lookup or direct registration, followed by the row functions
 * queued until then; later registrations change it in place. Lookups take the table's lock shared
 * and registrations take it exclusively, while a separate lock guards the queue and the flag that
 * says whether it has been used up. Extensions are lowered before they are stored or looked up, so
 * letter case does not matter.
 */
#include "fs/mimetype.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mime/mediatype.h"

#include "fs/features.h"

namespace ferrow::fs {
namespace {

struct MimeRow {
  std::string_view type;
  std::string_view extensions;  // comma-separated, each with its point
};

// The extensions every platform knows, in lower case.
constexpr MimeRow kBaseTable[] = {
    {"text/plain; charset=utf-8", ".txt,.text,.log,.conf,.ini"},
    {"text/html; charset=utf-8", ".html,.htm,.shtml"},
    {"text/css; charset=utf-8", ".css"},
    {"text/csv; charset=utf-8", ".csv"},
    {"text/markdown; charset=utf-8", ".md,.markdown"},
    {"text/calendar; charset=utf-8", ".ics"},
    {"text/vcard; charset=utf-8", ".vcf"},
    {"text/xml; charset=utf-8", ".xml"},
    {"text/javascript; charset=utf-8", ".js,.mjs"},
    {"application/json", ".json"},
    {"application/ld+json", ".jsonld"},
    {"application/pdf", ".pdf"},
    {"application/rtf", ".rtf"},
    {"application/postscript", ".ps,.eps,.ai"},
    {"application/wasm", ".wasm"},
    {"application/xhtml+xml", ".xhtml"},
    {"application/atom+xml", ".atom"},
    {"application/rss+xml", ".rss"},
    {"application/zip", ".zip"},
    {"application/gzip", ".gz,.tgz"},
    {"application/x-bzip2", ".bz2"},
    {"application/x-xz", ".xz"},
    {"application/zstd", ".zst"},
    {"application/x-tar", ".tar"},
    {"application/x-7z-compressed", ".7z"},
    {"application/vnd.rar", ".rar"},
    {"application/java-archive", ".jar"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/x-iso9660-image", ".iso"},
    {"application/epub+zip", ".epub"},
    {"application/msword", ".doc,.dot"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.ms-powerpoint", ".ppt,.pps"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/x-msdownload", ".exe,.dll"},
    {"application/x-sh", ".sh"},
    {"application/sql", ".sql"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
    {"font/ttf", ".ttf"},
    {"font/otf", ".otf"},
    {"image/jpeg", ".jpg,.jpeg,.jpe,.jfif"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/svg+xml", ".svg"},
    {"image/x-icon", ".ico"},
    {"image/jxl", ".jxl"},
    {"image/x-adobe-dng", ".dng"},
    {"audio/aac", ".aac"},
    {"audio/midi", ".mid,.midi"},
    {"audio/x-aiff", ".aif,.aiff"},
    {"audio/x-ms-wma", ".wma"},
    {"video/3gpp", ".3gp"},
    {"video/x-m4v", ".m4v"},
    {"video/x-ms-wmv", ".wmv"},
    {"video/x-flv", ".flv"},
};

// Added on top of the table for each extension it does not know yet.
constexpr MimeRow kAdditions[] = {
    {"audio/flac", ".flac"},
    {"audio/mpeg", ".mpga,.mpega,.mp2,.mp3,.m4a"},
    {"audio/ogg", ".oga,.ogg,.opus,.spx"},
    {"audio/x-wav", ".wav"},
    {"image/tiff", ".tiff,.tif"},
    {"video/dv", ".dif,.dv"},
    {"video/fli", ".fli"},
    {"video/mpeg", ".mpeg,.mpg,.mpe"},
    {"video/MP2T", ".ts"},
    {"video/mp4", ".mp4"},
    {"video/quicktime", ".qt,.mov"},
    {"video/ogg", ".ogv"},
    {"video/webm", ".webm"},
    {"video/x-msvideo", ".avi"},
    {"video/x-matroska", ".mpv,.mkv"},
    {"application/x-subrip", ".srt"},
};

// Changes only the bytes A to Z, whatever the locale; bytes of UTF-8 characters outside ASCII stay
// as they are.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The type without its parameters, in lower case: the key of the
// extensions of a type.
std::string BareType(std::string_view type) {
  // "text/plain; charset=utf-8" becomes "text/plain", so types that differ only in parameters
  // share one list. Text that does not parse is lowered whole and used as the key.
  if (auto mt = mime::ParseMediaType(type)) return mt->type;
  return LowerASCII(type);
}

// The table: built once on first use, then changed only by registrations.
struct MimeTable {
  // Guards both maps. Put does not take it: the caller must hold it exclusively, or be the only
  // one who can reach the table, as during the build.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> types;                    // extension -> type
  std::unordered_map<std::string, std::vector<std::string>> extensions;  // bare type -> extensions

  // The two maps age differently: an extension has one current type, but stays listed under the
  // types it had before. After .x is put as image/a and then image/b, types gives image/b while
  // both lists hold .x. With keep_existing, a known extension leaves both maps untouched.
  void Put(std::string_view ext, std::string_view type, bool keep_existing) {
    std::string key(ext);
    if (keep_existing && types.contains(key)) return;
    types.insert_or_assign(key, std::string(type));
    auto& list = extensions[BareType(type)];
    // Putting the same pair again must not list the extension twice.
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  }
};

// For ".gz,.tgz" the first comma is at 3, so ".gz" is stored and ".tgz" remains. Then no comma is
// found, substr takes the whole rest, and the empty view ends the loop.
void AddRow(MimeTable& table, const MimeRow& row, bool keep_existing) {
  std::string_view rest = row.extensions;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    table.Put(rest.substr(0, comma), row.type, keep_existing);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
}

// The type an extension is stored with: "text/" types get a charset.
Result<std::string> StoredType(std::string_view type) {
  // "text/x" is stored as "text/x; charset=utf-8", while "text/x; charset=latin1" keeps its own
  // charset. A type that needs no charset is returned as it was written, not reformatted.
  auto mt = mime::ParseMediaType(type);
  if (!mt) return Unexpected(mt.error());
  if (mt->type.starts_with("text/") && !mt->params.contains("charset")) {
    mt->params["charset"] = "utf-8";
    return mime::FormatMediaType(mt->type, mt->params);
  }
  return std::string(type);
}

// The tables registered for the first use, and whether that has come.
struct Deferred {
  std::mutex mu;
  std::vector<std::function<void(const ExtensionAdder&)>> tables;
  // Guarded by mu like the list. Once true, nothing is queued any more, since the build that reads
  // the queue runs only once.
  bool built = false;
};

Deferred& DeferredTables() {
  // Created on the first call, so registrations made while other static objects are being
  // initialized find it ready. It is not destroyed, so it can also be used during program exit.
  static Deferred* d = new Deferred;  // lives as long as the program
  return *d;
}

// The language runs the initializer once and makes other threads wait for it. A queued row
// function must therefore use only the adder it is given: a lookup or AddExtensionType from inside
// it would enter this unfinished initialization again.
MimeTable& Table() {
  static MimeTable* table = [] {
    auto* t = new MimeTable;  // lives as long as the program
    for (const MimeRow& row : kBaseTable) AddRow(*t, row, false);
    // True keeps what the base table says about an extension; the queued tables below pass false
    // and so replace built-in rows.
    for (const MimeRow& row : kAdditions) AddRow(*t, row, true);
    Deferred& d = DeferredTables();
    // Held until built is set, so a registration on another thread either is in the list before
    // the loop or sees built and adds its rows directly. None is lost in between.
    std::lock_guard lock(d.mu);
    for (const auto& rows : d.tables) {
      // Writes to t without its lock, as no other thread can reach the table before the
      // initializer returns.
      rows([t](std::string_view ext, std::string_view type) {
        if (!ext.starts_with(".")) return;
        if (auto stored = StoredType(type)) t->Put(LowerASCII(ext), *stored, false);
      });
    }
    // Frees the functions and whatever they captured; they are not called again.
    d.tables.clear();
    d.built = true;
    return t;
  }();
  return *table;
}

}  // namespace

// "a.tar.gz" is looked up as ".gz", and a leading dot counts too: ".zip" alone is an extension.
// Cutting at the last slash first keeps "folder.d/README" from being read as having an extension.
std::string MimeTypeFromName(std::string_view remote) {
  const auto slash = remote.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  const auto dot = leaf.rfind('.');
  if (dot != std::string_view::npos) {
    // An unknown extension gives "", which has no slash and so falls through to the default.
    if (std::string t = TypeByExtension(leaf.substr(dot)); t.find('/') != std::string::npos) return t;
  }
  return "application/octet-stream";
}

std::string TypeByExtension(std::string_view ext) {
  MimeTable& table = Table();
  std::shared_lock lock(table.mu);
  auto it = table.types.find(LowerASCII(ext));
  // The string is copied while the lock is still held; a reference could change under the caller
  // at the next registration.
  return it == table.types.end() ? std::string() : it->second;
}

std::vector<std::string> ExtensionsByType(std::string_view type) {
  MimeTable& table = Table();
  const std::string bare = BareType(type);
  std::shared_lock lock(table.mu);
  auto it = table.extensions.find(bare);
  if (it == table.extensions.end()) return {};
  // Sorts a copy, because a shared lock does not allow changing the stored list, which stays in
  // the order of registration.
  std::vector<std::string> out = it->second;
  std::sort(out.begin(), out.end());
  return out;
}

Error AddExtensionType(std::string_view ext, std::string_view type) {
  // Both checks come before the table is touched, so a refused call changes nothing and does not
  // trigger the build.
  if (!ext.starts_with(".")) return errors::New("mime: extension %q missing leading dot", ext);
  auto stored = StoredType(type);
  if (!stored) return stored.error();
  MimeTable& table = Table();
  std::unique_lock lock(table.mu);
  table.Put(LowerASCII(ext), *stored, false);
  return nullptr;
}

// Before the build, rows is only stored, so whatever it captures must stay valid until the first
// use. After it, rows runs within this call.
void AddExtensionTypesAtFirstUse(std::function<void(const ExtensionAdder&)> rows) {
  {
    Deferred& d = DeferredTables();
    std::lock_guard lock(d.mu);
    if (!d.built) {
      d.tables.push_back(std::move(rows));
      return;
    }
  }
  // Runs after the inner block has released the queue's lock, so rows may itself call this
  // function. The error is dropped on purpose: a refused row does not stop those after it.
  rows([](std::string_view ext, std::string_view type) { (void)AddExtensionType(ext, type); });
}

// The result is not empty, since the lookup by name ends in a default. A directory gets no special
// treatment here; MimeTypeDirEntry tells the kinds of entry apart.
std::string MimeType(const Context& ctx, const DirEntry& entry) {
  if (const auto* typer = dynamic_cast<const MimeTyper*>(&entry)) {
    if (std::string t = typer->MimeType(ctx); !t.empty()) return t;
  }
  return MimeTypeFromName(entry.Remote());
}

std::string MimeTypeDirEntry(const Context& ctx, const DirEntry& entry) {
  if (dynamic_cast<const Object*>(&entry) != nullptr) return MimeType(ctx, entry);
  if (dynamic_cast<const Directory*>(&entry) != nullptr) return "inode/directory";
  return "";
}

}  // namespace ferrow::fs
