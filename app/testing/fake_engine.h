// The scripted fake engine (testing/fake_ferrow) put where a test wants it,
// with its script and its record, and the engine of this tree.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellumar::testing {

// The built engine of this tree.
std::string realFerrow();

// The bytes of the installer stand-in that the update tests serve on
// Windows (testing/installer_standin): it appends its arguments, one a line,
// to the file named by the variable kInstallerLogVariable, then "end".
std::string windowsInstallerStandIn();
inline constexpr const char* kInstallerLogVariable = "PELLUMAR_INSTALLER_LOG";

class FakeEngine {
 public:
  // Copies the fake to `dir`/ferrow (ferrow.exe on Windows; the folder is
  // made when missing).
  explicit FakeEngine(const std::filesystem::path& dir);
  const std::string& exe() const { return exe_; }
  // The plan of one command (its first argument); see fake_ferrow.cpp.
  void script(const std::string& command, nlohmann::json plan);
  // What the last start recorded: "args", "stdin", "stdinEnded", "env".
  nlohmann::json record() const;
  // The arguments of every start so far, in order.
  std::vector<std::vector<std::string>> starts() const;

 private:
  std::string exe_;
  nlohmann::json script_ = nlohmann::json::object();
};

// Changes the working folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& dir);
  ~WorkingFolder();

 private:
  std::filesystem::path old_;
};

// Sets (or, with none, removes) an environment variable for the life of the
// object.
class EnvVar {
 public:
  EnvVar(std::string name, const char* value);
  ~EnvVar();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pellumar::testing
