/*
 * Collects the entries of one directory and sends them as an HTML page. NewDirectory sets the
 * titles and breadcrumbs, AddHTMLEntry adds the rows, ProcessQueryParams sorts the rows added so
 * far, and Serve renders and writes the result. Query has to be set before entries are added,
 * because it is copied into each entry's link.
 */
#include "lib/http/serve/dir.h"

#include <algorithm>
#include <functional>

#include "base/errors/new.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/log.h"
#include "lib/http/serve/serve.h"
#include "lib/http/serve/templates/index_html.h"

namespace ferrow::lib::http::serve {

std::string_view IndexTemplate() { return kIndexHTML; }

Directory NewDirectory(const std::string& dirRemote, std::optional<htmltemplate::Template> tmpl) {
  Directory d;
  d.DirRemote = dirRemote;
  d.HTMLTemplate = std::move(tmpl);
  d.Title = "Directory listing of /" + dirRemote;
  d.Name = "/" + dirRemote;
  std::string path = "/" + dirRemote;
  // A trailing slash would give an empty last part, and with it an extra crumb.
  if (path.ends_with('/')) path.pop_back();
  const std::vector<std::string_view> parts = strfmt::Split(path, "/");
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i < n; i++) {
    Crumb c;
    c.Text = i == 0 ? "/" : std::string(parts[i]);
    // Links are relative and climb one level for each part after this one. For "a/b" the parts are
    // "", "a" and "b", with the links "../../", "../" and an empty one.
    for (std::size_t k = 0; k + 1 + i < n; k++) c.Link += "../";
    d.Breadcrumb.push_back(std::move(c));
  }
  return d;
}

// Makes a relative link from a leaf name: "a b:c" becomes "./a%20b:c". "?", "#" and "%" are not in
// the kept set, as they have a meaning of their own in a URL.
std::string EscapeLeaf(std::string_view leaf) {
  static constexpr std::string_view kept = "-_.~$&+,/:;=@";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : leaf) {
    // A plain char may be negative, which isalnum does not allow and which would index hex out of
    // range below.
    const auto c = static_cast<unsigned char>(ch);
    // The 0x80 bound keeps the locale from passing other bytes as letters, so each byte of a UTF-8
    // sequence is escaped: "é" gives "%C3%A9".
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  // A first segment with ":" would read as a URL scheme.
  if (out.substr(0, out.find('/')).find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

void Directory::AddHTMLEntry(const std::string& r, bool isDir, int64_t size, time::Time modTime) {
  std::string_view rest = r;
  // Dropped first so that the search for the last slash finds the name: "dir/sub/" gives "sub",
  // and a directory gets its slash back below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string leaf(rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1));
  if (leaf.empty()) leaf = "/";
  if (leaf == ".") leaf.clear();
  if (isDir) leaf += "/";
  DirEntry e;
  e.remote = r;
  // Query is added after the escaping, which would turn its "?" into "%3F".
  e.URL = EscapeLeaf(leaf) + Query;
  e.Leaf = std::move(leaf);
  e.IsDir = isDir;
  e.Size = size;
  e.ModTime = modTime;
  Entries.push_back(std::move(e));
}

// An unknown sort key means directories first, then names without regard to case; an order other
// than "desc" means ascending. Entries added after this call are not sorted in.
void Directory::ProcessQueryParams(std::string sortParm, std::string orderParm) {
  Sort = std::move(sortParm);
  Order = std::move(orderParm);
  const auto byName = [](const DirEntry& a, const DirEntry& b) {
    return utf8::ToLower(a.Leaf) < utf8::ToLower(b.Leaf);
  };
  std::function<bool(const DirEntry&, const DirEntry&)> less;
  if (Sort == "name") {
    less = byName;
  } else if (Sort == "size") {
    less = [byName](const DirEntry& a, const DirEntry& b) {
      if (a.IsDir && b.IsDir) return byName(a, b);
      // Directories rank below files of any usual size, even one given as -1, and are ordered by
      // name among themselves.
      const int64_t sa = a.IsDir ? -2147483648LL : a.Size;
      const int64_t sb = b.IsDir ? -2147483648LL : b.Size;
      return sa < sb;
    };
  } else if (Sort == "time") {
    less = [](const DirEntry& a, const DirEntry& b) { return a.ModTime.Before(b.ModTime); };
  } else {
    less = [byName](const DirEntry& a, const DirEntry& b) {
      if (a.IsDir != b.IsDir) return a.IsDir;
      return byName(a, b);
    };
  }
  if (Order == "desc") {
    // Swapping the arguments keeps the order strict; negating less would call equal entries
    // smaller than each other, which the sort does not allow. Equal entries stay in the order they
    // were added.
    std::stable_sort(Entries.begin(), Entries.end(), [&](const DirEntry& a, const DirEntry& b) { return less(b, a); });
  } else {
    std::stable_sort(Entries.begin(), Entries.end(), less);
  }
}

// The keys are the field names a page template can use, and a template that asks for another one
// fails when it runs. Leaf goes in unescaped, since the template escapes values as it writes them.
htmltemplate::Value Directory::TemplateData() const {
  using htmltemplate::Value;
  Value::List entries;
  for (const DirEntry& e : Entries) {
    entries.emplace_back(Value::Map{{"URL", e.URL},
                                    {"Leaf", e.Leaf},
                                    {"IsDir", e.IsDir},
                                    {"Size", e.Size},
                                    {"ModTime", e.ModTime}});
  }
  Value::List crumbs;
  for (const Crumb& c : Breadcrumb) crumbs.emplace_back(Value::Map{{"Link", c.Link}, {"Text", c.Text}});
  return Value::Map{{"DirRemote", DirRemote},      {"Title", Title}, {"Name", Name},
                    {"Entries", std::move(entries)}, {"Query", Query}, {"Breadcrumb", std::move(crumbs)},
                    {"Sort", Sort},                {"Order", Order}};
}

void Directory::Serve(ResponseWriter& w, Request& r) const {
  const Context ctx = r.Ctx();
  fs::accounting::TransferPtr tr = fs::accounting::Stats(ctx)->NewTransferRemoteSize(DirRemote, -1, nullptr, nullptr);
  fs::Infof(DirRemote, "%s: Serving directory", r.RemoteAddr());
  // Without a template the result is an error too, so both cases take the same failure path. The
  // page is complete in memory before any of it is sent.
  Result<std::string> page = HTMLTemplate ? HTMLTemplate->Execute(TemplateData())
                                          : Result<std::string>(Unexpected(errors::New("no page template")));
  if (!page) {
    Error(ctx, DirRemote, &w, "Failed to render template", page.error());
    tr->Done(ctx, nullptr);
    return;
  }
  // The server does not guess types: the page says what it is.
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Headers must be set before Write, which sends them along with status 200.
  w.SetHeader("Content-Length", std::to_string(page->size()));
  const io::IOResult put = w.Write(io::ConstBytes(page->data(), page->size()));
  // No writer is passed here, because the headers may already be out and a new status can no
  // longer be sent.
  if (put.err) Error(ctx, DirRemote, nullptr, "Failed to drain template buffer", put.err);
  tr->Done(ctx, nullptr);
}

}  // namespace ferrow::lib::http::serve
