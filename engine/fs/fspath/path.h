// The syntax of the texts that name a location: a local path, or a remote
// name, optional connection-string parameters, a colon and a path.
//
//   remote:dir/file     remote,chunk_size=16M:dir     :local:C:/x
//   C:\photos           //server/share                relative/dir
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"

namespace ferrow::fs::fspath {

struct ParsedRemote {
  // The remote's name as written, with a leading ":" for a backend made on
  // the fly; empty for a local path.
  std::string Name;
  // Everything before the colon that ends the remote part.
  std::string NameWithParams;
  // The rest, or the whole text for a local path, with "\" as "/".
  std::string Path;
  // The connection-string parameters; absent without a "," in the name.
  std::optional<config::configmap::Simple> Parameters;
  // Where each parameter's value stands in the text, in order: Begin and
  // End enclose the value as written (inside its quotes, doubled quotes
  // kept) and Quote is its quote character, or 0. A parameter without "="
  // has none.
  struct ValueSpan {
    std::string Key;
    std::size_t Begin = 0;
    std::size_t End = 0;
    char Quote = 0;
  };
  std::vector<ValueSpan> Spans;
};

extern const Error ErrorInvalidName;
extern const Error ErrorEmptyPath;
extern const Error ErrorBadParameterName;
extern const Error ErrorEmptyParameterName;
extern const Error ErrorEmptyName;
extern const Error ErrorNoClosingColon;
extern const Error ErrorParameterNotEnded;
extern const Error ErrorValueNotEnded;
extern const Error ErrorQuoteNotClosed;
extern const Error ErrorBadTextAfterQuote;
extern const Error ErrorSyntax;

Result<ParsedRemote> Parse(std::string_view text);

// CheckConfigName accepts a whole remote name: letters, digits, "_", ".",
// "+", "@", spaces and dashes, with neither a space nor a dash first and no
// space last.
Error CheckConfigName(std::string_view name);

// MakeConfigName turns any text into a name CheckConfigName accepts by
// replacing what is not allowed (bytes that are not UTF-8 included) with
// "_"; "" gives "_".
std::string MakeConfigName(std::string_view text);

struct FsPath {
  std::string remote;  // "name,params:" or "" for a local path
  std::string path;
};
Result<FsPath> SplitFs(std::string_view text);

struct SplitPath {
  std::string parent;  // the remote and everything up to the last "/"
  std::string leaf;
};
Result<SplitPath> Split(std::string_view text);

// JoinRootPath joins a remote's root and a path inside it, without climbing
// above the root.
std::string JoinRootPath(std::string_view remote, std::string_view file_path);

}  // namespace ferrow::fs::fspath
