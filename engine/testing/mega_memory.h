// An in-memory Mega service for tests: accounts with their node trees,
// and clients of the mega backend's client interface over them.
//
//   auto svc = testing::MegaService::New();
//   svc->AddAccount("me", "secret");
//   auto old = backend::mega::SetClientFactory(svc->Factory());
//   std::string photos = svc->AddNode("me", svc->Top("me"), backend::mega::kFolder, "photos");
//   svc->FailAt(testing::MegaOp::UploadChunk, errors::New("boom"), 2);
//
// Clients of one account see one tree. Every change (folder creation,
// move, rename, delete, finished upload) is applied to the tree at once and
// then released to the event waiters: at once, 600 ms later on the
// service's clock, or never (SetEvents). Files are laid out in chunks of
// unequal sizes (1000, 3000, 9000, ... bytes, at most 1 MiB) unless a test
// sets a layout of its own. Counts of every operation and of the logins per
// account are kept for the tests to read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mega/client.h"
#include "base/errors/errors.h"
#include "base/time/clock.h"

namespace ferrow::testing {

// The operations a failure can be injected into and that are counted.
enum class MegaOp {
  Login, CreateDir, Move, Rename, Delete, Link, Quota, NewDownload, DownloadChunk, FinishDownload,
  NewUpload, UploadChunk, FinishUpload, WaitEvents
};

class MegaService : public std::enable_shared_from_this<MegaService> {
 public:
  enum class Events { Immediate, Late, Never };
  // What the last client made was given before logging in.
  struct Settings {
    bool httpClient = false;
    int retries = -1;
    bool https = false;
    bool logger = false;
    bool debugger = false;
  };
  using Layout = std::function<std::vector<int64_t>(int64_t size)>;

  static std::shared_ptr<MegaService> New(time::Clock& clock = time::SystemClock());
  explicit MegaService(time::Clock& clock);

  // AddAccount makes an account with its top folder, inbox and trash.
  void AddAccount(const std::string& user, const std::string& password);
  void SetPassword(const std::string& user, const std::string& password);
  // Factory makes clients of this service (held by them).
  backend::mega::ClientFactory Factory();

  // The identifiers of an account's top folder and trash.
  std::string Top(const std::string& user);
  std::string Trash(const std::string& user);
  // AddNode adds a node of any kind as the last child of parent and gives
  // its identifier; data is a file's contents.
  std::string AddNode(const std::string& user, const std::string& parent, int kind, const std::string& name,
                      const std::string& data = "");
  // Paths gives every node below the node from (the top folder when
  // empty), depth first in child order, as names joined by "/", folders
  // with a "/" at the end.
  std::vector<std::string> Paths(const std::string& user, const std::string& from = "");
  // The identifier of the first node along the path of names from the top
  // folder (or from), "" when there is none; and a file's contents.
  std::string Find(const std::string& user, const std::string& path, const std::string& from = "");
  std::optional<std::string> Data(const std::string& user, const std::string& path);

  void SetLayout(Layout layout);
  static std::vector<int64_t> DefaultLayout(int64_t size);
  // FailAt makes the next `times` calls of op fail with err; for the chunk
  // operations only those of chunk index (any chunk when -1).
  void FailAt(MegaOp op, Error err, int index = -1, int times = 1);
  // MacFailure makes every finished download fail its integrity check.
  void SetMacFailure(bool on);
  void SetEvents(Events events);
  void SetQuota(uint64_t total, uint64_t used);

  int Logins(const std::string& user);
  int Count(MegaOp op);
  // The chunk indexes downloaded and the sizes of the chunks uploaded, in
  // the order asked.
  std::vector<int> DownloadedChunks();
  std::vector<int64_t> UploadedChunks();
  Settings LastSettings();

  // ---- Used by the clients (under no lock of the caller) ----
  struct Entry;
  class Client;
  class NodeImpl;
  class Waiter;

 private:
  friend class Client;
  friend class NodeImpl;
  struct Fault {
    MegaOp op;
    Error err;
    int index;
    int times;
  };
  struct Account {
    std::string password;
    std::string top, inbox, trash;
    std::map<std::string, std::shared_ptr<Entry>> nodes;
    int logins = 0;
  };

  // Under mu_.
  Error faultLocked(MegaOp op, int index = -1);
  std::string addLocked(Account& a, const std::string& parent, int kind, const std::string& name, std::string data);
  Account& account(const std::string& user);
  void changedLocked();
  void releaseAll();
  void detachLocked(Account& a, Entry& e);
  void eraseLocked(Account& a, const std::string& id);
  std::shared_ptr<Entry> findLocked(Account& a, const std::string& from, const std::string& path);
  void pathsLocked(Account& a, const Entry& e, const std::string& prefix, std::vector<std::string>& out);

  time::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  uint64_t nextID_ = 1;
  Layout layout_;
  std::vector<Fault> faults_;
  bool macFailure_ = false;
  Events events_ = Events::Immediate;
  uint64_t quotaTotal_ = 1ULL << 40;
  uint64_t quotaUsed_ = 0;
  std::map<MegaOp, int> counts_;
  std::vector<int> downloaded_;
  std::vector<int64_t> uploaded_;
  Settings settings_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ferrow::testing
