// The install flow of an update offer, apart from how it looks: ask, show
// the download's progress, start the installer and end the app, or show
// why not. The screens give it their dialogs through `InstallFlowView`.
#pragma once

#include <QtCore/QFuture>

#include <functional>
#include <optional>
#include <string>

#include "src/core/update/update_check.h"

namespace pellumar {

struct InstallFlowView {
  // The yes-or-no dialog: title, message, confirming button; true to go on.
  std::function<QFuture<bool>(const std::string&, const std::string&, const std::string&)> confirm;
  // Whether the window is still shown.
  std::function<bool()> shown;
  // The progress dialog that cannot be dismissed, titled
  // kInstallProgressTitle: opened, fed each fraction (none while the size
  // is unknown), closed on a failure.
  std::function<void()> openProgress;
  std::function<void(std::optional<double>)> progress;
  std::function<void()> closeProgress;
  // The error snack bar (6 seconds) with the failure's text.
  std::function<void(const std::string&)> showError;
  // Ends the app with the exit code.
  std::function<void(int)> exitApp;
};

inline constexpr char kInstallProgressTitle[] = "Downloading the update...";

// The fraction as a whole percentage ("40%"), or "" without one.
std::string progressPercent(std::optional<double> fraction);

// Without an offer nothing happens; otherwise asks, downloads with the
// progress dialog and, once the installer has started, ends the app with
// exit code 0. A failure closes the dialog and shows its text (while the
// window is shown); the app stays. Completes when the flow ends.
QFuture<void> installUpdateFlow(const UpdateChecker& checker, std::optional<UpdateInfo> offer, InstallFlowView view);

}  // namespace pellumar
