// The version command, and the version lines the root's --version prints.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/time/time.h"
#include "fs/rc/internal.h"

namespace ferrow::cmd {

// VersionLines gives the eight lines of the version output: the engine's
// version, the system, and the build.
std::string VersionLines();
// ShowVersion writes VersionLines to standard output.
void ShowVersion();

// CheckVersion prints the engine's version beside the newest release and
// beta, with an upgrade line for each that is newer.
void CheckVersion(const Context& ctx);

namespace version {
// Register adds the version command under the root command.
void Register();

using Semver = fs::rc::Semver;

// GetVersion fetches a version text from url: the parsed version, the text
// as the server gave it (less "ferrow " and a trailing "β"), and the time of
// its Last-Modified header.
Result<std::tuple<Semver, std::string, time::Time>> GetVersion(const Context& ctx, std::string_view url);

// CompareSemver orders two versions by semantic-version precedence: below
// zero when a is older than b, zero when equal, above zero when newer.
int CompareSemver(const Semver& a, const Semver& b);

// checkVersion is CheckVersion writing to out.
void checkVersion(const Context& ctx, io::Writer& out);

// printDependencies writes the build's toolchain, settings and libraries.
Error printDependencies(io::Writer& out);

// SetServerURLs replaces the base URLs of the release and beta servers
// (tests point them at a local server); empty keeps the built-in one.
void SetServerURLs(std::string release, std::string beta);
}  // namespace version

}  // namespace ferrow::cmd
