// The Mega API client as the mega backend sees it: a logged-in session
// that holds the account's node tree in memory, keeps it current from the
// service's events, and performs the folder, move, rename, delete, link,
// quota and chunked transfer requests.
//
// This header is the whole contract; an implementation is made through
// the factory installed with SetClientFactory (backend/mega/mega.h).
//
//   auto c = factory();
//   (*c)->SetRetries(10);
//   if (Error err = (*c)->Login(ctx, user, password, "")) ...
//   auto chain = (*c)->PathLookup((*c)->TopFolder(), {"photos", "2024"});
//
// Names are the encoded names stored in the account; the backend encodes
// and decodes them. A node is shared by the client's tree and its users;
// its fields follow the tree (a rename shows in every holder).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "base/time/time.h"

namespace ferrow::fs::fshttp {
class Client;
}  // namespace ferrow::fs::fshttp

namespace ferrow::backend::mega {

// Node kinds. 1 to 4 count as directories; other kinds are left out of
// listings.
inline constexpr int kFile = 0;
inline constexpr int kFolder = 1;
inline constexpr int kRoot = 2;   // the account's top folder
inline constexpr int kInbox = 3;
inline constexpr int kTrash = 4;

// ErrNotFound is the client's one not-found error, tested by identity.
inline const Error& ErrNotFound() {
  static const Error err = errors::Sentinel("Object (typically, node or user) not found");
  return err;
}

// One entry of the account's tree.
class Node {
 public:
  virtual ~Node() = default;
  virtual int Kind() const = 0;
  // The encoded name.
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual time::Time TimeStamp() const = 0;
  // The client's handle of the node.
  virtual std::string ID() const = 0;
};
using NodePtr = std::shared_ptr<Node>;

// A download of one file, in the chunks the client laid it out in.
class Download {
 public:
  virtual ~Download() = default;
  virtual int Chunks() const = 0;
  // The position and size of chunk id; an error for an index outside the
  // chunk list.
  virtual Result<std::pair<int64_t, int64_t>> ChunkLocation(int id) const = 0;
  // The plain bytes of chunk id.
  virtual Result<std::string> DownloadChunk(const Context& ctx, int id) = 0;
  // Finish checks the file's integrity over the chunks read ("MAC
  // verification failed" when it does not hold).
  virtual Error Finish(const Context& ctx) = 0;
};

// An upload of one file of a size known in advance.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual int Chunks() const = 0;
  // The position and size of chunk id in the client's layout.
  virtual Result<std::pair<int64_t, int64_t>> ChunkLocation(int id) const = 0;
  virtual Error UploadChunk(const Context& ctx, int id, std::string_view chunk) = 0;
  // Finish gives the new file's node, already in the client's tree.
  virtual Result<NodePtr> Finish(const Context& ctx) = 0;
};

// Released when the client next applies a batch of the service's events.
class EventWaiter {
 public:
  virtual ~EventWaiter() = default;
};
using EventWaiterPtr = std::shared_ptr<EventWaiter>;

// The account's quota and use, in bytes.
struct Quota {
  uint64_t Total = 0;
  uint64_t Used = 0;
};

using ClientLogger = std::function<void(std::string_view message)>;

class Client {
 public:
  virtual ~Client() = default;

  // Settings, made before Login.
  virtual void SetHTTPClient(std::shared_ptr<fs::fshttp::Client> client) = 0;
  virtual void SetRetries(int retries) = 0;
  virtual void SetHTTPS(bool https) = 0;
  virtual void SetLogger(ClientLogger info) = 0;
  virtual void SetDebugger(ClientLogger debug) = 0;

  // Login loads the account's node tree; mfa is the second-factor code.
  virtual Error Login(const Context& ctx, std::string_view user, std::string_view password,
                      std::string_view mfa) = 0;

  // The node of kind kRoot and the node of kind kTrash.
  virtual NodePtr TopFolder() = 0;
  virtual NodePtr Trash() = 0;
  // PathLookup gives one node per name, each the first child of the one
  // before whose name equals the name byte for byte; ErrNotFound when a
  // name is missing, an error for a null start.
  virtual Result<std::vector<NodePtr>> PathLookup(const NodePtr& start, const std::vector<std::string>& names) = 0;
  // Children from the tree in memory, in the tree's order.
  virtual Result<std::vector<NodePtr>> Children(const NodePtr& node) = 0;
  // LookupByID gives the node of a handle, or null.
  virtual NodePtr LookupByID(std::string_view id) = 0;

  virtual Result<NodePtr> CreateDir(const Context& ctx, std::string_view name, const NodePtr& parent) = 0;
  virtual Error Move(const Context& ctx, const NodePtr& node, const NodePtr& parent) = 0;
  virtual Error Rename(const Context& ctx, const NodePtr& node, std::string_view name) = 0;
  // Delete removes the node for good with permanent set, else moves it
  // into the trash.
  virtual Error Delete(const Context& ctx, const NodePtr& node, bool permanent) = 0;
  // Link gives a public link to the node, carrying its key with includeKey.
  virtual Result<std::string> Link(const Context& ctx, const NodePtr& node, bool includeKey) = 0;
  virtual Result<Quota> GetQuota(const Context& ctx) = 0;

  // WaitEventsStart gives a waiter released by the next batch of events;
  // WaitEvents returns when it is released (true) or limit has passed.
  virtual EventWaiterPtr WaitEventsStart() = 0;
  virtual bool WaitEvents(const EventWaiterPtr& waiter, time::Duration limit) = 0;

  virtual Result<std::unique_ptr<Download>> NewDownload(const Context& ctx, const NodePtr& node) = 0;
  virtual Result<std::unique_ptr<Upload>> NewUpload(const Context& ctx, const NodePtr& parent, std::string_view name,
                                                    int64_t size) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Makes a new client, not yet logged in.
using ClientFactory = std::function<Result<ClientPtr>()>;

}  // namespace ferrow::backend::mega
