// fakedrive: one fake Google Drive account on 127.0.0.1, for runs of the
// built ferrow. It prints its base address ("http://127.0.0.1:PORT") as its
// first line and serves until SIGTERM (or SIGINT) or until its standard
// input closes.
//
// Control routes (never used by a Drive client):
//   POST   /_fake/reset     forget items, drives, sessions, faults, log, counts
//   POST   /_fake/seed      {"items":[{"type":"file","path":"a/b.txt","content":"x"},
//                            {"type":"folder"|"document"|"shortcut"|"dangling", ...}],
//                            "drives":[{"name":"Team","visible":true}],
//                            "access_tokens":[{"token":"t","expires_in":3600}],
//                            "refresh_tokens":["r"]}  -> {"ids":[...],"drives":[...]}
//   GET    /_fake/store     the store as JSON
//   GET    /_fake/log       the request log; DELETE clears it; ?format=text gives
//                           "MICROS METHOD ROUTE STATUS PATH?QUERY" lines (MICROS:
//                           since the fake started)
//   GET    /_fake/counts    requests per route
//   GET    /_fake/tree      what the store holds as text: "PATH/" or "PATH SIZE" lines
//   GET    /_fake/calls     requests per route as text: "ROUTE COUNT" lines
//   POST   /_fake/faults    [rule, ...] or {"rules":[...],"random":{"seed":1,"fraction":0.1}};
//                           DELETE clears them
//   POST   /_fake/release   lets stalled requests go on
//   GET    /_fake/clock     {"now":...}; POST {"advance":"1h"} moves it
//   POST   /_fake/quota     {"limit":N} or {} for none; "answer":{...} is the
//                           storageQuota about.get gives instead of the fake's figures
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flagset/flagset.h"
#include "base/platform/signals.h"
#include "base/platform/system.h"
#include "base/time/clock.h"
#include "testing/fake_drive.h"
#include "testing/fake_service.h"

using namespace ferrow;

int main(int argc, char** argv) {
  // Lines go out as printed ("\n", not "\r\n" on Windows), the arguments
  // in UTF-8.
  std::vector<std::string> args = platform::StartProgram(argc, argv);
  args.erase(args.begin());
  platform::BlockInterruptSignals();
  flagset::FlagSet flags("fakedrive");
  int port = 0;
  std::string client_id, client_secret, access_token, user_email, random_fraction;
  std::vector<std::string> refresh_tokens, faults;
  time::Duration access_ttl;
  int64_t quota = -1, random_seed = 1;
  bool sizes_only = false;
  testing::FakeDriveOptions defaults;
  (void)flags.IntVarP(&port, "port", "", 0, "Port on 127.0.0.1 (0: a free one)");
  (void)flags.StringVarP(&client_id, "client-id", "", defaults.client_id, "OAuth client id the token endpoint accepts");
  (void)flags.StringVarP(&client_secret, "client-secret", "", defaults.client_secret, "OAuth client secret");
  (void)flags.StringArrayVarP(&refresh_tokens, "refresh-token", "", {}, "A refresh token the token endpoint accepts");
  (void)flags.StringVarP(&access_token, "access-token", "", "", "An access token the API accepts");
  (void)flags.DurationVarP(&access_ttl, "access-token-expiry", "", time::Hour, "How long the access token lasts");
  (void)flags.StringVarP(&user_email, "user-email", "", defaults.user_email, "The account's address");
  (void)flags.Int64VarP(&quota, "quota", "", -1, "Storage quota in bytes (-1: none)");
  (void)flags.StringArrayVarP(&faults, "fault", "", {}, "A fault rule as JSON (see fake_drive.h)");
  (void)flags.StringVarP(&random_fraction, "random-fraction", "", "0", "Fraction of API requests that fail at random");
  (void)flags.Int64VarP(&random_seed, "random-seed", "", 1, "Seed of the random failures");
  (void)flags.BoolVarP(&sizes_only, "sizes-only", "", false, "Keep only sizes and checksums of content");
  if (Error err = flags.Parse(args)) {
    std::fprintf(stderr, "fakedrive: %s\n", err.Message().c_str());
    return 2;
  }
  char* end = nullptr;
  double fraction = std::strtod(random_fraction.c_str(), &end);
  if (*end || fraction < 0 || fraction > 1) {
    std::fprintf(stderr, "fakedrive: --random-fraction must be a number from 0 to 1\n");
    return 2;
  }
  std::vector<testing::FaultRule> rules;
  for (const auto& f : faults) {
    auto parsed = testing::ParseFaultRules(f);
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "fakedrive: --fault: %s\n", parsed.error.c_str());
      return 2;
    }
    rules.insert(rules.end(), parsed.rules.begin(), parsed.rules.end());
  }

  testing::FakeDriveOptions opts;
  opts.port = port;
  opts.client_id = client_id;
  opts.client_secret = client_secret;
  opts.user_email = user_email;
  opts.sizes_only = sizes_only;
  testing::FakeDrive drive(opts);
  if (drive.Port() <= 0) {
    std::fprintf(stderr, "fakedrive: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  for (auto& t : refresh_tokens) drive.AddRefreshToken(t);
  if (!access_token.empty()) drive.AddAccessToken(access_token, drive.Clock().Now().Add(access_ttl));
  if (quota >= 0) drive.SetQuotaLimit(quota);
  for (auto& r : rules) drive.AddFault(r);
  if (fraction > 0) drive.SetRandomFaults(static_cast<uint64_t>(random_seed), fraction);

  testing::ProgramEnd program_end;
  if (Error err = program_end.Start()) {
    std::fprintf(stderr, "fakedrive: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s\n", drive.URL().c_str());
  std::fflush(stdout);
  program_end.Wait();
  drive.Stop();
  std::fflush(stdout);
  std::_Exit(0);
}
