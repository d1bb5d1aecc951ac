// The fixture of the mega backend's tests: an in-memory service installed
// as the client factory, one fresh account per test, and remotes over it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backend/mega/mega.h"
#include "base/context/context.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/newfs.h"
#include "testing/mega_memory.h"

namespace ferrow::backend::mega {

// A fixture that derives from this and overrides SetUp or TearDown must call the base version,
// since user, svc and previous are filled here and the client factory is swapped for the length of
// one test.
class MegaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The flag is static, so Register runs once per process however many tests are run.
    std::call_once(once, [] { Register(); });
    // The counter is shared by all tests, so no two of them get the same user name and stored
    // nodes do not mix.
    static std::atomic<int> accounts{0};
    user = "user" + std::to_string(++accounts) + "@example.com";
    // clock() is virtual, and calling it from SetUp rather than a constructor lets a derived
    // fixture's override take effect.
    svc = ferrow::testing::MegaService::New(clock());
    svc->AddAccount(user, password);
    previous = SetClientFactory(svc->Factory());
  }
  // Puts back the factory that SetUp displaced, so code running after the test does not reach this
  // service.
  void TearDown() override { SetClientFactory(previous); }

  // The clock of the service's event waits.
  virtual time::Clock& clock() { return time::SystemClock(); }

  // An empty pass stands for the account's real password; a different one gives settings whose
  // login does not match the account.
  fs::config::configmap::Simple Settings(const std::string& pass = "") const {
    fs::config::configmap::Simple s;
    s.Set("user", user);
    s.Set("pass", fs::config::obscure::MustObscure(pass.empty() ? password : pass));
    return s;
  }
  // The remote of root, and the error NewFs gave with it.
  std::pair<std::shared_ptr<Fs>, Error> MakeWithError(const std::string& root,
                                                      fs::config::configmap::Simple settings) {
    Result<fs::FsPtr> made = Fs::NewFs(ctx, "m", root, settings);
    if (made) return {std::dynamic_pointer_cast<Fs>(*made), nullptr};
    // A root that names a file comes back as an error carrying the parent remote, so here both
    // halves of the pair are set.
    if (const auto* isFile = As<fs::PathIsFileError>(made.error())) {
      return {std::dynamic_pointer_cast<Fs>(isFile->Parent()), made.error()};
    }
    return {nullptr, made.error()};
  }
  std::shared_ptr<Fs> Make(const std::string& root = "", fs::config::configmap::Simple settings = {}) {
    // Settings without a user are replaced whole, other keys included; to add an option, start
    // from Settings().
    if (!settings.Get("user")) settings = Settings();
    auto [f, err] = MakeWithError(root, std::move(settings));
    EXPECT_FALSE(err) << err.Message();
    return f;
  }
  // A folder and a file below the top folder, by path of names.
  std::string Folder(const std::string& path) {
    std::string at = svc->Top(user);
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Folders already there are reused, so "a/b" after "a/c" adds only "b".
      std::string next = svc->Find(user, name, at);
      at = next.empty() ? svc->AddNode(user, at, kFolder, name) : next;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return at;
  }
  // Missing parent folders are made, but an existing file is not looked up: each call adds a node.
  std::string File(const std::string& path, const std::string& data) {
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? svc->Top(user) : Folder(path.substr(0, slash));
    return svc->AddNode(user, parent, kFile, slash == std::string::npos ? path : path.substr(slash + 1), data);
  }

  Context ctx = context::Background();
  std::string user;
  const std::string password = "correct horse";
  std::shared_ptr<ferrow::testing::MegaService> svc;
  ClientFactory previous;
};

}  // namespace ferrow::backend::mega
