// The hash kinds beside the peers that do the same work, in the same run:
// over one 1 GiB file in the page cache, XXH3 and XXH128 beside
// `xxhsum -H3` / `-H2` and BLAKE3 beside `b3sum --num-threads 1
// --no-mmap`; in memory, CRC-32 beside ISA-L's crc32_gzip_refl, MD5 beside
// the crypto library's, and
// several kinds at once beside the same kinds one after another. Prints
// each figure, the reference, the ratio, and the routine each side runs.
// Every figure is the best of a few runs, since the machine is shared.
#include <fcntl.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"
#include "fs/hash/blake3.h"
#include "fs/hash/crc32.h"
#include "fs/hash/hash.h"

namespace {

using namespace ferrow;
using namespace ferrow::fs;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr std::size_t kBuffer = std::size_t{1} << 20;
constexpr int kRuns = 3;

// Best gives the shortest time of kRuns runs of fn, in seconds; a run that
// fails gives -1.
double Best(const std::function<bool()>& fn) {
  double best = -1;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || s < best) best = s;
  }
  return best;
}

double GBs(std::size_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0; }

void Line(const char* what, const char* ours, double our_s, const char* peer, double peer_s, std::size_t bytes,
          const char* goal) {
  std::printf("%-16s ferrow %6.2f GB/s [%s]   %s %6.2f GB/s   ratio %.2f (goal %s)\n", what, GBs(bytes, our_s), ours,
              peer, GBs(bytes, peer_s), our_s > 0 && peer_s > 0 ? peer_s / our_s : 0, goal);
}

// HashFile reads the file in 1 MiB reads into a multi-hasher of the kind,
// as the engine's copy loops do, and gives the sum.
std::string HashFile(const std::string& path, hash::Type kind) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  auto m = hash::NewMultiHasherTypes(hash::NewHashSet(kind));
  std::vector<char> buf(kBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    m->Write(io::ConstBytes(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return *m->SumString(kind, false);
}

// RunPeer runs a command and reports whether its output holds the sum.
bool RunPeer(const std::vector<std::string>& argv, const std::string& sum) {
  process::Command cmd;
  cmd.argv = argv;
  auto out = process::Run(Context(), cmd);
  return out && out->status.Success() && out->stdout_data.find(sum) != std::string::npos;
}

void CompareFile(const std::string& path, const char* what, hash::Type kind, const char* ours,
                 const std::vector<std::string>& peer, const char* goal) {
  if (!process::LookPath(peer[0])) {
    std::printf("%-16s %s is not installed\n", what, peer[0].c_str());
    return;
  }
  std::string sum;
  double our_s = Best([&] {
    sum = HashFile(path, kind);
    return !sum.empty();
  });
  std::vector<std::string> argv = peer;
  argv.push_back(path);
  double peer_s = Best([&] { return RunPeer(argv, sum); });
  if (peer_s < 0) std::printf("%-16s %s failed or gave another sum than %s\n", what, peer[0].c_str(), sum.c_str());
  std::string name;
  for (const auto& a : peer) name += (name.empty() ? "" : " ") + a;
  Line(what, ours, our_s, name.c_str(), peer_s, kFileSize, goal);
}

// Kinds at once through one multi-hasher beside the same kinds one after
// another (each kind alone over all the data, in turn). The wall time at
// once cannot fall below that of the slowest kind alone, which bounds the
// speed-up; it is printed with it.
void CompareKinds(const std::string& data, const char* what, hash::Set set) {
  constexpr int kRounds = 64;  // 64 MiB
  auto run = [&](hash::Set kinds, std::map<hash::Type, std::string>& sums) {
    return Best([&] {
      auto m = hash::NewMultiHasherTypes(kinds);
      for (int i = 0; i < kRounds; ++i) m->Write(io::AsBytes(data));
      sums = m->Sums();
      return true;
    });
  };
  std::map<hash::Type, std::string> together, apart;
  double together_s = run(set, together);
  double apart_s = 0, slowest_s = 0;
  hash::Type slowest;
  for (hash::Type t : set.Array()) {
    std::map<hash::Type, std::string> one;
    double s = run(hash::NewHashSet(t), one);
    apart.merge(one);
    apart_s += s;
    if (s > slowest_s) slowest_s = s, slowest = t;
  }
  if (together != apart) std::printf("%-16s the sums differ\n", what);
  std::printf(
      "%-16s at once %6.3f s (%d workers)   one after another %6.3f s   speed-up %.2f (goal 2; %s alone takes "
      "%.3f s, so at most %.2f)\n",
      what, together_s, set.Count(), apart_s, together_s > 0 ? apart_s / together_s : 0, slowest.String().c_str(),
      slowest_s, slowest_s > 0 ? apart_s / slowest_s : 0);
}

}  // namespace

int main() {
  hash::RegisterBuiltins();
  std::mt19937_64 rng(1);
  std::string data(kBuffer, '\0');
  for (char& c : data) c = static_cast<char>(rng());

  auto dir = std::filesystem::temp_directory_path() / ("ferrow-hash-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "data").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    for (std::size_t i = 0; i < kFileSize / kBuffer; ++i) {
      data[0] = static_cast<char>(i);
      data[1] = static_cast<char>(i >> 8);
      std::fwrite(data.data(), 1, data.size(), f);
    }
    std::fclose(f);
  }
  HashFile(path, hash::CRC32);  // into the page cache

  const std::size_t lanes = hash::Blake3::LaneWidths().back();
  const std::string blake3 = lanes > 1 ? std::to_string(lanes) + " lanes" : "portable";
  std::printf("hash comparisons on %u processors, load %s\n", std::thread::hardware_concurrency(), [] {
    static char load[64] = "?";
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fgets(load, sizeof load, f) == nullptr) load[0] = '\0';
      std::fclose(f);
    }
    for (char* p = load; *p; ++p) if (*p == '\n') *p = '\0';
    return load;
  }());
  CompareFile(path, "xxh3, 1 GiB", hash::XXH3, "dispatch", {"xxhsum", "-H3"}, "0.9");
  CompareFile(path, "xxh128, 1 GiB", hash::XXH128, "dispatch", {"xxhsum", "-H2"}, "0.9");
  CompareFile(path, "blake3, 1 GiB", hash::BLAKE3, blake3.c_str(), {"b3sum", "--num-threads", "1", "--no-mmap"},
              "0.8");
  std::filesystem::remove_all(dir);

  // CRC-32 in memory, 1 GiB in 1 MiB calls each side.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t ours = 0, theirs = 0;
  double ours_s = Best([&] {
    auto m = hash::NewMultiHasherTypes(hash::NewHashSet(hash::CRC32));
    for (std::size_t i = 0; i < kFileSize / kBuffer; ++i) m->Write(io::AsBytes(data));
    ours = static_cast<uint32_t>(std::stoul(*m->SumString(hash::CRC32, false), nullptr, 16));
    return true;
  });
  double theirs_s = Best([&] {
    theirs = 0;
    for (std::size_t i = 0; i < kFileSize / kBuffer; ++i) theirs = crc32_gzip_refl(theirs, bytes, data.size());
    return true;
  });
  if (ours != theirs) std::printf("crc32: the sums differ: %08x beside %08x\n", ours, theirs);
  Line("crc32, memory", hash::Crc32Routines().back().name, ours_s, "crc32_gzip_refl", theirs_s, kFileSize, "0.8");

  // MD5 of one stream in memory beside the crypto library's, 1 GiB in
  // 1 MiB calls each side.
  std::string ourMd5, theirMd5(16, '\0');
  double ourMd5_s = Best([&] {
    auto m = hash::NewMultiHasherTypes(hash::NewHashSet(hash::MD5));
    for (std::size_t i = 0; i < kFileSize / kBuffer; ++i) m->Write(io::AsBytes(data));
    ourMd5 = *m->Sum(hash::MD5);
    return true;
  });
  double theirMd5_s = Best([&] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    for (std::size_t i = 0; i < kFileSize / kBuffer; ++i) EVP_DigestUpdate(c, bytes, data.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(c, reinterpret_cast<unsigned char*>(theirMd5.data()), &len);
    EVP_MD_CTX_free(c);
    return true;
  });
  if (ourMd5 != theirMd5) std::printf("md5: the sums differ\n");
  Line("md5, memory", "one stream", ourMd5_s, "EVP md5", theirMd5_s, kFileSize, "1.0");

  CompareKinds(data, "all kinds", hash::Supported());
  CompareKinds(data, "md5 sha1 crc32", hash::NewHashSet(hash::MD5, hash::SHA1, hash::CRC32));
  return 0;
}
