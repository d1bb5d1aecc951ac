#include "fs/hash/hash.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/provider.h>
#if (defined(__x86_64__) || defined(_M_X64)) && __has_include(<xxh_x86dispatch.h>)
// The dispatching entry points pick the widest vector unit the processor
// has (SSE2 up to AVX-512) at run time; the plain ones are fixed at SSE2
// (a build of the library without its dispatcher has only those).
// Its renaming macros are left off: they would rename our own XXH128.
#define XXH_DISPATCH_DISABLE_REPLACE 1
#include <xxh_x86dispatch.h>
#define FERROW_XXH_UPDATE(bits) XXH3_##bits##bits_update_dispatch
#else
#include <xxhash.h>
#define FERROW_XXH_UPDATE(bits) XXH3_##bits##bits_update
#endif

#include "base/encoding/base64.h"
#include "base/strfmt/format.h"
#include "base/sync/channel.h"
#include "base/sync/waitgroup.h"
#include "fs/hash/blake3.h"
#include "fs/hash/crc32.h"
#include "fs/hash/md5.h"

namespace ferrow::fs::hash {

const Error ErrUnsupported = errors::Sentinel("hash type not supported");

namespace {

struct Definition {
  int width = 0;
  std::string name;
  std::string alias;
  NewDigestFunc new_func;
  Type type;
};

// The process-wide registry: filled while the program starts, then only read.
struct Registry {
  std::unordered_map<int64_t, Definition> by_bit;
  std::unordered_map<std::string, int64_t> by_name;
  std::unordered_map<std::string, int64_t> by_alias;
  std::vector<Type> order;
  Set supported;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

const Definition* Find(Type t) {
  auto& r = TheRegistry();
  auto it = r.by_bit.find(t.Int64());
  return it == r.by_bit.end() ? nullptr : &it->second;
}

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A digest of the OpenSSL library.
class EvpDigest final : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) Fatal("internal error: digest init failed");
  }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void Write(io::ConstBytes p) override { EVP_DigestUpdate(ctx_, p.data(), p.size()); }
  std::string Sum() const override {
    // Finishing consumes a context: finish a copy so writing can go on.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, out, &len) != 1) {
      Fatal("internal error: digest final failed");
    }
    EVP_MD_CTX_free(copy);
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// FetchDigest finds an OpenSSL digest. A digest fetched explicitly is used
// as it is by every hasher; one looked up by name would be fetched again,
// under the library's lock, for each new hasher (each file). It is kept for
// the life of the process.
const EVP_MD* FetchDigest(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) Fatal(strfmt::Sprintf("internal error: the crypto library has no %s digest", name));
  return md;
}

// Evp makes hashers of an OpenSSL digest, fetched once, by the first hasher:
// the first fetch starts the crypto library, which a command that hashes
// nothing need not pay for at start.
NewDigestFunc Evp(const char* name) {
  struct Fetched {
    std::once_flag once;
    const EVP_MD* md = nullptr;
  };
  auto fetched = std::make_shared<Fetched>();
  return [fetched, name] {
    std::call_once(fetched->once, [&] { fetched->md = FetchDigest(name); });
    return std::make_unique<EvpDigest>(fetched->md);
  };
}

// Whirlpool lives in the legacy provider, which costs every start of the
// program when loaded there: it is loaded on the first Whirlpool digest.
// Loading one provider turns the implicit default off, so both are loaded.
std::unique_ptr<Digest> NewWhirlpoolDigest() {
  static const EVP_MD* const md = [] {
    static OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (default_provider == nullptr || legacy_provider == nullptr) {
      Fatal("internal error: cannot load the crypto library's default and legacy providers");
    }
    // Handed back at exit, before the library's own clean-up (registered
    // when the library started, earlier, so it runs after this).
    std::atexit([] {
      OSSL_PROVIDER_unload(legacy_provider);
      OSSL_PROVIDER_unload(default_provider);
    });
    return FetchDigest("WHIRLPOOL");
  }();
  return std::make_unique<EvpDigest>(md);
}

void PutBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

class Crc32Digest final : public Digest {
 public:
  void Write(io::ConstBytes p) override { crc_ = Crc32Update(crc_, p.data(), p.size()); }
  std::string Sum() const override {
    std::string out;
    PutBigEndian(out, crc_, 4);
    return out;
  }

 private:
  uint32_t crc_ = 0;
};

class Xxh3Digest final : public Digest {
 public:
  explicit Xxh3Digest(bool wide) : state_(XXH3_createState()), wide_(wide) {
    if (state_ == nullptr) Fatal("internal error: out of memory");
    if (wide_) {
      XXH3_128bits_reset(state_);
    } else {
      XXH3_64bits_reset(state_);
    }
  }
  ~Xxh3Digest() override { XXH3_freeState(state_); }
  Xxh3Digest(const Xxh3Digest&) = delete;
  Xxh3Digest& operator=(const Xxh3Digest&) = delete;

  void Write(io::ConstBytes p) override {
    if (wide_) {
      FERROW_XXH_UPDATE(128)(state_, p.data(), p.size());
    } else {
      FERROW_XXH_UPDATE(64)(state_, p.data(), p.size());
    }
  }
  std::string Sum() const override {
    std::string out;
    if (wide_) {
      XXH128_hash_t h = XXH3_128bits_digest(state_);
      PutBigEndian(out, h.high64, 8);
      PutBigEndian(out, h.low64, 8);
    } else {
      PutBigEndian(out, XXH3_64bits_digest(state_), 8);
    }
    return out;
  }

 private:
  XXH3_state_t* state_;
  bool wide_;
};

// MD5 of our own: the crypto library is then not started by a run whose
// only hash is MD5 (most local copies).
class Md5Digest final : public Digest {
 public:
  void Write(io::ConstBytes p) override { h_.Write(p.data(), p.size()); }
  std::string Sum() const override { return h_.Sum(); }

 private:
  md5::Hasher h_;
};

class Blake3Digest final : public Digest {
 public:
  void Write(io::ConstBytes p) override {
    h_.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  std::string Sum() const override {
    auto out = h_.Finalize();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  }

 private:
  Blake3 h_;
};

std::string Hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Type RegisterHash(std::string_view name, std::string_view alias, int width, NewDigestFunc new_func) {
  auto& r = TheRegistry();
  Type t(int64_t{1} << r.order.size());
  r.by_bit[t.Int64()] = Definition{width, std::string(name), std::string(alias), std::move(new_func), t};
  r.by_name[std::string(name)] = t.Int64();
  r.by_alias[std::string(alias)] = t.Int64();
  r.order.push_back(t);
  r.supported.Add(t);
  return t;
}

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Builtin {
      Type want;
      const char* name;
      const char* alias;
      int width;
      NewDigestFunc make;
    };
    const Builtin builtins[] = {
        {MD5, "md5", "MD5", 32, [] { return std::make_unique<Md5Digest>(); }},
        {SHA1, "sha1", "SHA-1", 40, Evp("SHA1")},
        {Whirlpool, "whirlpool", "Whirlpool", 128, NewWhirlpoolDigest},
        {CRC32, "crc32", "CRC-32", 8, [] { return std::make_unique<Crc32Digest>(); }},
        {SHA256, "sha256", "SHA-256", 64, Evp("SHA256")},
        {SHA512, "sha512", "SHA-512", 128, Evp("SHA512")},
        {BLAKE3, "blake3", "BLAKE3", 64, [] { return std::make_unique<Blake3Digest>(); }},
        {XXH3, "xxh3", "XXH3", 16, [] { return std::make_unique<Xxh3Digest>(false); }},
        {XXH128, "xxh128", "XXH128", 32, [] { return std::make_unique<Xxh3Digest>(true); }},
    };
    for (const auto& b : builtins) {
      if (RegisterHash(b.name, b.alias, b.width, b.make) != b.want) {
        Fatal(strfmt::Sprintf("internal error: hash %s registered out of order", b.name));
      }
    }
  });
}

Set Supported() { return TheRegistry().supported; }

int Width(Type t, bool base64) {
  const Definition* d = Find(t);
  if (d == nullptr) return 0;
  return base64 ? 4 * ((d->width + 5) / 6) : d->width;
}

std::string HelpString(int indent) {
  std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  std::string out = pad + "Supported hashes are:\n";
  for (Type t : TheRegistry().order) out += pad + "  * " + Find(t)->name + "\n";
  return out;
}

Error Type::Set(std::string_view text) {
  if (text == "none" || text == "None") {
    bit_ = 0;
    return nullptr;
  }
  auto& r = TheRegistry();
  if (auto it = r.by_name.find(Lower(text)); it != r.by_name.end()) {
    bit_ = it->second;
    return nullptr;
  }
  if (auto it = r.by_alias.find(std::string(text)); it != r.by_alias.end()) {
    bit_ = it->second;
    return nullptr;
  }
  return errors::New("unknown hash type %q", text);
}

std::string Type::String() const {
  if (bit_ == 0) return "none";
  // Not a registered kind: a programming error, shown rather than fatal.
  const Definition* d = Find(*this);
  if (d == nullptr) return strfmt::Sprintf("internal error: unknown hash type: 0x%x", bit_);
  return d->name;
}

std::vector<Type> Set::Array() const {
  std::vector<Type> out;
  for (auto bits = static_cast<uint64_t>(bits_); bits != 0; bits &= bits - 1) {
    out.emplace_back(static_cast<int64_t>(bits & -bits));
  }
  return out;
}

int Set::Count() const { return std::popcount(static_cast<uint64_t>(bits_)); }

std::string Set::String() const {
  std::string out = "[";
  for (Type t : Array()) {
    if (out.size() > 1) out += ", ";
    out += t.String();
  }
  return out + "]";
}

namespace {

// Bytes are fed to the digests in batches of this size at most. Until the
// workers start, a feed of less than kShareFrom bytes stays on the writing
// thread, where waking them would cost more than it saves. A worker may
// lag up to kAhead batches behind the writer before the writer waits.
constexpr std::size_t kBatch = 1 << 20;
constexpr std::size_t kShareFrom = 1 << 18;
constexpr std::size_t kAhead = 4;

}  // namespace

// One thread for each digest but the first, which the writing thread
// feeds itself; each takes the batches from a channel of its own, in
// order, at its own pace. A batch is shared by the jobs that read it and
// freed after the last one.
class MultiHasher::Workers {
 public:
  using Batch = std::shared_ptr<const std::vector<char>>;

  explicit Workers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto* jobs = channels_.emplace_back(std::make_unique<sync::Channel<Job>>(kAhead)).get();
      threads_.Go([this, jobs] {
        while (auto job = jobs->Recv()) {
          job->digest->Write(*job->batch);
          job->batch.reset();
          outstanding_.Done();
        }
      });
    }
  }
  ~Workers() {
    for (auto& jobs : channels_) jobs->Close();
    threads_.Join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Feed hands the batch to every worker, waiting only while one of them
  // is kAhead batches behind, and writes it to the first digest itself.
  void Feed(const std::vector<std::pair<Type, std::unique_ptr<Digest>>>& digests, const Batch& batch) {
    outstanding_.Add(static_cast<int64_t>(channels_.size()));
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      // A worker's channel is only closed by the destructor.
      (void)channels_[i]->Send(Job{digests[i + 1].second.get(), batch});
    }
    digests[0].second->Write(*batch);
  }

  // Drain waits until every worker has written every batch.
  void Drain() { outstanding_.Wait(); }

 private:
  struct Job {
    Digest* digest;
    Batch batch;
  };
  sync::WaitGroup outstanding_;
  std::vector<std::unique_ptr<sync::Channel<Job>>> channels_;
  sync::ThreadGroup threads_;
};

MultiHasher::MultiHasher() = default;
MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;
MultiHasher::~MultiHasher() = default;

void MultiHasher::Feed(io::ConstBytes data) const {
  if (workers_ == nullptr && (digests_.size() < 2 || data.size() < kShareFrom)) {
    for (const auto& [type, digest] : digests_) digest->Write(data);
    return;
  }
  if (workers_ == nullptr) workers_ = std::make_unique<Workers>(digests_.size() - 1);
  // The workers read after Write returns: they get bytes of their own.
  Workers::Batch batch;
  if (data.data() == pending_.data()) {
    batch = std::make_shared<const std::vector<char>>(std::move(pending_));
    pending_ = {};
  } else {
    batch = std::make_shared<const std::vector<char>>(data.begin(), data.end());
  }
  workers_->Feed(digests_, batch);
}

void MultiHasher::Flush() const {
  if (!pending_.empty()) Feed(pending_);
  pending_.clear();
  if (workers_ != nullptr) workers_->Drain();
}

io::IOResult MultiHasher::Write(io::ConstBytes p) {
  size_ += static_cast<int64_t>(p.size());
  if (digests_.size() < 2) {
    Feed(p);
    return {p.size(), nullptr};
  }
  const std::size_t n = p.size();
  while (!p.empty()) {
    // Whole batches of the caller's skip the gathering.
    if (pending_.empty() && p.size() >= kBatch) {
      Feed(p.first(kBatch));
      p = p.subspan(kBatch);
      continue;
    }
    if (workers_ != nullptr && pending_.capacity() < kBatch) pending_.reserve(kBatch);
    std::size_t take = std::min(kBatch - pending_.size(), p.size());
    pending_.insert(pending_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
    p = p.subspan(take);
    if (pending_.size() == kBatch) {
      Feed(pending_);
      pending_.clear();
    }
  }
  return {n, nullptr};
}

namespace {
// A sum computed elsewhere.
class fixedDigest final : public Digest {
 public:
  explicit fixedDigest(std::string sum) : sum_(std::move(sum)) {}
  void Write(io::ConstBytes) override {}
  std::string Sum() const override { return sum_; }

 private:
  std::string sum_;
};
}  // namespace

void MultiHasher::Adopt(std::string sum, int64_t n) {
  Flush();
  if (digests_.size() != 1) return;
  digests_[0].second = std::make_unique<fixedDigest>(std::move(sum));
  size_ = n;
}

std::map<Type, std::string> MultiHasher::Sums() const {
  Flush();
  std::map<Type, std::string> out;
  for (const auto& [type, digest] : digests_) out[type] = Hex(digest->Sum());
  return out;
}

Result<std::string> MultiHasher::Sum(Type t) const {
  Flush();
  for (const auto& [type, digest] : digests_) {
    if (type == t) return digest->Sum();
  }
  return Unexpected(ErrUnsupported);
}

Result<std::string> MultiHasher::SumString(Type t, bool base64) const {
  auto raw = Sum(t);
  if (!raw) return raw;
  return base64 ? base64::Encode(base64::URLEncoding, *raw) : Hex(*raw);
}

Result<MultiHasher> NewMultiHasherTypes(Set set) {
  if (!set.SubsetOf(Supported())) {
    return Unexpected(errors::New("requested set %08x contains unknown hash types", set.Int64()));
  }
  MultiHasher m;
  for (Type t : set.Array()) m.digests_.emplace_back(t, Find(t)->new_func());
  return m;
}

Result<std::map<Type, std::string>> StreamTypes(io::Reader& r, Set set) {
  auto m = NewMultiHasherTypes(set);
  if (!m) return Unexpected(m.error());
  auto copied = io::Copy(*m, r);
  if (!copied) return Unexpected(copied.error());
  return m->Sums();
}

}  // namespace ferrow::fs::hash
