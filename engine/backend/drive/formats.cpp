// The document types and extensions, the export and import decisions and
// the link files shown in place of documents.
#include <mutex>

#include "backend/drive/drive.h"
#include "base/mime/mediatype.h"
#include "base/strfmt/format.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/log.h"
#include "fs/mimetype.h"

namespace ferrow::backend::drive {

namespace {

struct TypeRow {
  std::string_view mimeType;
  std::string_view extension;
};

// Registered first: the types keep their extension, but the main table
// decides what the extension maps to.
constexpr TypeRow kDuplicateTypes[] = {
    {"application/x-vnd.oasis.opendocument.presentation", ".odp"},
    {"application/x-vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/x-vnd.oasis.opendocument.text", ".odt"},
    {"image/jpg", ".jpg"},
    {"image/x-bmp", ".bmp"},
    {"image/x-png", ".png"},
    {"text/rtf", ".rtf"},
};

// These rows follow the duplicates when registerMimeTypes adds the tables. For example .rtf comes
// first as text/rtf and then here as application/rtf, so the extension ends up with
// application/rtf while text/rtf still leads to .rtf.
constexpr TypeRow kMainTypes[] = {
    {"application/epub+zip", ".epub"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/pdf", ".pdf"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/x-msmetafile", ".wmf"},
    {"application/zip", ".zip"},
    {"image/bmp", ".bmp"},
    {"image/jpeg", ".jpg"},
    {"image/pjpeg", ".pjpeg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/plain", ".txt"},
    {"text/tab-separated-values", ".tsv"},
    {"text/markdown", ".md"},
};

// Each type here needs the application/x-link- prefix, which is what isLinkMimeType tests, and a
// branch of its own in linkTemplate, which returns null for a type it does not list.
constexpr TypeRow kLinkTypes[] = {
    {"application/x-link-desktop", ".desktop"},
    {"application/x-link-html", ".link.html"},
    {"application/x-link-url", ".url"},
    {"application/x-link-webloc", ".webloc"},
};

// A Drive export type accepted for an extension of another type.
constexpr std::pair<std::string_view, std::string_view> kExportEquivalents[] = {
    {"application/vnd.google-apps.script+json", "application/json"},
};

// Matched by the exact document type. A type without a row gets the general text-html icon from
// linkIcon.
constexpr std::pair<std::string_view, std::string_view> kLinkIcons[] = {
    {"application/vnd.google-apps.document", "x-office-document"},
    {"application/vnd.google-apps.drawing", "x-office-drawing"},
    {"application/vnd.google-apps.presentation", "x-office-presentation"},
    {"application/vnd.google-apps.spreadsheet", "x-office-spreadsheet"},
};

// The format maps, fetched once per process by the first remote that asks.
struct Formats {
  std::mutex mu;  // held across the fetch, so that concurrent callers wait
  // Set before the request is made, so a failed fetch counts as done too: the maps then stay empty
  // and later callers return without asking Drive again.
  bool fetched = false;
  // From a document's type to the types Drive can export it as. Keys and values have been through
  // fixMimeType, so that they compare equal, as whole strings, to the types the extension table
  // gives.
  std::map<std::string, std::vector<std::string>> exportFormats;
  // From the type of a file to the document types Drive can turn it into. Where there are several,
  // findImportFormat takes the first.
  std::map<std::string, std::vector<std::string>> importFormats;
};

// A local static is built on the first call, and the language makes that safe for concurrent
// callers. The mutex therefore exists before anyone can lock it, whatever the order of static
// initialisation.
Formats& TheFormats() {
  static Formats f;
  return f;
}

// Gives an empty view for a type without a row. That cannot match by accident in
// findExportFormatByMimeType, because parseExtensions lets no extension through without a type.
std::string_view ExportEquivalent(std::string_view exportType) {
  for (const auto& [from, to] : kExportEquivalents) {
    if (from == exportType) return to;
  }
  return {};
}

// ---- Link files ----


// A line break inside a value would start a line of its own in a file
// made of lines.
std::string OneLine(std::string_view s) {
  // Each CR and each LF becomes one space, so the length stays the same: "a\r\nb" turns into "a",
  // two spaces and "b".
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

class DesktopTemplate final : public LinkTemplate {
 public:
  // The entry is made of key=value lines, so all three values go through OneLine. A title of
  // "A\nB" gives the single line "Name=A B" and cannot add a key.
  std::string Render(std::string_view url, std::string_view title, std::string_view icon) const override {
    return "[Desktop Entry]\nEncoding=UTF-8\nName=" + OneLine(title) + "\nURL=" + OneLine(url) + "\nIcon=" +
           OneLine(icon) + "\nType=Link\n";
  }
};

class HTMLTemplate final : public LinkTemplate {
 public:
  // The address appears in two attributes and the title in two texts, so both are escaped once up
  // front and the escaped forms used throughout. The icon has no place in this format.
  std::string Render(std::string_view url, std::string_view title, std::string_view) const override {
    const std::string u = strfmt::HTMLEscape(url), t = strfmt::HTMLEscape(title);
    return "<html>\n<head>\n  <meta http-equiv=\"refresh\" content=\"0; url=" + u + "\" />\n  <title>" + t +
           "</title>\n</head>\n<body>\n  Loading <a href=\"" + u + "\">" + t + "</a>\n</body>\n</html>\n";
  }
};

class URLTemplate final : public LinkTemplate {
 public:
  // This format holds the address alone and ends its lines with CRLF.
  std::string Render(std::string_view url, std::string_view, std::string_view) const override {
    return "[InternetShortcut]\r\nURL=" + OneLine(url) + "\r\n";
  }
};

class WeblocTemplate final : public LinkTemplate {
 public:
  // A property list is XML, so an address with a query such as "?a=1&b=2" must have its ampersand
  // escaped or the file would not parse. The title and the icon are not used.
  std::string Render(std::string_view url, std::string_view, std::string_view) const override {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "  <dict>\n"
           "    <key>URL</key>\n"
           "    <string>" +
           strfmt::HTMLEscape(url) +
           "</string>\n"
           "  </dict>\n"
           "</plist>\n";
  }
};

}  // namespace

// May be called any number of times and from several threads: the flag lets one call hand over the
// tables, and the others wait for it and then do nothing.
void registerMimeTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Added when the extension table is first used, not at every start.
    fs::AddExtensionTypesAtFirstUse([](const fs::ExtensionAdder& add) {
      // The order matters: kDuplicateTypes has to come before kMainTypes, or a shared extension
      // would map to the duplicate type.
      const std::span<const TypeRow> tables[] = {kDuplicateTypes, kMainTypes, kLinkTypes};
      for (const auto& table : tables) {
        for (const TypeRow& row : table) add(row.extension, row.mimeType);
      }
    });
  });
}

bool isLinkMimeType(std::string_view mimeType) { return mimeType.starts_with("application/x-link-"); }

std::string_view linkIcon(std::string_view documentMimeType) {
  for (const auto& [type, icon] : kLinkIcons) {
    if (type == documentMimeType) return icon;
  }
  return "text-html";
}

// The templates hold no state, so one static object of each serves all callers. The pointer stays
// owned by this function and must not be deleted; null means that the type is no link type.
const LinkTemplate* linkTemplate(std::string_view mimeType) {
  static const DesktopTemplate desktop;
  static const HTMLTemplate html;
  static const URLTemplate url;
  static const WeblocTemplate webloc;
  if (mimeType == "application/x-link-desktop") return &desktop;
  if (mimeType == "application/x-link-html") return &html;
  if (mimeType == "application/x-link-url") return &url;
  if (mimeType == "application/x-link-webloc") return &webloc;
  return nullptr;
}

// Brings a type into the form used for comparisons. A text/ type without a charset, such as
// "text/csv", gains charset=utf-8. Everything else, including a type that does not parse, comes
// back exactly as given and is not reformatted. An empty type gives an empty result, not an error.
Result<std::string> fixMimeType(std::string_view mimeType) {
  if (mimeType.empty()) return std::string();
  auto mt = mime::ParseMediaType(mimeType);
  if (!mt) return std::string(mimeType);
  if (mt->type.starts_with("text/") && !mt->params.contains("charset")) {
    mt->params["charset"] = "utf-8";
    std::string out = mime::FormatMediaType(mt->type, mt->params);
    if (out.empty()) return Unexpected(errors::New("unable to fix MIME type %q", mimeType));
    return out;
  }
  return std::string(mimeType);
}

// Fixes keys and values alike; one that cannot be fixed is kept as it was, so no format is lost.
// If two keys become the same, as "text/plain" with and without its charset would, the later one
// in map order replaces the earlier.
std::map<std::string, std::vector<std::string>> fixMimeTypeMap(
    const std::map<std::string, std::vector<std::string>>& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, values] : in) {
    std::vector<std::string> fixed;
    for (const std::string& v : values) {
      auto f = fixMimeType(v);
      fixed.push_back(f ? *f : v);
    }
    auto k = fixMimeType(key);
    out[k ? *k : key] = std::move(fixed);
  }
  return out;
}

// Reads the lists in the order given, and that order becomes the order of preference. "docx,
// .XLSX,,docx" gives .docx and .xlsx: blanks are trimmed, case lowered, a missing dot added, empty
// pieces skipped. An extension without a known type stops the parsing with err set, so callers
// check err before using the rest.
ParsedExtensions parseExtensions(std::initializer_list<std::string_view> lists) {
  ParsedExtensions out;
  for (std::string_view list : lists) {
    for (std::string_view piece : strfmt::Split(list, ",")) {
      std::string ext = utf8::ToLower(strfmt::TrimSpace(piece));
      if (ext.empty()) continue;
      if (!ext.starts_with(".")) ext = "." + ext;
      std::string mt = fs::TypeByExtension(ext);
      if (mt.empty()) {
        out.err = errors::New("couldn't find MIME type for extension %q", ext);
        return out;
      }
      // Only the extension is checked for duplicates. The two vectors grow together and keep
      // matching positions, so a type occurs twice in mimeTypes if two extensions share it.
      if (std::find(out.extensions.begin(), out.extensions.end(), ext) == out.extensions.end()) {
        out.extensions.push_back(ext);
        out.mimeTypes.push_back(mt);
      }
    }
  }
  return out;
}

// Every lookup calls this first. The lock is held over the network call, so that a second remote
// starting at the same time waits for the maps instead of reading them half filled.
void Fs::fetchFormats(const Context& ctx) {
  Formats& f = TheFormats();
  std::lock_guard lock(f.mu);
  if (f.fetched) return;
  f.fetched = true;
  api::About about;
  Error err = pacer->Call(ctx, [&] {
    auto got = svc()->AboutGet(ctx, {{"fields", {"exportFormats,importFormats"}}});
    Error e;
    if (got) {
      about = std::move(*got);
    } else {
      e = got.error();
    }
    auto [retry, out] = shouldRetry(ctx, e);
    return lib::pacer::Attempt{retry, out};
  });
  // A failure is logged and not returned. With empty maps no type counts as a document and no
  // import format is found, but the remote keeps working for ordinary files.
  if (err) {
    fs::Errorf(String(), "Failed to get Drive exportFormats and importFormats: %v", err);
    f.exportFormats.clear();
    f.importFormats.clear();
    return;
  }
  f.exportFormats = fixMimeTypeMap(about.ExportFormats);
  f.importFormats = fixMimeTypeMap(about.ImportFormats);
}

std::map<std::string, std::vector<std::string>> exportFormats() {
  std::lock_guard lock(TheFormats().mu);
  return TheFormats().exportFormats;
}

std::map<std::string, std::vector<std::string>> importFormats() {
  std::lock_guard lock(TheFormats().mu);
  return TheFormats().importFormats;
}

// The lookups read the maps without the lock once fetched, so nothing may be looking up formats
// while this runs.
void resetFormatsForTest() {
  std::lock_guard lock(TheFormats().mu);
  TheFormats().fetched = false;
  TheFormats().exportFormats.clear();
  TheFormats().importFormats.clear();
}

Fs::ExportFormat Fs::findExportFormatByMimeType(const Context& ctx, std::string_view itemMimeType) {
  fetchFormats(ctx);
  // After the fetch the maps never change, so the copy is read unlocked.
  const Formats& f = TheFormats();
  auto it = f.exportFormats.find(std::string(itemMimeType));
  const bool isDocument = it != f.exportFormats.end();
  if (isDocument) {
    for (const std::string& ext : exportExtensions) {
      const std::string mt = fs::TypeByExtension(ext);
      // A link file can stand for any document, so a link extension wins as soon as its turn
      // comes, without a look at the export types.
      if (isLinkMimeType(mt)) return {ext, mt, true};
      for (const std::string& exportType : it->second) {
        if (exportType == mt || ExportEquivalent(exportType) == mt) return {ext, exportType, true};
      }
    }
  }
  // Useful only for a type missing from the export map. For a known document the loop above has
  // already gone through the same extensions and would have returned at the first link type.
  for (const std::string& ext : exportExtensions) {
    const std::string mt = fs::TypeByExtension(ext);
    if (isLinkMimeType(mt)) return {ext, mt, true};
  }
  // An empty extension with isDocument set means a document that none of the configured extensions
  // can export. FindLeaf relies on that difference.
  return {"", "", isDocument};
}

// An item with an MD5 has content of its own, and a folder has nothing to export; both give an
// empty decision. Otherwise a document "Plan" matched to .docx gets the exportName "Plan.docx".
// Without a matching extension exportName stays empty, so it equals no real name when list and
// FindLeaf compare.
Fs::ExportDecision Fs::findExportFormat(const Context& ctx, const api::File& item) {
  if (!item.Md5Checksum.empty() || item.MimeType == kDriveFolderType) return {};
  ExportFormat e = findExportFormatByMimeType(ctx, item.MimeType);
  ExportDecision d{e.extension, "", e.mimeType, e.isDocument};
  if (!e.extension.empty()) d.exportName = item.Name + e.extension;
  return d;
}

// Returns the document type to convert an upload to, or an empty string for no conversion. A type
// is converted only if the import option lists it and Drive offers a format for it. It is fixed
// first because the keys of the map were fixed in the same way.
std::string Fs::findImportFormat(const Context& ctx, std::string_view mimeType) {
  auto fixed = fixMimeType(mimeType);
  const std::string type = fixed ? *fixed : std::string(mimeType);
  fetchFormats(ctx);
  const Formats& f = TheFormats();
  for (const std::string& t : importMimeTypes) {
    if (t != type) continue;
    auto it = f.importFormats.find(t);
    if (it == f.importFormats.end() || it->second.empty()) continue;
    if (it->second.size() > 1) {
      fs::Infof(String(), "found %d import formats for %q: %q", static_cast<int64_t>(it->second.size()), type,
                it->second);
    }
    return it->second.front();
  }
  return "";
}

}  // namespace ferrow::backend::drive
