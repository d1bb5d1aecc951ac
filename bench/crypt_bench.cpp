// Encryption and decryption throughput through the encrypting remote (Put
// and Open over an in-memory remote), beside a raw libsodium secretbox loop
// over 64 KiB blocks in the same run. The counter "vs_secretbox" is the
// remote's time over the raw loop's for the same bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <mutex>

#include "backend/crypt/cipher.h"
#include "backend/crypt/crypt.h"
#include "base/environ/environ.h"
#include "fs/cache/cache.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/registry.h"

namespace ferrow::backend::crypt {
namespace {

// Benchmarks run one 16 MiB payload through an encrypting remote and set the time beside raw
// secretbox calls. The remote is built once and kept, and it writes to a single in-memory store
// that holds the bytes of the latest upload. The upload, download and stream benchmarks sum their
// own clock time, leave it in a "seconds" counter and hand over to a shared step that turns it
// into a ratio. The stream benchmark skips the remote and drives the cipher directly, while the
// two secretbox benchmarks report the raw loop by itself.
constexpr std::size_t kCryptBenchBytes = 16 << 20;

// A remote keeping one object in memory, offering md5.
class CryptBenchStore final : public fs::Fs, public std::enable_shared_from_this<CryptBenchStore> {
 public:
  const fs::Features* Features() const override { return &features_; }
  fs::hash::Set Hashes() const override { return fs::hash::Set(fs::hash::MD5.Int64()); }
  std::string Name() const override { return "benchmem"; }
  time::Duration Precision() const override { return time::Nanosecond; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "benchmem"; }
  std::string_view TypeName() const override { return "*benchmem.Fs"; }
  Result<fs::DirEntries> List(const Context&, std::string_view) override { return fs::DirEntries(); }
  Error Mkdir(const Context&, std::string_view) override { return {}; }
  Error Rmdir(const Context&, std::string_view) override { return {}; }
  // The name is not looked up: whatever name is asked for, the object gets the bytes of the last
  // Put. One stored object is therefore enough, whatever name the encrypting layer passes down.
  Result<fs::ObjectPtr> NewObject(const Context&, std::string_view remote) override {
    return fs::ObjectPtr(fs::object::NewMemoryObject(std::string(remote), time::Time(), data));
  }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions&) override {
    // Read in big pieces, as a network upload would.
    data.clear();
    std::string buf(1 << 20, '\0');
    for (;;) {
      io::IOResult r = in.Read(io::Bytes(buf.data(), buf.size()));
      // The bytes are appended before the error is looked at, so a read that returns its last
      // bytes together with ErrEOF loses nothing.
      data.append(buf, 0, r.n);
      if (r.err == io::ErrEOF) break;
      if (r.err) return Unexpected(r.err);
    }
    return fs::ObjectPtr(fs::object::NewMemoryObject(src->Remote(), time::Time(), data));
  }
  std::string data;
  fs::Features features_;
};

// One store for the whole process. The NewFs callback returns this same instance, so data written
// through the remote is there for a later open.
std::shared_ptr<CryptBenchStore>& CryptBenchSink() {
  static auto sink = std::make_shared<CryptBenchStore>();
  return sink;
}

// The static initialiser runs on the first call only, so the backends are registered and the
// remote is built once, outside the callers' timed loops. Both registrations and all four
// variables must come before the cache lookup, which resolves "benchenc:" from them.
std::shared_ptr<Fs> CryptBenchRemote() {
  static std::shared_ptr<Fs> f = [] {
    fs::hash::RegisterBuiltins();
    fs::RegInfo info;
    info.Name = "benchmem";
    info.Description = "Benchmark store";
    info.NewFs = [](const Context&, std::string_view, std::string_view, fs::config::configmap::Mapper&) {
      return Result<fs::FsPtr>(CryptBenchSink());
    };
    fs::Register(std::move(info));
    Register();
    // These are static because the settings have to outlast the lambda; as plain locals they would
    // end when it returns.
    static environ::ScopedSet t{"FERROW_CONFIG_BENCHMEM_TYPE", "benchmem"};
    static environ::ScopedSet e{"FERROW_CONFIG_BENCHENC_TYPE", "crypt"};
    static environ::ScopedSet r{"FERROW_CONFIG_BENCHENC_REMOTE", "benchmem:"};
    static environ::ScopedSet p{"FERROW_CONFIG_BENCHENC_PASSWORD", fs::config::obscure::MustObscure("bench")};
    auto got = fs::cache::Get(context::Background(), "benchenc:");
    return std::dynamic_pointer_cast<Fs>(got.f);
  }();
  return f;
}

// Seconds for sealing (or opening) n bytes in 64 KiB secretbox blocks.
double CryptBenchSecretbox(std::size_t n, bool open) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // With 64 KiB blocks, 16 MiB takes 256 rounds. An n that is not a multiple of the block size is
  // rounded up to whole blocks. Every round reuses the same buffers, key and nonce, so the loop
  // has no work besides the secretbox call.
  std::string plain(64 * 1024, 'x');
  std::string sealed(plain.size() + crypto_secretbox_MACBYTES, '\0');
  unsigned char key[crypto_secretbox_KEYBYTES] = {1};
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {2};
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  auto* s = reinterpret_cast<unsigned char*>(sealed.data());
  // This fills the sealed buffer with a valid block before the clock starts. Without it the open
  // loop would fail authentication and return without decrypting, which would make the raw time
  // far too short.
  crypto_secretbox_easy(s, p, plain.size(), nonce, key);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < n; done += plain.size()) {
    if (open) {
      benchmark::DoNotOptimize(crypto_secretbox_open_easy(p, s, sealed.size(), nonce, key));
    } else {
      crypto_secretbox_easy(s, p, plain.size(), nonce, key);
    }
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Call this after the timed loop, with "seconds" already set. The raw loop runs once for one
// payload and is scaled by the iteration count: 10 iterations taking 0.5 s beside a raw pass of
// 0.02 s give 0.5 / 0.2 = 2.5. Erasing "seconds" keeps that helper value out of the report.
void CryptBenchRatio(benchmark::State& state, bool open) {
  const double raw = CryptBenchSecretbox(kCryptBenchBytes, open) * static_cast<double>(state.iterations());
  const double spent = state.counters["seconds"];
  state.counters.erase("seconds");
  state.counters["vs_secretbox"] = raw > 0 ? spent / raw : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCryptBenchBytes));
}

void BM_CryptPut(benchmark::State& state, bool checksum) {
  auto f = CryptBenchRemote();
  const std::string plain(kCryptBenchBytes, 'p');
  auto [ctx, ci] = fs::AddConfig(context::Background());
  ci->IgnoreChecksum = !checksum;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each iteration needs a fresh reader, since the Put consumes it.
    io::StringReader in(plain);
    auto o = f->Put(ctx, in, fs::object::NewStaticObjectInfo("f", time::Time(), kCryptBenchBytes, true), {});
    if (!o) state.SkipWithError(o.error().Message().c_str());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["seconds"] = seconds;
  CryptBenchRatio(state, false);
}

// The single Put before the loop supplies the data, so only lookup, open, reading to the end and
// close are timed.
void BM_CryptOpen(benchmark::State& state) {
  auto f = CryptBenchRemote();
  const std::string plain(kCryptBenchBytes, 'p');
  io::StringReader in(plain);
  auto [ctx, ci] = fs::AddConfig(context::Background());
  ci->IgnoreChecksum = true;
  (void)f->Put(ctx, in, fs::object::NewStaticObjectInfo("f", time::Time(), kCryptBenchBytes, true), {});
  std::string buf(1 << 20, '\0');
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto o = f->NewObject(ctx, "f");
    auto rc = (*o)->Open(ctx, {});
    for (;;) {
      io::IOResult r = (*rc)->Read(io::Bytes(buf.data(), buf.size()));
      // End of data arrives as an error too, so this is the normal way out of the loop. The bytes
      // read are dropped.
      if (r.err) break;
    }
    (void)(*rc)->Close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["seconds"] = seconds;
  CryptBenchRatio(state, true);
}

// The library times the whole call here, including buffer setup and the one preparatory seal,
// which the processed byte count leaves out.
void BM_SecretboxSeal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CryptBenchSecretbox(kCryptBenchBytes, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCryptBenchBytes));
}

void BM_SecretboxOpen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CryptBenchSecretbox(kCryptBenchBytes, true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCryptBenchBytes));
}

// The cipher's streams alone: the encrypter over plain data in memory and the
// decrypter over its file, each read in 1 MiB pieces as an upload or a copy
// reads them. The file is 1 MiB, passed 16 times, so that it stays in the
// cache as the raw loop's blocks do and the figure is the cipher's own cost.
// "vs_secretbox" as above.
void BM_CryptStream(benchmark::State& state, bool open) {
  constexpr std::size_t kFile = 1 << 20;
  static const CipherPtr c = *newCipher(NameEncryptionMode::kStandard, "bench", "", true, nullptr);
  const std::string plain(kFile, 'p');
  std::string stored;
  {
    io::StringReader in(plain);
    // Encrypting and reading stay in one expression, so the temporary that owns the encrypter
    // lives until ReadAll has finished.
    stored = *io::ReadAll(**c->EncryptData(in));
  }
  std::string buf(1 << 20, '\0');
  double seconds = 0;
  for (auto _ : state) {
    // 16 MiB / 1 MiB gives 16 passes, so an iteration covers the same byte count that the ratio
    // step assumes.
    for (std::size_t pass = 0; pass < kCryptBenchBytes / kFile; ++pass) {
      // The sources' own copies of the data are made before the clock starts.
      io::StringReader in(open ? std::string() : plain);
      // Both sources are built on every pass, the unneeded one empty. The decrypter takes
      // ownership of its source, while the encrypter is given a reference, so "in" is declared
      // before "r" and outlives it.
      auto from = std::make_unique<io::StringReader>(open ? stored : std::string());
      const auto start = std::chrono::steady_clock::now();
      std::unique_ptr<io::Reader> r;
      if (open) {
        r = std::move(*c->DecryptData(std::move(from)));
      } else {
        r = std::move(*c->EncryptData(in));
      }
      for (;;) {
        io::IOResult got = r->Read(io::Bytes(buf.data(), buf.size()));
        if (got.err) break;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  state.counters["seconds"] = seconds;
  CryptBenchRatio(state, open);
}

BENCHMARK_CAPTURE(BM_CryptStream, seal, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CryptStream, open, true)->Unit(benchmark::kMillisecond);
// The captured flag means "checksum", so false here sets IgnoreChecksum to true, in line with the
// label.
BENCHMARK_CAPTURE(BM_CryptPut, ignore_checksum, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CryptPut, md5, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretboxSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretboxOpen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrow::backend::crypt
