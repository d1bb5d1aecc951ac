// Copies between folders of the local disk: large files are moved inside
// the kernel and hashed beside the copy, small ones read and written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backend/local/local.h"
#include "base/platform/fd.h"
#include "base/platform/files.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/open_options.h"
#include "fs/sync/sync.h"

namespace ferrow::fs::sync {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fresh folder for a test, with the local backend and the hashes
// registered; empty when it could not be made.
std::string MakeTempDir() {
  backend::local::Register();
  hash::RegisterBuiltins();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrow-localcopy-XXXXXX").string();
  if (platform::CreateTempDir(tmpl) != 0) return {};
  return tmpl;
}

// What the kernel's copy does: up to n bytes from in's offset to out's. A
// system without one (Windows) has the bytes moved by a read and a write
// instead, so that the kernel road of the local backend, taken through its
// seam, is walked on every system.
platform::SysResult<int64_t> KernelCopy(int in, int out, std::size_t n) {
  auto got = platform::CopyFileRange(in, out, n);
  if (got || got.error() != ENOSYS) return got;
  std::string buf(n, '\0');
  auto read = platform::Read(in, buf);
  if (!read) return std::unexpected(read.error());
  if (int e = platform::Write(out, std::span<const char>(buf.data(), *read))) return std::unexpected(e);
  return static_cast<int64_t>(*read);
}

// Files across the size at which the kernel copies, and one across a part
// of its copy: every byte arrives, is counted once, and the hash each side
// keeps is the hash of its own file on the disk.
TEST(LocalCopy, LargeAndSmallFilesArriveCountedAndHashed) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/src/sub");
  std::mt19937_64 rng(7);
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"big", (9u << 20) + 17}, {"sub/exact", 1u << 20}, {"sub/below", (1u << 20) - 1}, {"small", 100}};
  int64_t total = 0;
  for (const auto& [name, size] : files) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(dir + "/src/" + name, std::ios::binary) << data;
    total += static_cast<int64_t>(size);
  }
  auto [ctx, ci] = AddConfig(accounting::WithStatsGroup(context::Background(), "local-copy"));
  ci->Transfers = 4;
  auto local = [&](const std::string& sub) {
    config::configmap::Simple settings;
    return *backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
  };
  auto src = local("src"), dst = local("dst");
  ASSERT_FALSE(CopyDir(ctx, dst, src, false));
  auto stats = accounting::Stats(ctx);
  EXPECT_EQ(stats->GetErrors(), 0);
  EXPECT_EQ(stats->GetTransfers(), static_cast<int64_t>(files.size()));
  EXPECT_EQ(stats->GetBytes(), total);
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const std::string want = ReadFile(dir + "/src/" + name);
    const std::string got = ReadFile(dir + "/dst/" + name);
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == want);
    // Objects made afresh hash their files from the disk.
    auto s = local("src")->NewObject(ctx, name);
    auto d = local("dst")->NewObject(ctx, name);
    ASSERT_TRUE(s && d);
    const std::string sum = (*s)->Hash(ctx, hash::MD5).value_or("");
    EXPECT_EQ(sum.size(), 32u);
    EXPECT_EQ((*d)->Hash(ctx, hash::MD5).value_or(""), sum);
  }
  std::filesystem::remove_all(dir);
}

// A source rewritten in place around a copy made inside the kernel fails
// the copy as a read would, hashed or not: before the first part is moved,
// and after the last one, at the close.
TEST(LocalCopy, SourceRewrittenAroundAKernelCopyFails) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/src");
  const std::string path = dir + "/src/f";
  const std::size_t size = 2u << 20;  // above the size the kernel copies from
  auto [ctx, ci] = AddConfig(accounting::WithStatsGroup(context::Background(), "local-copy-rewrite"));
  auto local = [&](const std::string& sub) {
    config::configmap::Simple settings;
    return *backend::local::Fs::NewFs(ctx, "local", dir + "/" + sub, settings);
  };
  for (bool hashed : {false, true}) {
    for (bool atClose : {false, true}) {
      SCOPED_TRACE(std::string(hashed ? "hashed" : "no hash") + (atClose ? ", at the close" : ", before"));
      std::ofstream(path, std::ios::binary) << std::string(size, 'a');
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
      auto rewrite = [&] { std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "changed"; };
      auto src = local("src"), dst = local("dst");
      std::dynamic_pointer_cast<backend::local::Fs>(dst)->TestSeams().CopyFileRange = KernelCopy;
      auto o = src->NewObject(ctx, "f");
      ASSERT_TRUE(o);
      OpenOptions opts;
      if (hashed) opts.push_back(std::make_shared<HashesOption>(hash::NewHashSet(hash::MD5)));
      auto r = (*o)->Open(ctx, opts);
      ASSERT_TRUE(r);
      auto tr = accounting::Stats(ctx)->NewTransfer(**o, dst);
      auto acc = tr->Account(ctx, std::move(*r));
      if (!atClose) rewrite();
      // A destination that verifies nothing: the bytes go by the kernel.
      auto put = dst->Put(ctx, *acc, *o, {});
      Error err = put ? Error() : put.error();
      if (atClose) {
        ASSERT_FALSE(err) << err.Message();
        rewrite();
      }
      Error closed = acc->Close();
      if (!err) err = closed;
      tr->Done(ctx, err);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("can't copy - source file is being updated (mod time changed from "))
          << err.Message();
      EXPECT_TRUE(fserrors::IsNoLowLevelRetryError(err));
      if (!atClose) EXPECT_FALSE(std::filesystem::exists(dir + "/dst/f"));
    }
  }
  std::filesystem::remove_all(dir);
}

// An unverified copy (--ignore-checksum) moves a large file's bytes inside
// the kernel. The kernel refusing a pair of files before any byte is moved
// sends the copy down the road of reads and writes, with every byte counted
// once; a refusal after bytes were moved, or any other failure, fails the
// copy and leaves nothing under the name.
TEST(LocalCopy, KernelCopyRefusedFallsBackFailureFails) {
  struct Case {
    const char* name;
    int errnum;
    int failFrom;  // the first call that fails (and every one after it)
    bool copied;
  };
  const std::vector<Case> cases = {
      {"EXDEV", EXDEV, 1, true},   {"ENOSYS", ENOSYS, 1, true},     {"EINVAL", EINVAL, 1, true},
      {"EOPNOTSUPP", EOPNOTSUPP, 1, true}, {"EIO", EIO, 1, false}, {"EXDEV after a part", EXDEV, 2, false},
  };
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/src");
  const std::size_t size = (3u << 20) + 5;  // three parts and a few bytes
  std::string data(size, '\0');
  std::mt19937_64 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(dir + "/src/f", std::ios::binary) << data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, ci] = AddConfig(accounting::WithStatsGroup(context::Background(), std::string("refused ") + c.name));
    ci->LowLevelRetries = 2;
    ci->IgnoreChecksum = true;
    config::configmap::Simple settings;
    auto src = *backend::local::Fs::NewFs(ctx, "local", dir + "/src", settings);
    auto made = *backend::local::Fs::NewFs(ctx, "local", dir + "/dst-" + c.name, settings);
    auto dst = std::dynamic_pointer_cast<backend::local::Fs>(made);
    ASSERT_TRUE(dst);
    int calls = 0;
    dst->TestSeams().CopyFileRange = [&](int in, int out, std::size_t n) -> platform::SysResult<int64_t> {
      if (++calls >= c.failFrom) return std::unexpected(c.errnum);
      return KernelCopy(in, out, n);
    };
    Error err = CopyDir(ctx, made, src, false);
    auto stats = accounting::Stats(ctx);
    EXPECT_GE(calls, 1);
    if (c.copied) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(stats->GetErrors(), 0);
      EXPECT_EQ(stats->GetBytes(), static_cast<int64_t>(size));
      EXPECT_TRUE(ReadFile(dir + "/dst-" + c.name + "/f") == data);
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(stats->GetErrors(), 1);
      const std::string out = dir + "/dst-" + c.name;
      EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out));  // no partial file either
      EXPECT_TRUE(stats->GetLastError().Message().find("copy_file_range") != std::string::npos)
          << stats->GetLastError().Message();
    }
  }
  std::filesystem::remove_all(dir);
}

// A verified copy's destination holds what the copy hashed for it: with a
// kernel that writes other bytes than it was asked to, a verified copy of
// large files either arrives whole or fails with nothing left under the
// name, never stands corrupted; an unverified one is the kernel's.
TEST(LocalCopy, VerifiedCopyNeverTrustsTheKernelsCopy) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/src/sub");
  std::mt19937_64 rng(13);
  const std::vector<std::pair<std::string, std::size_t>> files = {{"a", (5u << 20) + 3}, {"sub/b", 2u << 20}};
  for (const auto& [name, size] : files) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(dir + "/src/" + name, std::ios::binary) << data;
  }
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "verified" : "unverified");
    auto [ctx, ci] = AddConfig(accounting::WithStatsGroup(context::Background(), verified ? "kernel lies v" : "kernel lies"));
    ci->IgnoreChecksum = !verified;
    config::configmap::Simple settings;
    auto src = *backend::local::Fs::NewFs(ctx, "local", dir + "/src", settings);
    const std::string out = dir + (verified ? "/dst-verified" : "/dst");
    auto made = *backend::local::Fs::NewFs(ctx, "local", out, settings);
    auto dst = std::dynamic_pointer_cast<backend::local::Fs>(made);
    ASSERT_TRUE(dst);
    int calls = 0;
    dst->TestSeams().CopyFileRange = [&](int in, int to, std::size_t n) -> platform::SysResult<int64_t> {
      ++calls;
      auto got = KernelCopy(in, to, n);
      if (got && *got > 0) {
        // The last byte written is not the one read.
        auto from = platform::Seek(in, 0, SEEK_CUR);
        auto at = platform::Seek(to, 0, SEEK_CUR);
        char byte = 0;
        if (from && at) {
          auto read = platform::Pread(in, std::span<char>(&byte, 1), *from - 1);
          byte ^= 1;
          if (read && *read == 1) EXPECT_EQ(platform::Pwrite(to, std::span<const char>(&byte, 1), *at - 1), 0);
          // Where both files stood (Windows moves the offset on these).
          (void)platform::Seek(in, *from, SEEK_SET);
          (void)platform::Seek(to, *at, SEEK_SET);
        }
      }
      return got;
    };
    Error err = CopyDir(ctx, made, src, false);
    for (const auto& [name, size] : files) {
      SCOPED_TRACE(name);
      const std::string copied = dir + (verified ? "/dst-verified/" : "/dst/") + name;
      if (verified) {
        EXPECT_TRUE(!std::filesystem::exists(copied) || ReadFile(copied) == ReadFile(dir + "/src/" + name));
      } else {
        ASSERT_TRUE(std::filesystem::exists(copied));
        EXPECT_EQ(std::filesystem::file_size(copied), size);
        EXPECT_NE(ReadFile(copied), ReadFile(dir + "/src/" + name));
      }
    }
    if (verified && err) {
      EXPECT_TRUE(accounting::Stats(ctx)->GetLastError().Message().starts_with("corrupted on transfer"));
    }
    if (!verified) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_GE(calls, 1);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferrow::fs::sync
