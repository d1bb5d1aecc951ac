// Helpers of the app's tests.
#pragma once

#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>

#include <exception>
#include <filesystem>
#include <string>

#include "src/core/failure.h"

namespace pellumar::testing {

// Turns the event loop until the future is finished, then gives its result
// (or throws its failure).
template <class T>
T await(QFuture<T> future) {
  if (!future.isFinished()) {
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) loop.exec();
  }
  if constexpr (std::is_void_v<T>) {
    future.waitForFinished();
  } else {
    return future.result();
  }
}

// The display text of the future's failure, or "" when it succeeds.
template <class T>
std::string failureOf(QFuture<T> future) {
  try {
    await(std::move(future));
  } catch (...) {
    return displayText(std::current_exception());
  }
  return "";
}

// The message of the FormatException that fn throws, or "(no failure)".
template <class F>
std::string formatFailure(F fn) {
  try {
    fn();
  } catch (const FormatException& e) {
    return e.what();
  }
  return "(no failure)";
}

// A fresh folder below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program of the build by the path the build gave it, made whole against
// the folder the test program started in: Windows reads a path without a
// drive on the current folder's drive, and a test may have moved to a
// temporary folder on another one.
std::filesystem::path buildProgram(const char* path);

// The build folder's artefacts folder (for files a reviewer may open).
std::filesystem::path artefactsDir();

// Runs a program with standard input; its standard output, and its exit code.
struct ProgramResult {
  int exitCode = -1;
  std::string out;
};
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "");

// The whole file, or fails the test.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace pellumar::testing
