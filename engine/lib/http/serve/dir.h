// The data of a directory listing page: its entries with their links, the
// breadcrumb, and the requested order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time/time.h"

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

struct Directory {
  std::string DirRemote;
  std::string Title;
  std::string Name;
  std::vector<DirEntry> Entries;
  std::string Query;
  std::vector<Crumb> Breadcrumb;
  std::string Sort;
  std::string Order;

  // AddHTMLEntry appends the entry at remote path r.
  void AddHTMLEntry(const std::string& r, bool isDir, int64_t size, time::Time modTime);
  // ProcessQueryParams records the order asked for and sorts the entries:
  // "name", "size", "time", or directories first then name for anything
  // else; "desc" reverses it.
  void ProcessQueryParams(std::string sortParm, std::string orderParm);
};

// NewDirectory starts the page of directory dirRemote ("" for the root).
Directory NewDirectory(const std::string& dirRemote);

// EscapeLeaf writes a leaf as a relative URL path.
std::string EscapeLeaf(std::string_view leaf);

}  // namespace ferrow::lib::http::serve
