// What a run of a pair needs, set up for a test: a profile folder with a key
// file of small key derivation parameters, an account whose token is in an
// in-memory store, a local folder, an engine (the built one, a scripted fake
// or a wrapper around either) and the run service over them.
#pragma once

#include <QtCore/QFuture>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/ferrow_runner/ferrow_runner.h"
#include "src/core/storage/profile_repo.h"
#include "src/core/sync_service/sync_service.h"
#include "testing/helpers.h"

namespace pellumar::testing {

// A key file whose password box uses tiny Argon2 parameters, with its keys.
KeyFileCreation quickKeyFile();

// A program at `script` (with ".exe" on Windows: testing/engine_wrapper) that
// runs `engine` in its place with the arguments it was given and `extraArgs`
// after them, optionally as another user (through setpriv), and adds each
// start's arguments as one line to `<script>.log`.
struct EngineWrapper {
  std::string exe;
  std::filesystem::path log;
  // The arguments of every start, in order.
  std::vector<std::string> starts() const;
};
EngineWrapper wrapEngine(const std::filesystem::path& script, const std::string& engine,
                         const std::vector<std::string>& extraArgs = {}, const std::string& asUser = "");

class RunRig {
 public:
  // `engine` is the executable the runner starts.
  explicit RunRig(const std::string& engine);

  TempDir tmp;
  std::filesystem::path local;  // the pair's local folder (made)
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
  ProfileRepo repo;
  KeyFileCreation key;
  ProfileData profile;
  std::unique_ptr<FerrowRunner> runner;
  std::unique_ptr<SyncService> service;
  // Later runs start this engine.
  void useEngine(const std::string& engine);
  // The environment a run of the pair gives its engine steps (with freshly
  // obscured keys).
  EnvMap envFor(const SyncPair& pair);

  // A pair of the profile's account over `local`.
  SyncPair pair(bool encrypt, bool mirror = false, std::string cloudPath = "Backup/Photos") const;

  // The reports of the last run.
  std::vector<RunUpdate> updates;
  // Called with each report (after it was kept).
  std::function<void(const RunUpdate&)> onUpdate;
  // Answers the delete confirmation; none refuses. The counts asked about.
  std::function<QFuture<bool>(int64_t)> confirm;
  std::vector<int64_t> asked;

  // One run, waited for on the event loop.
  RunSummary run(const SyncPair& pair, bool withKeys = true);
  // The phases of the last run's reports, with repeats folded.
  std::vector<RunPhase> phases() const;
};

}  // namespace pellumar::testing
