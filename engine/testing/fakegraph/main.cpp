// fake-graph: one fake Microsoft Graph drive on 127.0.0.1, for runs of the
// built ferrow. It prints, one per line, "fake-graph listening on
// http://127.0.0.1:PORT", the drive identifier, the drive type and a token
// JSON it accepts (for FERROW_CONFIG_<REMOTE>_TOKEN), and serves until
// SIGTERM (or SIGINT) or until its standard input closes. Each
// --extra-drive adds a drive of that type, printed after the token line as
// its identifier and type.
//
// Control routes (never used by a Graph client):
//   POST   /_fake/faults    [rule, ...] or one rule (see fake_graph.h); DELETE clears them
//   GET    /_fake/log       the request log; DELETE clears it
//   GET    /_fake/tree      every drive's items
//   POST   /_fake/reset     forget items, extra drives, sites, faults and the log

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/flagset/flagset.h"
#include "base/platform/files.h"
#include "base/platform/signals.h"
#include "base/platform/system.h"
#include "testing/fake_graph.h"
#include "testing/fake_service.h"

using namespace ferrow;

namespace {

time::Time ModTime(const std::filesystem::path& p) {
  auto st = platform::Stat(p.string());
  return st ? st->mtime : time::Time::Unix(0);
}

// Copies the folder dir below parent, names and times kept.
bool Seed(testing::FakeGraph& graph, const std::string& parent, const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) entries.push_back(e);
  if (ec) {
    std::fprintf(stderr, "fake-graph: --seed: %s: %s\n", dir.string().c_str(), ec.message().c_str());
    return false;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      std::string id = graph.AddFolder(parent, name, ModTime(e.path()));
      if (id.empty() || !Seed(graph, id, e.path())) return false;
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      if (graph.AddFile(parent, name, data.str(), ModTime(e.path())).empty()) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines go out as printed ("\n", not "\r\n" on Windows), the arguments
  // in UTF-8.
  std::vector<std::string> args = platform::StartProgram(argc, argv);
  args.erase(args.begin());
  platform::BlockInterruptSignals();
  flagset::FlagSet flags("fake-graph");
  int port = 0;
  std::string drive_type, seed, client_id, client_secret;
  std::vector<std::string> faults, extra_drives;
  (void)flags.IntVarP(&port, "port", "", 0, "Port on 127.0.0.1 (0: a free one)");
  (void)flags.StringVarP(&drive_type, "drive-type", "", "personal", "personal, business or documentLibrary");
  (void)flags.StringVarP(&seed, "seed", "", "", "A local folder that becomes the drive's tree");
  (void)flags.StringVarP(&client_id, "client-id", "", "", "OAuth client id the token endpoint accepts (empty: any)");
  (void)flags.StringVarP(&client_secret, "client-secret", "", "", "OAuth client secret");
  (void)flags.StringArrayVarP(&faults, "fault", "", {}, "A fault rule as JSON (see fake_graph.h)");
  (void)flags.StringArrayVarP(&extra_drives, "extra-drive", "", {},
                              "Another drive of this type (each printed after the token line as ID and type)");
  if (Error err = flags.Parse(args)) {
    std::fprintf(stderr, "fake-graph: %s\n", err.Message().c_str());
    return 2;
  }
  if (drive_type != "personal" && drive_type != "business" && drive_type != "documentLibrary") {
    std::fprintf(stderr, "fake-graph: --drive-type must be personal, business or documentLibrary\n");
    return 2;
  }
  for (const auto& t : extra_drives) {
    if (t != "personal" && t != "business" && t != "documentLibrary") {
      std::fprintf(stderr, "fake-graph: --extra-drive must be personal, business or documentLibrary\n");
      return 2;
    }
  }
  std::vector<testing::GraphFaultRule> rules;
  for (const auto& f : faults) {
    auto parsed = testing::ParseGraphFaultRules(f);
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "fake-graph: --fault: %s\n", parsed.error.c_str());
      return 2;
    }
    rules.insert(rules.end(), parsed.rules.begin(), parsed.rules.end());
  }

  testing::FakeGraphOptions opts;
  opts.port = port;
  opts.drive_type = drive_type;
  opts.client_id = client_id;
  opts.client_secret = client_secret;
  testing::FakeGraph graph(opts);
  if (graph.Port() <= 0) {
    std::fprintf(stderr, "fake-graph: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  const std::string drive = graph.DefaultDriveID();
  if (!seed.empty() && !Seed(graph, graph.RootID(drive), seed)) return 1;
  for (auto& r : rules) graph.AddFault(r);

  testing::ProgramEnd program_end;
  if (Error err = program_end.Start()) {
    std::fprintf(stderr, "fake-graph: %s\n", err.Message().c_str());
    return 1;
  }
  std::vector<std::string> extra_ids;
  for (const auto& t : extra_drives) extra_ids.push_back(graph.AddDrive(t, t == "personal" ? "OneDrive" : "Documents"));
  std::printf("fake-graph listening on %s\n%s\n%s\n%s\n", graph.URL().c_str(), drive.c_str(),
              graph.DriveType(drive).c_str(), graph.TokenJSON().c_str());
  for (const auto& id : extra_ids) std::printf("%s %s\n", id.c_str(), graph.DriveType(id).c_str());
  std::fflush(stdout);
  program_end.Wait();
  // The servers stop before the process ends, their threads out of every
  // socket call: under Wine a process ended while its threads wait on
  // sockets may never finish ending (a lock of Wine's stays held by a
  // thread ended inside a call), and then holds its pipes and the
  // connections it had for ever.
  graph.Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
