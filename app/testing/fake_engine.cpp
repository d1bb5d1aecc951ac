#include "testing/fake_engine.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <cstdlib>
#include <sstream>

#include "src/core/platform/platform.h"
#include "testing/helpers.h"

namespace pellumar::testing {

namespace fs = std::filesystem;

std::string realFerrow() { return platform::utf8Of(buildProgram(PELLUMAR_REAL_FERROW)); }

std::string windowsInstallerStandIn() {
#ifdef PELLUMAR_INSTALLER_STANDIN
  return readFile(buildProgram(PELLUMAR_INSTALLER_STANDIN));
#else
  throw std::logic_error("the installer stand-in is built for Windows only");
#endif
}

FakeEngine::FakeEngine(const fs::path& dir) {
  fs::create_directories(dir);
  // Under the engine's own file name: Windows starts a program by a name
  // with its ".exe".
  const fs::path exe = dir / platform::kEngineFileName;
  fs::copy_file(buildProgram(PELLUMAR_FAKE_FERROW), exe, fs::copy_options::overwrite_existing);
  exe_ = platform::utf8Of(exe);
}

void FakeEngine::script(const std::string& command, nlohmann::json plan) {
  script_[command] = std::move(plan);
  // A new plan starts its list of plans from the first.
  if (fs::exists(exe_ + ".calls.json")) {
    // Without this, a count of 2 left by an old list would make the new list begin at its third
    // plan.
    auto calls = nlohmann::json::parse(readFile(exe_ + ".calls.json"));
    calls.erase(command);
    writeFile(exe_ + ".calls.json", calls.dump());
  }
  writeFile(exe_ + ".script.json", script_.dump());
}

nlohmann::json FakeEngine::record() const { return nlohmann::json::parse(readFile(exe_ + ".record.json")); }

std::vector<std::vector<std::string>> FakeEngine::starts() const {
  std::vector<std::vector<std::string>> out;
  // The first start makes this file; before it, readFile would fail the test.
  if (!fs::exists(exe_ + ".starts.jsonl")) return out;
  std::istringstream lines(readFile(exe_ + ".starts.jsonl"));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

WorkingFolder::WorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
WorkingFolder::~WorkingFolder() { fs::current_path(old_); }

EnvVar::EnvVar(std::string name, const char* value) : name_(std::move(name)) {
  // The value is copied before the change, which may invalidate the pointer from getenv. A
  // variable that was not set leaves old_ empty, so the destructor removes it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    qputenv(name_.c_str(), QByteArray(value));
  } else {
    qunsetenv(name_.c_str());
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    qputenv(name_.c_str(), QByteArray::fromStdString(*old_));
  } else {
    qunsetenv(name_.c_str());
  }
}

}  // namespace pellumar::testing
