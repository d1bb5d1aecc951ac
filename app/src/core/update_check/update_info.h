// The door to the update check, as the app state sees it: the app asks the
// built-in checker, the tests a stand-in.
#pragma once

#include <QtCore/QFuture>

#include <memory>
#include <optional>
#include <utility>

#include "src/core/update/update_check.h"

namespace pellumar {

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // A verified newer version, or none; fails with the check's failure.
  virtual QFuture<std::optional<UpdateInfo>> checkForUpdate() = 0;
};

// The update check of the publisher's server with the build's key.
class CheckerUpdates final : public UpdateSource {
 public:
  explicit CheckerUpdates(UpdateChecker checker = UpdateChecker()) : checker_(std::move(checker)) {}
  QFuture<std::optional<UpdateInfo>> checkForUpdate() override { return checker_.checkForUpdate(); }

 private:
  UpdateChecker checker_;
};

}  // namespace pellumar
