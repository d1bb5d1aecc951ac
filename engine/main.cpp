// The ferrow entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/backends.h"
#include "fs/config/startup.h"
#include "fs/version.h"
#include "lib/oauthutil/config.h"

int main(int argc, char** argv) {
  // Takes the environment as the program found it, before any thread runs.
  ferrow::fs::config::Startup(std::vector<std::string>(argv, argv + argc));
  ferrow::backend::RegisterBackends();
  ferrow::lib::oauthutil::InstallConfigOAuth();
  std::printf("ferrow %s\n", ferrow::fs::VersionString().c_str());
  return 0;
}
