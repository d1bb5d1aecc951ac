/*
 * Builds the version text in a function-local static's initialiser, which runs once even under
 * concurrent first calls.
 */
#include "fs/version.h"

namespace ferrow::fs {

const std::string_view ReleaseTag = "v0.1.0";
const std::string_view ReleaseSuffix = "DEV";

const std::string& VersionString() {
  static const std::string version = [] {
    std::string v;
#ifdef FERROW_VERSION_STRING
    v = FERROW_VERSION_STRING;
#endif
    // An empty build version counts as none, which gives "v0.1.0-DEV" here.
    if (!v.empty()) return v;
    v = ReleaseTag;
    if (!ReleaseSuffix.empty()) {
      v += '-';
      v += ReleaseSuffix;
    }
    return v;
  }();
  return version;
}

}  // namespace ferrow::fs
