/*
 * Chains two asynchronous steps, the question and the download, into one future. Both
 * continuations run in the application object's thread, and the promise they share is finished
 * after a refusal, a failure or a started installer. A failed download goes to the view, not into
 * the returned future.
 */
#include "src/core/update/install_flow.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPromise>

#include <cmath>
#include <memory>

namespace pellumar {

// Rounds to the nearest whole number, so 0.996 already reads "100%".
std::string progressPercent(std::optional<double> fraction) {
  if (!fraction) return "";
  return std::to_string(std::lround(*fraction * 100)) + "%";
}

QFuture<void> installUpdateFlow(const UpdateChecker& checker, std::optional<UpdateInfo> offer, InstallFlowView view) {
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  if (!offer) {
    promise->finish();
    return future;
  }
  // Shared because the callbacks below run after this function has returned.
  auto v = std::make_shared<const InstallFlowView>(std::move(view));
  const std::string message =
      "Pellumar closes, installs the update and opens again. Your profile, accounts and pairs are kept.\n\n"
      "Don't do this while a sync is running.";
  // The checker and the offer are captured as copies, so the caller's may be gone by the answer.
  v->confirm("Install " + offer->version + "?", message, "Install")
      .then(QCoreApplication::instance(), [promise, v, checker, info = *offer](QFuture<bool> answer) {
        bool yes = false;
        try {
          // Throws if the dialog failed, which then counts as a no.
          yes = answer.result();
        } catch (...) {
        }
        if (!yes || !v->shown()) {
          promise->finish();
          return;
        }
        v->openProgress();
        checker.downloadAndInstall(info, [v](std::optional<double> f) { v->progress(f); })
            .then(QCoreApplication::instance(), [promise, v](QFuture<void> done) {
              try {
                // Already finished here, so this doesn't block; it only rethrows a stored failure.
                done.waitForFinished();
              } catch (...) {
                if (v->shown()) {
                  v->closeProgress();
                  v->showError(displayText(std::current_exception()));
                }
                promise->finish();
                return;
              }
              // The installer runs on its own and takes over from here.
              v->exitApp(0);
              promise->finish();
            });
      });
  return future;
}

}  // namespace pellumar
