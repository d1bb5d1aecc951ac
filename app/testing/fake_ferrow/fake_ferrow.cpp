// A scripted stand-in for the engine, for the app's tests. A test copies it
// where the runner looks for the engine and writes "<name>.script.json"
// beside it:
//   {"<command>": {"readStdin": bool,
//                  "steps": [{"out"|"err"|"outHex"|"errHex": "..."} or {"errRepeat": "...", "times": N}],
//                  "waitKill": bool, "exit": N}}
// The command is the first argument. A command's plan may be a list of
// plans: the first start of that command takes the first, the next start the
// next, and the last one stays for every later start (the count of starts is
// kept in "<name>.calls.json"). The fake reads standard input to its
// end first when asked, writes each step's bytes and flushes (pausing a
// little so that the reader sees the pieces apart), waits to be killed when
// asked, and exits with the code. Before the steps it writes
// "<name>.record.json": its arguments, what it read and its environment, and
// adds its arguments as one line to "<name>.starts.jsonl".
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "src/core/platform/program_io.h"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void writeAll(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // The runner starts it by its whole path.
  if (argc < 1 || !argv[0] || !*argv[0]) return 99;
  pellumar::platform::binaryStdio();
  const std::string base = argv[0];
  std::ifstream scriptFile(base + ".script.json");
  const nlohmann::json script = scriptFile ? nlohmann::json::parse(scriptFile) : nlohmann::json::object();
  const std::string command = argc > 1 ? argv[1] : "";
  nlohmann::json plan = script.contains(command) ? script[command] : nlohmann::json::object();
  if (plan.is_array()) {
    std::ifstream callsFile(base + ".calls.json");
    nlohmann::json calls = callsFile ? nlohmann::json::parse(callsFile) : nlohmann::json::object();
    const size_t done = calls.value(command, size_t(0));
    calls[command] = done + 1;
    std::ofstream(base + ".calls.json", std::ios::trunc) << calls.dump();
    plan = plan.empty() ? nlohmann::json::object() : plan[std::min(done, plan.size() - 1)];
  }

  nlohmann::json record;
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  if (plan.value("readStdin", false)) {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    record["stdin"] = in;
    record["stdinEnded"] = true;
  }
  record["env"] = nlohmann::json::object();
  for (char** e = pellumar::platform::environmentEntries(); *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    record["env"][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  {
    std::ofstream out(base + ".record.json", std::ios::trunc);
    out << record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::ofstream(base + ".starts.jsonl", std::ios::app)
        << record["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  for (const auto& step : plan.value("steps", nlohmann::json::array())) {
    if (step.contains("out")) writeAll(stdout, step["out"].get<std::string>());
    if (step.contains("err")) writeAll(stderr, step["err"].get<std::string>());
    if (step.contains("outHex")) writeAll(stdout, unhex(step["outHex"].get<std::string>()));
    if (step.contains("errHex")) writeAll(stderr, unhex(step["errHex"].get<std::string>()));
    if (step.contains("errRepeat")) {
      // As fast as the pipe takes it, in blocks of many lines.
      const std::string line = step["errRepeat"].get<std::string>();
      std::string block;
      for (int i = 0; i < 256; ++i) block += line;
      const int times = step.value("times", 1);
      for (int done = 0; done < times; done += 256)
        writeAll(stderr, times - done >= 256 ? block : block.substr(0, line.size() * size_t(times - done)));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (plan.value("waitKill", false)) {
    writeAll(stdout, "");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return plan.value("exit", 0);
}
