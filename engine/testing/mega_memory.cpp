#include "testing/mega_memory.h"

#include <algorithm>

#include "base/strfmt/format.h"

namespace ferrow::testing {

namespace mega = backend::mega;

struct MegaService::Entry {
  std::string id;
  int kind = mega::kFile;
  std::string name;
  std::string data;
  time::Time stamp;
  std::string parent;
  std::vector<std::string> children;
  bool gone = false;
};

class MegaService::Waiter final : public mega::EventWaiter {
 public:
  // Whichever comes first, the events or the time limit, decides.
  void Release() {
    std::lock_guard lock(mu);
    if (!timedOut) released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool timedOut = false;
};

// A node as the clients hand it out: its fields are read from the tree.
class MegaService::NodeImpl final : public mega::Node {
 public:
  NodeImpl(std::shared_ptr<MegaService> svc, std::shared_ptr<Entry> e) : svc_(std::move(svc)), e_(std::move(e)) {}
  int Kind() const override {
    std::lock_guard lock(svc_->mu_);
    return e_->kind;
  }
  std::string Name() const override {
    std::lock_guard lock(svc_->mu_);
    return e_->name;
  }
  int64_t Size() const override {
    std::lock_guard lock(svc_->mu_);
    return static_cast<int64_t>(e_->data.size());
  }
  time::Time TimeStamp() const override {
    std::lock_guard lock(svc_->mu_);
    return e_->stamp;
  }
  std::string ID() const override { return e_->id; }
  const std::shared_ptr<Entry>& entry() const { return e_; }

 private:
  std::shared_ptr<MegaService> svc_;
  std::shared_ptr<Entry> e_;
};

namespace {

using Location = std::pair<int64_t, int64_t>;

std::vector<Location> Locations(const std::vector<int64_t>& sizes) {
  std::vector<Location> out;
  int64_t pos = 0;
  for (int64_t s : sizes) {
    out.emplace_back(pos, s);
    pos += s;
  }
  return out;
}

Result<Location> LocationOf(const std::vector<Location>& chunks, int id) {
  if (id < 0 || static_cast<std::size_t>(id) >= chunks.size()) {
    return Unexpected(errors::New("chunk id %d out of range", id));
  }
  return chunks[static_cast<std::size_t>(id)];
}

}  // namespace

class MegaService::Client final : public mega::Client {
 public:
  explicit Client(std::shared_ptr<MegaService> svc) : svc_(std::move(svc)) {}

  void SetHTTPClient(std::shared_ptr<fs::fshttp::Client> client) override {
    std::lock_guard lock(svc_->mu_);
    svc_->settings_ = {};
    svc_->settings_.httpClient = client != nullptr;
  }
  void SetRetries(int retries) override {
    std::lock_guard lock(svc_->mu_);
    svc_->settings_.retries = retries;
  }
  void SetHTTPS(bool https) override {
    std::lock_guard lock(svc_->mu_);
    svc_->settings_.https = https;
  }
  void SetLogger(mega::ClientLogger info) override {
    std::lock_guard lock(svc_->mu_);
    svc_->settings_.logger = info != nullptr;
    info_ = std::move(info);
  }
  void SetDebugger(mega::ClientLogger debug) override {
    std::lock_guard lock(svc_->mu_);
    svc_->settings_.debugger = debug != nullptr;
    debug_ = std::move(debug);
  }

  // A login tells the loggers, outside the service's lock.
  Error Login(const Context& /*ctx*/, std::string_view user, std::string_view password,
              std::string_view /*mfa*/) override {
    std::size_t nodes = 0;
    {
      std::lock_guard lock(svc_->mu_);
      auto it = svc_->accounts_.find(std::string(user));
      if (it != svc_->accounts_.end()) ++it->second.logins;
      if (Error err = svc_->faultLocked(MegaOp::Login)) return err;
      if (it == svc_->accounts_.end() || it->second.password != password) {
        return errors::New("login failed: wrong user name or password");
      }
      user_ = std::string(user);
      nodes = it->second.nodes.size();
    }
    if (info_) info_("logged in");
    if (debug_) debug_(strfmt::Sprintf("loaded %d nodes", nodes));
    return nullptr;
  }

  mega::NodePtr TopFolder() override { return special(&Account::top); }
  mega::NodePtr Trash() override { return special(&Account::trash); }

  Result<std::vector<mega::NodePtr>> PathLookup(const mega::NodePtr& start,
                                                const std::vector<std::string>& names) override {
    if (!start) return Unexpected(errors::New("path lookup from no node"));
    std::lock_guard lock(svc_->mu_);
    Account* a = acct();
    if (a == nullptr) return Unexpected(errors::New("not logged in"));
    std::shared_ptr<Entry> at = live(*a, start);
    if (!at) return Unexpected(mega::ErrNotFound());
    std::vector<mega::NodePtr> chain;
    for (const std::string& name : names) {
      std::shared_ptr<Entry> next;
      for (const std::string& id : at->children) {
        auto& child = a->nodes.at(id);
        if (child->name == name) {
          next = child;
          break;
        }
      }
      if (!next) return Unexpected(mega::ErrNotFound());
      chain.push_back(node(next));
      at = std::move(next);
    }
    return chain;
  }

  Result<std::vector<mega::NodePtr>> Children(const mega::NodePtr& n) override {
    if (!n) return Unexpected(errors::New("children of no node"));
    std::lock_guard lock(svc_->mu_);
    Account* a = acct();
    if (a == nullptr) return Unexpected(errors::New("not logged in"));
    std::shared_ptr<Entry> e = live(*a, n);
    if (!e) return Unexpected(mega::ErrNotFound());
    std::vector<mega::NodePtr> out;
    for (const std::string& id : e->children) out.push_back(node(a->nodes.at(id)));
    return out;
  }

  mega::NodePtr LookupByID(std::string_view id) override {
    std::lock_guard lock(svc_->mu_);
    Account* a = acct();
    if (a == nullptr) return nullptr;
    auto it = a->nodes.find(std::string(id));
    return it == a->nodes.end() ? nullptr : node(it->second);
  }

  Result<mega::NodePtr> CreateDir(const Context& /*ctx*/, std::string_view name, const mega::NodePtr& parent) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::CreateDir)) return Unexpected(err);
    Account* a = acct();
    if (a == nullptr || !parent) return Unexpected(errors::New("create folder: bad parent"));
    std::shared_ptr<Entry> p = live(*a, parent);
    if (!p || p->kind == mega::kFile) return Unexpected(errors::New("create folder: parent is not a folder"));
    std::string id = svc_->addLocked(*a, p->id, mega::kFolder, std::string(name), "");
    svc_->changedLocked();
    return node(a->nodes.at(id));
  }

  Error Move(const Context& /*ctx*/, const mega::NodePtr& n, const mega::NodePtr& parent) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::Move)) return err;
    Account* a = acct();
    if (a == nullptr || !n || !parent) return errors::New("move: no node");
    std::shared_ptr<Entry> e = live(*a, n);
    std::shared_ptr<Entry> p = live(*a, parent);
    if (!e || !p) return mega::ErrNotFound();
    if (p->kind == mega::kFile || e->kind >= mega::kRoot) return errors::New("move: not allowed");
    svc_->detachLocked(*a, *e);
    e->parent = p->id;
    p->children.push_back(e->id);
    svc_->changedLocked();
    return nullptr;
  }

  Error Rename(const Context& /*ctx*/, const mega::NodePtr& n, std::string_view name) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::Rename)) return err;
    Account* a = acct();
    std::shared_ptr<Entry> e = a && n ? live(*a, n) : nullptr;
    if (!e) return mega::ErrNotFound();
    e->name = std::string(name);
    svc_->changedLocked();
    return nullptr;
  }

  Error Delete(const Context& /*ctx*/, const mega::NodePtr& n, bool permanent) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::Delete)) return err;
    Account* a = acct();
    std::shared_ptr<Entry> e = a && n ? live(*a, n) : nullptr;
    if (!e) return mega::ErrNotFound();
    if (e->kind >= mega::kRoot && e->kind <= mega::kTrash) return errors::New("delete: not allowed");
    svc_->detachLocked(*a, *e);
    if (permanent) {
      svc_->eraseLocked(*a, e->id);
    } else {
      e->parent = a->trash;
      a->nodes.at(a->trash)->children.push_back(e->id);
    }
    svc_->changedLocked();
    return nullptr;
  }

  Result<std::string> Link(const Context& /*ctx*/, const mega::NodePtr& n, bool includeKey) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::Link)) return Unexpected(err);
    Account* a = acct();
    std::shared_ptr<Entry> e = a && n ? live(*a, n) : nullptr;
    if (!e) return Unexpected(mega::ErrNotFound());
    std::string link = strfmt::Sprintf("https://mega.invalid/%s/%s", e->kind == mega::kFile ? "file" : "folder", e->id);
    if (includeKey) link += "#key-" + e->id;
    return link;
  }

  Result<mega::Quota> GetQuota(const Context& /*ctx*/) override {
    std::lock_guard lock(svc_->mu_);
    if (Error err = svc_->faultLocked(MegaOp::Quota)) return Unexpected(err);
    return mega::Quota{svc_->quotaTotal_, svc_->quotaUsed_};
  }

  mega::EventWaiterPtr WaitEventsStart() override {
    auto w = std::make_shared<Waiter>();
    std::lock_guard lock(svc_->mu_);
    svc_->waiters_.push_back(w);
    return w;
  }

  bool WaitEvents(const mega::EventWaiterPtr& waiter, time::Duration limit) override {
    {
      std::lock_guard lock(svc_->mu_);
      ++svc_->counts_[MegaOp::WaitEvents];
    }
    auto w = std::static_pointer_cast<Waiter>(waiter);
    std::unique_lock lock(w->mu);
    if (w->released) return true;
    time::TimerId timer = svc_->clock_.AfterFunc(limit, [w] {
      std::lock_guard l(w->mu);
      if (!w->released) w->timedOut = true;
      w->cv.notify_all();
    });
    w->cv.wait(lock, [&] { return w->released || w->timedOut; });
    const bool released = w->released;
    lock.unlock();
    svc_->clock_.StopTimer(timer);
    return released;
  }

  Result<std::unique_ptr<mega::Download>> NewDownload(const Context& ctx, const mega::NodePtr& n) override;
  Result<std::unique_ptr<mega::Upload>> NewUpload(const Context& ctx, const mega::NodePtr& parent,
                                                  std::string_view name, int64_t size) override;

  // Under the service's lock.
  Account* acct() {
    if (user_.empty()) return nullptr;
    return &svc_->accounts_.at(user_);
  }
  mega::NodePtr node(const std::shared_ptr<Entry>& e) { return std::make_shared<NodeImpl>(svc_, e); }
  // The node's entry while it is in the tree.
  static std::shared_ptr<Entry> live(Account& a, const mega::NodePtr& n) {
    auto it = a.nodes.find(n->ID());
    return it == a.nodes.end() ? nullptr : it->second;
  }

  const std::shared_ptr<MegaService>& svc() const { return svc_; }

 private:
  mega::NodePtr special(std::string Account::*which) {
    std::lock_guard lock(svc_->mu_);
    Account* a = acct();
    return a == nullptr ? nullptr : node(a->nodes.at(a->*which));
  }

  std::shared_ptr<MegaService> svc_;
  std::string user_;
  mega::ClientLogger info_;
  mega::ClientLogger debug_;
};

namespace {

class MemDownload final : public mega::Download {
 public:
  MemDownload(std::shared_ptr<MegaService> svc, std::string data, std::vector<Location> chunks,
              std::function<Error(MegaOp, int)> fault, std::function<void(int)> fetched, std::function<bool()> mac)
      : svc_(std::move(svc)), data_(std::move(data)), chunks_(std::move(chunks)), fault_(std::move(fault)),
        fetched_(std::move(fetched)), mac_(std::move(mac)) {}
  int Chunks() const override { return static_cast<int>(chunks_.size()); }
  Result<Location> ChunkLocation(int id) const override { return LocationOf(chunks_, id); }
  Result<std::string> DownloadChunk(const Context& /*ctx*/, int id) override {
    if (Error err = fault_(MegaOp::DownloadChunk, id)) return Unexpected(err);
    Result<Location> loc = LocationOf(chunks_, id);
    if (!loc) return Unexpected(loc.error());
    fetched_(id);
    return data_.substr(static_cast<std::size_t>(loc->first), static_cast<std::size_t>(loc->second));
  }
  Error Finish(const Context& /*ctx*/) override {
    if (Error err = fault_(MegaOp::FinishDownload, -1)) return err;
    if (mac_()) return errors::New("MAC verification failed");
    return nullptr;
  }

 private:
  std::shared_ptr<MegaService> svc_;
  std::string data_;
  std::vector<Location> chunks_;
  std::function<Error(MegaOp, int)> fault_;
  std::function<void(int)> fetched_;
  std::function<bool()> mac_;
};

}  // namespace

// An upload: chunks are taken in any order, each of its exact size; the
// file appears only when it is finished with every chunk in.
class MemUpload final : public mega::Upload {
 public:
  MemUpload(std::shared_ptr<MegaService::Client> client, std::string parent, std::string name, int64_t size,
            std::vector<Location> chunks, std::function<Error(MegaOp, int)> fault,
            std::function<Result<mega::NodePtr>(const std::string&, const std::string&, std::string)> finish,
            std::function<void(int64_t)> received)
      : client_(std::move(client)), parent_(std::move(parent)), name_(std::move(name)),
        data_(static_cast<std::size_t>(size), '\0'), chunks_(std::move(chunks)), have_(chunks_.size(), false),
        fault_(std::move(fault)), finish_(std::move(finish)), received_(std::move(received)) {}
  int Chunks() const override { return static_cast<int>(chunks_.size()); }
  Result<Location> ChunkLocation(int id) const override { return LocationOf(chunks_, id); }
  Error UploadChunk(const Context& /*ctx*/, int id, std::string_view chunk) override {
    if (Error err = fault_(MegaOp::UploadChunk, id)) return err;
    Result<Location> loc = LocationOf(chunks_, id);
    if (!loc) return loc.error();
    received_(static_cast<int64_t>(chunk.size()));
    if (static_cast<int64_t>(chunk.size()) != loc->second) {
      return errors::New("chunk %d has %d bytes, not %d", id, chunk.size(), loc->second);
    }
    std::copy(chunk.begin(), chunk.end(), data_.begin() + loc->first);
    have_[static_cast<std::size_t>(id)] = true;
    return nullptr;
  }
  Result<mega::NodePtr> Finish(const Context& /*ctx*/) override {
    if (Error err = fault_(MegaOp::FinishUpload, -1)) return Unexpected(err);
    if (std::find(have_.begin(), have_.end(), false) != have_.end()) {
      return Unexpected(errors::New("upload finished before every chunk was sent"));
    }
    return finish_(parent_, name_, data_);
  }

 private:
  std::shared_ptr<MegaService::Client> client_;
  std::string parent_;
  std::string name_;
  std::string data_;
  std::vector<Location> chunks_;
  std::vector<bool> have_;
  std::function<Error(MegaOp, int)> fault_;
  std::function<Result<mega::NodePtr>(const std::string&, const std::string&, std::string)> finish_;
  std::function<void(int64_t)> received_;
};

Result<std::unique_ptr<mega::Download>> MegaService::Client::NewDownload(const Context& /*ctx*/,
                                                                         const mega::NodePtr& n) {
  std::lock_guard lock(svc_->mu_);
  if (Error err = svc_->faultLocked(MegaOp::NewDownload)) return Unexpected(err);
  Account* a = acct();
  std::shared_ptr<Entry> e = a && n ? live(*a, n) : nullptr;
  if (!e) return Unexpected(mega::ErrNotFound());
  if (e->kind != mega::kFile) return Unexpected(errors::New("download of a folder"));
  auto svc = svc_;
  std::vector<int64_t> sizes = svc_->layout_(static_cast<int64_t>(e->data.size()));
  return std::unique_ptr<mega::Download>(std::make_unique<MemDownload>(
      svc_, e->data, Locations(sizes),
      [svc](MegaOp op, int id) {
        std::lock_guard l(svc->mu_);
        return svc->faultLocked(op, id);
      },
      [svc](int id) {
        std::lock_guard l(svc->mu_);
        svc->downloaded_.push_back(id);
      },
      [svc] {
        std::lock_guard l(svc->mu_);
        return svc->macFailure_;
      }));
}

Result<std::unique_ptr<mega::Upload>> MegaService::Client::NewUpload(const Context& /*ctx*/,
                                                                     const mega::NodePtr& parent,
                                                                     std::string_view name, int64_t size) {
  std::lock_guard lock(svc_->mu_);
  if (Error err = svc_->faultLocked(MegaOp::NewUpload)) return Unexpected(err);
  Account* a = acct();
  std::shared_ptr<Entry> p = a && parent ? live(*a, parent) : nullptr;
  if (!p || p->kind == mega::kFile) return Unexpected(errors::New("upload: parent is not a folder"));
  if (size < 0) return Unexpected(errors::New("upload: size unknown"));
  auto svc = svc_;
  const std::string user = user_;
  std::vector<int64_t> sizes = svc_->layout_(size);
  auto self = std::make_shared<Client>(*this);
  return std::unique_ptr<mega::Upload>(std::make_unique<MemUpload>(
      self, p->id, std::string(name), size, Locations(sizes),
      [svc](MegaOp op, int id) {
        std::lock_guard l(svc->mu_);
        return svc->faultLocked(op, id);
      },
      [svc, user, self](const std::string& parentID, const std::string& leaf,
                        std::string data) -> Result<mega::NodePtr> {
        std::lock_guard l(svc->mu_);
        Account& acc = svc->accounts_.at(user);
        auto it = acc.nodes.find(parentID);
        if (it == acc.nodes.end()) return Unexpected(errors::New("upload: parent is gone"));
        std::string id = svc->addLocked(acc, parentID, mega::kFile, leaf, std::move(data));
        svc->changedLocked();
        return self->node(acc.nodes.at(id));
      },
      [svc](int64_t n) {
        std::lock_guard l(svc->mu_);
        svc->uploaded_.push_back(n);
      }));
}

// ---- The service ----

std::shared_ptr<MegaService> MegaService::New(time::Clock& clock) { return std::make_shared<MegaService>(clock); }

MegaService::MegaService(time::Clock& clock) : clock_(clock), layout_(DefaultLayout) {}

std::vector<int64_t> MegaService::DefaultLayout(int64_t size) {
  std::vector<int64_t> out;
  int64_t chunk = 1000;
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min(chunk, left);
    out.push_back(n);
    left -= n;
    chunk = std::min<int64_t>(chunk * 3, 1 << 20);
  }
  return out;
}

void MegaService::AddAccount(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  Account& a = accounts_[user];
  a.password = password;
  a.top = addLocked(a, "", mega::kRoot, "Cloud Drive", "");
  a.inbox = addLocked(a, "", mega::kInbox, "Inbox", "");
  a.trash = addLocked(a, "", mega::kTrash, "Rubbish Bin", "");
}

void MegaService::SetPassword(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  account(user).password = password;
}

mega::ClientFactory MegaService::Factory() {
  std::weak_ptr<MegaService> weak = weak_from_this();
  return [weak]() -> Result<mega::ClientPtr> {
    auto svc = weak.lock();
    if (!svc) return Unexpected(errors::New("the Mega test service is gone"));
    return mega::ClientPtr(std::make_shared<Client>(svc));
  };
}

MegaService::Account& MegaService::account(const std::string& user) { return accounts_.at(user); }

std::string MegaService::Top(const std::string& user) {
  std::lock_guard lock(mu_);
  return account(user).top;
}

std::string MegaService::Trash(const std::string& user) {
  std::lock_guard lock(mu_);
  return account(user).trash;
}

std::string MegaService::addLocked(Account& a, const std::string& parent, int kind, const std::string& name,
                                   std::string data) {
  auto e = std::make_shared<Entry>();
  e->id = strfmt::Sprintf("H%07d", nextID_++);
  e->kind = kind;
  e->name = name;
  e->data = std::move(data);
  e->stamp = clock_.Now();
  e->parent = parent;
  if (!parent.empty()) a.nodes.at(parent)->children.push_back(e->id);
  a.nodes.emplace(e->id, e);
  return e->id;
}

std::string MegaService::AddNode(const std::string& user, const std::string& parent, int kind,
                                 const std::string& name, const std::string& data) {
  std::lock_guard lock(mu_);
  return addLocked(account(user), parent, kind, name, data);
}

void MegaService::detachLocked(Account& a, Entry& e) {
  auto it = a.nodes.find(e.parent);
  if (it == a.nodes.end()) return;
  auto& siblings = it->second->children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), e.id), siblings.end());
}

void MegaService::eraseLocked(Account& a, const std::string& id) {
  auto it = a.nodes.find(id);
  if (it == a.nodes.end()) return;
  std::shared_ptr<Entry> e = it->second;
  for (const std::string& child : e->children) eraseLocked(a, child);
  e->gone = true;
  a.nodes.erase(id);
}

std::shared_ptr<MegaService::Entry> MegaService::findLocked(Account& a, const std::string& from,
                                                            const std::string& path) {
  std::shared_ptr<Entry> at = a.nodes.at(from.empty() ? a.top : from);
  if (path.empty()) return at;
  std::size_t start = 0;
  while (at) {
    std::size_t end = path.find('/', start);
    const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::shared_ptr<Entry> next;
    for (const std::string& id : at->children) {
      if (a.nodes.at(id)->name == name) {
        next = a.nodes.at(id);
        break;
      }
    }
    at = std::move(next);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return at;
}

void MegaService::pathsLocked(Account& a, const Entry& e, const std::string& prefix, std::vector<std::string>& out) {
  for (const std::string& id : e.children) {
    const Entry& child = *a.nodes.at(id);
    const std::string p = prefix + child.name;
    if (child.kind == mega::kFile) {
      out.push_back(p);
    } else {
      out.push_back(p + "/");
      pathsLocked(a, child, p + "/", out);
    }
  }
}

std::vector<std::string> MegaService::Paths(const std::string& user, const std::string& from) {
  std::lock_guard lock(mu_);
  Account& a = account(user);
  std::vector<std::string> out;
  pathsLocked(a, *a.nodes.at(from.empty() ? a.top : from), "", out);
  return out;
}

std::string MegaService::Find(const std::string& user, const std::string& path, const std::string& from) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Entry> e = findLocked(account(user), from, path);
  return e ? e->id : std::string();
}

std::optional<std::string> MegaService::Data(const std::string& user, const std::string& path) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Entry> e = findLocked(account(user), "", path);
  if (!e || e->kind != mega::kFile) return std::nullopt;
  return e->data;
}

void MegaService::SetLayout(Layout layout) {
  std::lock_guard lock(mu_);
  layout_ = layout ? std::move(layout) : Layout(DefaultLayout);
}

void MegaService::FailAt(MegaOp op, Error err, int index, int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, std::move(err), index, times});
}

Error MegaService::faultLocked(MegaOp op, int index) {
  ++counts_[op];
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->index >= 0 && it->index != index)) continue;
    Error err = it->err;
    if (--it->times <= 0) faults_.erase(it);
    return err;
  }
  return nullptr;
}

void MegaService::SetMacFailure(bool on) {
  std::lock_guard lock(mu_);
  macFailure_ = on;
}

void MegaService::SetEvents(Events events) {
  std::lock_guard lock(mu_);
  events_ = events;
}

void MegaService::SetQuota(uint64_t total, uint64_t used) {
  std::lock_guard lock(mu_);
  quotaTotal_ = total;
  quotaUsed_ = used;
}

void MegaService::changedLocked() {
  switch (events_) {
    case Events::Immediate: {
      for (auto& w : waiters_) w->Release();
      waiters_.clear();
      break;
    }
    case Events::Late: {
      std::weak_ptr<MegaService> weak = weak_from_this();
      clock_.AfterFunc(600 * time::Millisecond, [weak] {
        if (auto svc = weak.lock()) svc->releaseAll();
      });
      break;
    }
    case Events::Never:
      break;
  }
}

void MegaService::releaseAll() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->Release();
}

int MegaService::Logins(const std::string& user) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(user);
  return it == accounts_.end() ? 0 : it->second.logins;
}

int MegaService::Count(MegaOp op) {
  std::lock_guard lock(mu_);
  return counts_[op];
}

std::vector<int> MegaService::DownloadedChunks() {
  std::lock_guard lock(mu_);
  return downloaded_;
}

std::vector<int64_t> MegaService::UploadedChunks() {
  std::lock_guard lock(mu_);
  return uploaded_;
}

MegaService::Settings MegaService::LastSettings() {
  std::lock_guard lock(mu_);
  return settings_;
}

}  // namespace ferrow::testing
