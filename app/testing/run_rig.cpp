/*
 * Sets up a profile in a temporary folder and drives sync runs over it. The constructor stores the
 * key file and one token; a test then calls run, which hands the service two callbacks that record
 * into the rig and waits for the summary, and phases reads that record afterwards. The runner and
 * the service belong together, so useEngine replaces both.
 */
#include "testing/run_rig.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "src/core/platform/platform.h"
#include "testing/helpers.h"

namespace pellumar::testing {

namespace fs = std::filesystem;

KeyFileCreation quickKeyFile() {
  KeyFileCreation made;
  made.keys = DataKeys::generate();
  made.recoveryKey = newRecoveryKey();
  KeyFile& f = made.file;
  f.keyId = KeyFile::_randomB64(9);
  f.created = now();
  // Needed before the password key below, which is derived from these parameters and the salt; 1
  // MiB, one pass and one lane keep that quick.
  f.kdf = {.memoryKiB = 1024, .iterations = 1, .parallelism = 1};
  f.passwordSalt = KeyFile::_randomBytes(16);
  // The same keys are sealed twice, here under "test password" and below under the recovery key,
  // so either one opens them.
  f.password = KeyFile::_seal(made.keys.toJsonString(),
                              KeyFile::_passwordKey("test password", f.passwordSalt, f.kdf));
  f.recoverySalt = KeyFile::_randomBytes(16);
  f.recovery = KeyFile::_seal(made.keys.toJsonString(), KeyFile::_recoveryKeyBytes(made.recoveryKey, f.recoverySalt));
  return made;
}

namespace {
DriveClient client() { return {std::string(builtInGoogleClientId()), "CLIENT-SECRET"}; }

}  // namespace

EngineWrapper wrapEngine(const fs::path& script, const std::string& engine, const std::vector<std::string>& extraArgs,
                         const std::string& asUser) {
  // A script `fake` gives `fake` and `fake.log`; on Windows `fake.exe` and still `fake.log`, since
  // the log is named after `script`.
  fs::path exe = script;
  if (platform::kWindows) exe += ".exe";
  EngineWrapper w{.exe = platform::utf8Of(exe), .log = fs::path(script).concat(".log")};
  nlohmann::json command = nlohmann::json::array();
  // setpriv goes in front of the engine, so the user and group are switched before the engine
  // starts.
  if (!asUser.empty())
    command = {"setpriv", "--reuid=" + asUser, "--regid=" + asUser, "--clear-groups"};
  command.push_back(engine);
  fs::copy_file(buildProgram(PELLUMAR_ENGINE_WRAPPER), exe, fs::copy_options::overwrite_existing);
  // Others may start it (the engine may run as another user).
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  writeFile(fs::path(exe).concat(".wrap.json"),
            nlohmann::json{{"log", platform::utf8Of(w.log)}, {"command", command}, {"extraArgs", extraArgs}}.dump());
  return w;
}

std::vector<std::string> EngineWrapper::starts() const {
  std::vector<std::string> out;
  if (!fs::exists(log)) return out;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Members are built in the order the class declares them, so `tmp` exists before the paths taken
// from it and `tokens` before `repo`. Only the first account gets a token here.
RunRig::RunRig(const std::string& engine)
    : local(tmp.path() / "local"),
      repo(tmp.path() / "profiles", tokens),
      key(quickKeyFile()),
      profile{.id = "p-testprof", .name = "Test",
              .accounts = {{.id = "acctq2w3e4", .type = "local", .label = "test"},
                           {.id = "acctother", .type = "local", .label = "other"}}},
      runner(std::make_unique<FerrowRunner>(engine, tmp.path() / "no-ferrow.conf")),
      service(std::make_unique<SyncService>(repo, *runner, client())) {
  fs::create_directories(local);
  await(repo.writeKeyFile(profile.id, key.file));
  await(repo.writeToken(profile.id, "acctq2w3e4",
                        OAuthToken{.accessToken = "access", .refreshToken = "refresh",
                                   .expiry = *parseIso("2030-01-01T00:00:00Z")}));
}

void RunRig::useEngine(const std::string& engine) {
  // The service was built over *runner, so it goes before that runner is destroyed.
  service.reset();
  runner = std::make_unique<FerrowRunner>(engine, tmp.path() / "no-ferrow.conf");
  service = std::make_unique<SyncService>(repo, *runner, client());
}

EnvMap RunRig::envFor(const SyncPair& pair) {
  const std::map<std::string, std::string> obscured{
      {key.keys.dataPassword, await(runner->obscure(key.keys.dataPassword))},
      {key.keys.dataSalt, await(runner->obscure(key.keys.dataSalt))}};
  ProfileData narrowed = profile;
  // Narrows a copy to the pair's account; the rig's own profile keeps both.
  std::erase_if(narrowed.accounts, [&](const Account& a) { return a.id != pair.accountId; });
  const auto token = await(repo.readToken(profile.id, pair.accountId));
  return pairEnv(client(), key.keys, obscured, pair, narrowed, {{pair.accountId, *token}});
}

SyncPair RunRig::pair(bool encrypt, bool mirror, std::string cloudPath) const {
  return SyncPair{.id = "pair-testpair", .name = "Photos", .localPath = platform::utf8Of(local), .accountId = "acctq2w3e4",
                  .cloudPath = std::move(cloudPath), .encrypt = encrypt, .mediaOnly = true, .mirrorDeletes = mirror};
}

RunSummary RunRig::run(const SyncPair& pair, bool withKeys) {
  updates.clear();
  asked.clear();
  auto ask = [this](int64_t count) {
    // Kept before the answer, so refused counts are in `asked` too.
    asked.push_back(count);
    if (confirm) return confirm(count);
    // Already finished with false when returned, so a run without `confirm` has no answer to wait
    // for.
    QPromise<bool> no;
    no.start();
    no.addResult(false);
    no.finish();
    return no.future();
  };
  auto report = [this](const RunUpdate& u) {
    updates.push_back(u);
    if (onUpdate) onUpdate(u);
  };
  return await(service->run(ask, withKeys ? std::optional(key.keys) : std::nullopt, report, pair, profile));
}

std::vector<RunPhase> RunRig::phases() const {
  std::vector<RunPhase> out;
  // Only neighbours fold: A, A, B, A gives A, B, A.
  for (const RunUpdate& u : updates)
    if (out.empty() || out.back() != u.phase) out.push_back(u.phase);
  return out;
}

}  // namespace pellumar::testing
