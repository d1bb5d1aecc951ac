// The text forms the fake Drive server reads: the `q` search grammar, the
// `fields` selection, and the byte ranges of downloads and upload chunks.
// Kept apart from the server so that their rules are tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"

namespace ferrow::testing::drivequery {

// What a search term looks at.
struct ItemFacts {
  std::string name, mime_type;
  std::vector<std::string> parents;  // ids, aliases already resolved
  bool trashed = false;
  bool starred = false;
  bool shared_with_me = false;
  bool owned_by_me = false;
  time::Time modified;
};

// A parsed search. The terms, joined by "and", "or" and parentheses
// ("and" binds closer), with blanks between tokens:
//   trashed=true|false   sharedWithMe=true|false   starred=true|false
//   'ID' in parents      'me' in owners
//   name='...'           mimeType='...'   mimeType!='...'
//   modifiedTime >= '2006-01-02T15:04:05'   modifiedTime <= '...'
// Inside quotes \\ is a backslash and \' a quote; no other escape.
class Query {
 public:
  struct Node;
  bool Matches(const ItemFacts& item) const;
  // The folders every match is in: the ids of the "in parents" terms that
  // the whole query ands (none under an "or"). A search may pass over
  // items outside them without asking Matches.
  std::vector<std::string> RequiredParents() const;

 private:
  friend std::optional<Query> ParseQuery(std::string_view q, const std::function<std::string(std::string)>& resolve_id,
                                         std::string* error);
  std::shared_ptr<const Node> root_;
};

// ParseQuery reads q; resolve_id turns the id of an "in parents" term
// (an alias such as "root") into the stored id. On failure it gives
// nullopt and says what is wrong and at which byte ("unknown term at byte 0").
std::optional<Query> ParseQuery(std::string_view q, const std::function<std::string(std::string)>& resolve_id,
                                std::string* error);

// A `fields` selection: each name maps to what is selected below it; an
// entry with `whole` takes the whole value.
struct FieldSelection {
  bool whole = false;
  bool star = false;  // "*" at this level
  std::map<std::string, FieldSelection> names;
};

// ParseFields reads "kind,files(id,name),a/b,a/*,*"; on failure nullopt and
// the error ("... at byte N").
std::optional<FieldSelection> ParseFields(std::string_view text, std::string* error);

// CheckFields tests every name against the resource kind ("File",
// "FileList", "About", "Drive", "DriveList", "FileV2", "User", ...);
// the first unknown name comes back as "a/b" (empty when all are known).
std::string CheckFields(const FieldSelection& sel, std::string_view kind);
// The kind of a field's value, "" for a plain value, "*" for an open map.
std::string FieldKind(std::string_view kind, std::string_view field);

// A byte range of a download of size bytes: [first, last]. nullopt when the
// header does not parse (then the whole body is sent) and `unsatisfiable`
// when it asks for nothing the body holds (416).
struct ByteRange {
  int64_t first = 0, last = 0;
};
std::optional<ByteRange> ParseRange(std::string_view header, int64_t size, bool* unsatisfiable);

// "Content-Range" of an upload chunk: "bytes a-b/total", "bytes a-b/*",
// "bytes */total", "bytes */*". first is -1 for "*" (no bytes); total -1
// for "*".
struct ChunkRange {
  int64_t first = -1, last = -1, total = -1;
};
std::optional<ChunkRange> ParseContentRange(std::string_view header);

}  // namespace ferrow::testing::drivequery
