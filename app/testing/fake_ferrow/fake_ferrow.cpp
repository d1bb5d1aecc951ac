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

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 99;
  const std::string base(self, size_t(n));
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
  for (char** e = environ; *e; ++e) {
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
    if (step.contains("out")) writeAll(1, step["out"].get<std::string>());
    if (step.contains("err")) writeAll(2, step["err"].get<std::string>());
    if (step.contains("outHex")) writeAll(1, unhex(step["outHex"].get<std::string>()));
    if (step.contains("errHex")) writeAll(2, unhex(step["errHex"].get<std::string>()));
    if (step.contains("errRepeat")) {
      // As fast as the pipe takes it, in blocks of many lines.
      const std::string line = step["errRepeat"].get<std::string>();
      std::string block;
      for (int i = 0; i < 256; ++i) block += line;
      const int times = step.value("times", 1);
      for (int done = 0; done < times; done += 256)
        writeAll(2, times - done >= 256 ? block : block.substr(0, line.size() * size_t(times - done)));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (plan.value("waitKill", false)) {
    writeAll(1, "");
    for (;;) pause();
  }
  return plan.value("exit", 0);
}
