// What the app state needs of the run service: one run of one pair, always
// ending with a summary. The run service implements `PairRunService`; the
// app state makes one per run through a `RunServiceFactory`.
#pragma once

#include <QtCore/QFuture>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "src/core/google/drive_client.h"
#include "src/core/keyfile/keyfile.h"
#include "src/core/models/models.h"

namespace pellumar {

class FerrowRunner;
class ProfileRepo;
struct RunUpdate;  // a run's progress report, made by the run service

// Given the counted deletions, answers true to go on.
using ConfirmDeletes = std::function<QFuture<bool>(int64_t count)>;
using OnRunUpdate = std::function<void(const RunUpdate&)>;

class PairRunService {
 public:
  virtual ~PairRunService() = default;
  // Runs the pair; completes with its summary (`ok` false for every stop
  // or failure).
  virtual QFuture<RunSummary> run(ConfirmDeletes confirm, std::optional<DataKeys> keys, OnRunUpdate onUpdate,
                                  SyncPair pair, ProfileData profile) = 0;
};

// A run service over the profile repository, the engine runner and the
// Google client.
using RunServiceFactory =
    std::function<std::shared_ptr<PairRunService>(ProfileRepo& repo, FerrowRunner& runner, const DriveClient& client)>;

}  // namespace pellumar
