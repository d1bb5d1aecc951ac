// The one place where the app starts the engine: one child process per
// step, the engine's JSON log lines on standard error parsed as they come,
// the exit code, standard output and error lines as the step's result.
//
// Every engine process runs with its standard input at its end, with
// FERROW_CONFIG naming a file that does not exist and without the user's own
// FERROW_ variables, so neither the user's engine configuration file nor
// settings made for console work change what a step does. The environment
// map (tokens, client secret, obscured keys) goes to the child alone; it is
// never logged and never put on a command line.
#pragma once

#include <QtCore/QFuture>
#include <QtCore/QPointer>
#include <QtCore/QProcess>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/ferrow_plan/ferrow_plan.h"
#include "src/core/stats/stats.h"

namespace pellumar {

struct FerrowResult {
  int exitCode = 0;  // non-zero for a killed step
  // (Not named `stdout`: that is a macro of the C library on some systems.)
  std::string stdoutText;  // trimmed
  std::vector<std::string> errorLines;  // texts of the error lines, empty ones left out
};

class FerrowRunner {
 public:
  using OnLine = std::function<void(const LogLine&)>;

  // `noConfigFile` is the file FERROW_CONFIG names for every engine process;
  // it must not exist (a name in the app data root).
  FerrowRunner(std::string exe, std::filesystem::path noConfigFile);
  ~FerrowRunner();
  FerrowRunner(const FerrowRunner&) = delete;
  FerrowRunner& operator=(const FerrowRunner&) = delete;

  // The engine beside the app's executable, else under "tools" in the
  // working folder, else on the search path; none when none exists.
  static std::optional<std::string> locate();
  // The same over given places: the app's folder, the working folder and
  // the values of "PATH" and "Path".
  static std::optional<std::string> locate(const std::filesystem::path& appDir, const std::filesystem::path& workDir,
                                           const std::optional<std::string>& path,
                                           const std::optional<std::string>& pathWindows);

  const std::string& exe() const { return exe_; }
  // The step's process while `run` executes it.
  QProcess* current() const { return current_; }
  bool cancelled() const { return cancelled_; }

  // The first line of `ferrow version`, or "unknown" on a non-zero exit.
  QFuture<std::string> version();
  // One step. Fails after the process ended when its output is not UTF-8,
  // a log line cannot be read, or `onLine` threw; fails at once when the
  // engine cannot be started.
  QFuture<FerrowResult> run(Args args, EnvMap env, OnLine onLine = {});
  // The engine's obscured form of the value (given over standard input).
  QFuture<std::string> obscure(std::string value);

  // Sets `cancelled` and kills the running step, also one that is starting.
  void cancel();
  void reset() { cancelled_ = false; }

  // Test seam: called right after a step's start was requested, before it
  // is known to run.
  std::function<void()> afterStartRequested;

 private:
  QProcess* startProcess(const QStringList& args, const EnvMap& env);

  std::string exe_;
  std::filesystem::path noConfigFile_;
  QPointer<QProcess> current_;
  bool killWhenStarted_ = false;
  bool cancelled_ = false;
};

}  // namespace pellumar
