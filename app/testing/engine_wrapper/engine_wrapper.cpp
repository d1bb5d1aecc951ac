// An engine in front of another one, for the app's tests. A test copies it
// where the runner looks for the engine and writes "<name>.wrap.json"
// beside it: {"log": file, "command": [program, ...], "extraArgs": [...]}.
// It adds its arguments, joined by blanks, as one line to the log, then runs
// the command with its own arguments and the extra ones after them in its
// place (its standard streams, its exit code; killing it kills the engine).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/core/platform/program_io.h"

namespace {
std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = pellumar::platform::utf8Arguments(argc, argv);
  if (args.empty()) return 99;
  std::ifstream settingsFile(pathOf(args[0] + ".wrap.json"));
  if (!settingsFile) return 98;
  const nlohmann::json settings = nlohmann::json::parse(settingsFile);
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  std::ofstream(pathOf(settings["log"].get<std::string>()), std::ios::app) << line << "\n";
  std::vector<std::string> command = settings["command"].get<std::vector<std::string>>();
  command.insert(command.end(), args.begin() + 1, args.end());
  for (const auto& a : settings.value("extraArgs", nlohmann::json::array())) command.push_back(a.get<std::string>());
  return pellumar::platform::runInPlace(command);
}
