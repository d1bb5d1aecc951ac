// An update offer and the door to the update check, as the app state sees
// them.
#pragma once

#include <QtCore/QFuture>

#include <optional>
#include <string>

namespace pellumar {

// A verified offer of a newer version, from the update manifest.
struct UpdateInfo {
  std::string version;
  std::string file;
  std::string url;
  std::string sha256;  // lower case
  std::string signature;
  bool operator==(const UpdateInfo&) const = default;
};

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // A verified newer version, or none; fails with the check's failure.
  virtual QFuture<std::optional<UpdateInfo>> checkForUpdate() = 0;
};

}  // namespace pellumar
