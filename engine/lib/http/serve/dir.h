// A directory listing page: its entries with their links, the breadcrumb,
// the requested order, and the template that renders it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "lib/htmltemplate/htmltemplate.h"
#include "lib/http/request.h"

namespace ferrow::lib::http::serve {

struct DirEntry {
  std::string remote;  // the entry's full path in the remote
  std::string URL;     // its link, relative to the page
  std::string Leaf;    // the name shown; a directory's ends with "/"
  bool IsDir = false;
  int64_t Size = -1;
  time::Time ModTime;
};

struct Crumb {
  std::string Link;
  std::string Text;
};

// The fields are also the data of the page template (the entries without
// their remote path).
struct Directory {
  std::string DirRemote;
  std::string Title;
  std::string Name;
  std::vector<DirEntry> Entries;
  std::string Query;
  std::optional<htmltemplate::Template> HTMLTemplate;
  std::vector<Crumb> Breadcrumb;
  std::string Sort;
  std::string Order;

  // AddHTMLEntry appends the entry at remote path r.
  void AddHTMLEntry(const std::string& r, bool isDir, int64_t size, time::Time modTime);
  // ProcessQueryParams records the order asked for and sorts the entries:
  // "name", "size", "time", or directories first then name for anything
  // else; "desc" reverses it.
  void ProcessQueryParams(std::string sortParm, std::string orderParm);
  // Serve renders the page into memory and sends it, counted as a
  // transfer of unknown size in the request context's stats group.
  void Serve(ResponseWriter& w, Request& r) const;
  // TemplateData is the page as its template sees it.
  htmltemplate::Value TemplateData() const;
};

// NewDirectory starts the page of directory dirRemote ("" for the root),
// rendered by tmpl.
Directory NewDirectory(const std::string& dirRemote, std::optional<htmltemplate::Template> tmpl = std::nullopt);

// The built-in page template.
std::string_view IndexTemplate();

// EscapeLeaf writes a leaf as a relative URL path.
std::string EscapeLeaf(std::string_view leaf);

}  // namespace ferrow::lib::http::serve
