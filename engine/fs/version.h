// The engine's version as the version command, the user agent and the
// remote-control version call show it.
#pragma once

#include <string>
#include <string_view>

namespace ferrow::fs {

// The release name: "v" and a three-part release number.
extern const std::string_view ReleaseTag;
// "DEV" in this build; empty for a release.
extern const std::string_view ReleaseSuffix;

// VersionString: a version supplied by the build (FERROW_VERSION_STRING)
// when there is one, else ReleaseTag, and "-" and ReleaseSuffix when the
// suffix is not empty. Settled on first use and never changed.
const std::string& VersionString();

}  // namespace ferrow::fs
