// Trees of the in-memory backend for the listing, walking and matching
// tests.
//
//   auto f = testing::MakeMemFs(ctx, "src", {.pageSize = 2});
//   testing::Seed(*f, {"a/x.txt", "b/", "c.txt"});   // "/" at the end: a directory
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "fs/newfs.h"
#include "fs/types.h"
#include "testing/memfs.h"

namespace ferrow::testing {

// MakeMemFs makes a remote of the shared test store rooted at root; the
// store's list and transfer options are opt and topt while it is made.
inline std::shared_ptr<MemFs> MakeMemFs(const Context& ctx, const std::string& root, MemStore::ListOptions opt = {},
                                        MemStore::TransferOptions topt = {}) {
  RegisterTestBackends();
  auto store = MemStore::Get(":testmem");
  store->SetListOptions(opt);
  store->SetTransferOptions(topt);
  auto made = fs::NewFs(ctx, ":testmem:" + root);
  store->SetListOptions({});
  store->SetTransferOptions({});
  return std::dynamic_pointer_cast<MemFs>(made.f);
}

// Seed stores files (data: their own name) and directories (a trailing
// "/") below the root of f.
inline void Seed(const MemFs& f, std::initializer_list<std::string> paths) {
  for (const auto& p : paths) {
    if (p.ends_with('/')) {
      f.Store()->AddDir(f.Full(p.substr(0, p.size() - 1)));
    } else {
      f.Store()->PutFile(f.Full(p), p, time::Time::Unix(1000));
    }
  }
}

// The remotes of a listing, in order; directories end in "/".
inline std::vector<std::string> Remotes(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Remote() + (dynamic_cast<fs::Directory*>(e.get()) ? "/" : ""));
  return out;
}

}  // namespace ferrow::testing
