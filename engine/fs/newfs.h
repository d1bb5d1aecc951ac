// Making a remote from a "remote:path" text, and the canonical text of a
// made remote.
//
//   auto f = fs::NewFs(ctx, "drive,chunk_size=16Mi:photos");
//   fs::ConfigString(**f);      // "drive{AbCdE}:photos"
//   fs::ConfigStringFull(**f);  // "drive,chunk_size='16Mi':photos"
//
// A remote whose settings were overridden for this use (connection-string
// parameters, changed backend flags, environment variables) gets a name
// suffix of "{", five or more characters of the settings' digest and "}",
// so that it is never mistaken for the plain configured remote.
//
// Only the remote cache calls NewFs; everything else asks the cache.
#pragma once

#include <string>
#include <utility>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fs.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace ferrow::fs {

struct ParsedFs {
  RegInfoPtr info;
  std::string name;  // the remote name as written ("local" for a local path)
  std::string root;
  config::configmap::Simple params;  // the connection-string parameters
};

// ParseRemote splits path and finds its backend from the remote's type.
Result<ParsedFs> ParseRemote(std::string_view path);

struct ConfiguredFs {
  RegInfoPtr info;
  std::string name;
  std::string root;
  config::configmap::Simple params;
  config::configmap::Map config;  // the remote's settings chain
};

// ConfigFs is ParseRemote with the remote's settings chain.
Result<ConfiguredFs> ConfigFs(std::string_view path);

// PathIsFile is what a backend's constructor returns when its root names a
// file: the error ErrorPathIsFile carrying the remote rooted at the file's
// parent, which NewFs hands out together with the error.
class PathIsFileError final : public ErrorNode {
 public:
  explicit PathIsFileError(FsPtr parent) : parent_(std::move(parent)) {}
  std::string Message() const override { return ErrorPathIsFile.Message(); }
  const Error* Cause(std::size_t i) const override { return i == 0 ? &ErrorPathIsFile : nullptr; }
  std::string_view TypeName() const override { return "*fs.PathIsFileError"; }
  const FsPtr& Parent() const { return parent_; }

 private:
  FsPtr parent_;
};
inline Error PathIsFile(FsPtr parent) { return errors::Make<PathIsFileError>(std::move(parent)); }

// NewFs makes the remote. With ErrorPathIsFile the remote is present too:
// the path named a file and the remote is rooted at its parent.
struct NewFsResult {
  FsPtr f;
  Error err;
};
NewFsResult NewFs(const Context& ctx, std::string_view path);

// BaseName gives a remote's name without the suffix of overridden
// settings: "drive" for "drive{AbCdE}". It names the remote's section of
// the configuration file, and is the name to print in text meant to be
// read back.
std::string BaseName(std::string_view name);

// ConfigString gives the remote's canonical text: name, ":" and root, or
// the root alone for the local remote.
std::string ConfigString(const Info& f);
// ConfigStringFull is ConfigString with a name suffix expanded back into
// the connection-string parameters it stands for.
std::string ConfigStringFull(const Info& f);

}  // namespace ferrow::fs
