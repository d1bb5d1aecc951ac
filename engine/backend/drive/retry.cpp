/*
 * Decides, for a finished API attempt, whether the pacer tries again and which error the caller
 * sees. Checks run from general to specific and the first match wins: the context, success, errors
 * retryable for any backend, 5xx answers, then the first reason in Drive's error list. Whatever
 * matches nothing is returned unchanged and not retried.
 */
#include "backend/drive/drive.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace ferrow::backend::drive {

std::pair<bool, Error> Fs::shouldRetry(const Context& ctx, const Error& err) const {
  Error out = err;
  // Comes before the null check, so a finished context stops the retries whatever the attempt
  // returned.
  if (fs::fserrors::ContextError(ctx, &out)) return {false, out};
  if (!err) return {false, nullptr};
  if (fs::fserrors::ShouldRetry(err)) return {true, err};
  const api::APIError* gerr = api::AsAPIError(err);
  if (gerr) {
    if (gerr->Code >= 500 && gerr->Code <= 599) return {true, err};
    if (!gerr->Errors.empty()) {
      const std::string& reason = gerr->Errors.front().Reason;
      const std::string& message = gerr->Errors.front().Message;
      if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
        // The message must match exactly, full stop included; the same reason with another text is
        // retried.
        if (opt.StopOnUploadLimit && message == "User rate limit exceeded.") {
          fs::Errorf(String(), "Received upload limit error: %v", err);
          return {false, fs::fserrors::FatalError(err)};
        }
        return {true, err};
      }
      if (reason == "downloadQuotaExceeded" && opt.StopOnDownloadLimit) {
        fs::Errorf(String(), "Received download limit error: %v", err);
        return {false, fs::fserrors::FatalError(err)};
      }
      if ((reason == "quotaExceeded" || reason == "storageQuotaExceeded") && opt.StopOnUploadLimit) {
        fs::Errorf(String(), "Received upload limit error: %v", err);
        return {false, fs::fserrors::FatalError(err)};
      }
      if (reason == "teamDriveFileLimitExceeded" && opt.StopOnUploadLimit) {
        fs::Errorf(String(), "Received Shared Drive file limit error: %v", err);
        return {false, fs::fserrors::FatalError(err)};
      }
    }
  }
  return {false, err};
}

}  // namespace ferrow::backend::drive
