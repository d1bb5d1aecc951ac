// The profile of the update test (app/testing/update_road), made and read
// through the app's core as the app keeps it: in the user's application
// data folder, its token in the user's protected store.
//
//   pellumar_road_profile make PASSWORD PHOTOS
//       a new profile "Road" as the setup screen makes it, with one account
//       of the local type (a folder standing for the cloud), its token, and
//       one encrypted pair over the folder PHOTOS; and the developer
//       folder's Google client file (the built-in client identifier)
//   pellumar_road_profile check PASSWORD
//       opens the first profile with the password and prints its accounts
//       (each with whether its token reads back) and its pairs, one a line;
//       fails when it does not open
//
// The output of `check` after `make` and after the update must be the same.
#include <QtCore/QCoreApplication>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "src/config/google_client.h"
#include "src/core/app_state/app_state.h"
#include "src/core/google/drive_client.h"
#include "src/core/models/datetime.h"
#include "src/core/platform/platform.h"

namespace fs = std::filesystem;
using namespace pellumar;
using pellumar::bench::await;

namespace {

int make(AppState& state, const std::string& password, const fs::path& photos) {
  await(state.init());
  if (state.stage() != AppState::Stage::setup) {
    std::fprintf(stderr, "a profile exists already\n");
    return 1;
  }
  fs::create_directories(photos);
  std::ofstream(photos / "IMG_0001.jpg", std::ios::binary) << "not really a photo";
  fs::create_directories(devFolder());
  std::ofstream(devFolder() / "google-client.json")
      << R"({"installed":{"client_id":")" << builtInGoogleClientId() << R"(","client_secret":"road-secret"}})";
  await(state.createProfile("Road", password));
  state.recoverySaved();
  const Account account{newAccountId(), "local", "This PC (road)"};
  const SyncPair pair{.id = newPairId(), .name = "Photos", .localPath = platform::utf8Of(photos), .accountId = account.id,
                      .cloudPath = "Pellumar/Photos", .encrypt = true, .mediaOnly = true, .mirrorDeletes = false};
  const ProfileData profile = state.profile()->copyWith({.accounts = std::vector{account}, .pairs = std::vector{pair}});
  await(state.repo().save(profile));
  await(state.repo().writeToken(profile.id, account.id, OAuthToken{"road-access", "road-refresh", now()}));
  std::printf("profile %s in %s\n", profile.id.c_str(), platform::utf8Of(state.repo().dirFor(profile.id)).c_str());
  return 0;
}

int check(AppState& state, const std::string& password) {
  await(state.init());
  if (state.stage() != AppState::Stage::locked) {
    std::fprintf(stderr, "no locked profile to open\n");
    return 1;
  }
  await(state.unlock(password));
  const ProfileData& profile = *state.profile();
  std::printf("profile %s \"%s\"\n", profile.id.c_str(), profile.name.c_str());
  for (const Account& a : profile.accounts) {
    const auto token = await(state.repo().readToken(profile.id, a.id));
    std::printf("account %s %s \"%s\" token %s\n", a.id.c_str(), a.type.c_str(), a.label.c_str(),
                token && token->refreshToken == "road-refresh" ? "kept" : "missing");
  }
  for (const SyncPair& p : profile.pairs) {
    std::printf("pair %s \"%s\" %s -> %s:%s%s\n", p.id.c_str(), p.name.c_str(), p.localPath.c_str(), p.accountId.c_str(),
                p.cloudPath.c_str(), p.encrypt ? " encrypted" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The arguments through Qt: whole on Windows, whatever their letters.
  const QStringList args = app.arguments();
  const std::string command = args.size() > 1 ? args[1].toStdString() : "";
  try {
    AppState state(AppState::Services::platform());
    if (command == "make" && args.size() == 4) return make(state, args[2].toStdString(), platform::pathFromQString(args[3]));
    if (command == "check" && args.size() == 3) return check(state, args[2].toStdString());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: pellumar_road_profile make PASSWORD PHOTOS | check PASSWORD\n");
  return 2;
}
