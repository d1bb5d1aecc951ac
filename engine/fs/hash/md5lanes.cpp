// The vector routine of MD5 in eight lanes, and the worker that feeds it the
// streams of FileHashers as their bytes arrive.
#include "fs/hash/md5lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/sync/workerpool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FERROW_MD5_LANES 1
#endif

namespace ferrow::fs::hash::md5lanes {

namespace {

#ifdef FERROW_MD5_LANES


#pragma GCC push_options
#pragma GCC target("avx2")
// Eight 32-bit words of eight lanes become eight vectors, one per word.
inline void Transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

struct Avx2Base {
  using V = __m256i;
  static V Add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V Load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static void LoadBlock(const uint8_t* const* in, std::size_t offset, V m[16]) {
    for (std::size_t half = 0; half < 2; ++half) {
      V* r = m + 8 * half;
      for (std::size_t i = 0; i < kLanes; ++i) {
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset + 32 * half));
      }
      Transpose8(r);
    }
  }
};

namespace avx2 {
struct Ops : Avx2Base {
  static V F(V b, V c, V d) { return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))); }
  static V G(V b, V c, V d) { return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))); }
  static V H(V b, V c, V d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
  static V I(V b, V c, V d) {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
  }
  template <int S>
  static V Rol(V x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
  }
};
#include "fs/hash/md5lanes_run.inc"
void Blocks(State* const st[kLanes], const uint8_t* const in[kLanes], std::size_t n) { Run<Ops>(st, in, n); }
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
namespace avx512vl {
// The same eight lanes with one instruction for each round function and
// for each rotation.
struct Ops : Avx2Base {
  static V F(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0xca); }
  static V G(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0xe4); }
  static V H(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0x96); }
  static V I(V b, V c, V d) { return _mm256_ternarylogic_epi32(b, c, d, 0x39); }
  template <int S>
  static V Rol(V x) {
    return _mm256_rol_epi32(x, S);
  }
};
#include "fs/hash/md5lanes_run.inc"
void Blocks(State* const st[kLanes], const uint8_t* const in[kLanes], std::size_t n) { Run<Ops>(st, in, n); }
}  // namespace avx512vl
#pragma GCC pop_options

using BlocksFunc = void (*)(State* const*, const uint8_t* const*, std::size_t);

struct Routine {
  std::string_view name;
  BlocksFunc blocks;
};

// The routines this processor runs, the quickest first.
std::vector<Routine> Runnable() {
  std::vector<Routine> out;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512f")) {
    out.push_back({"avx512vl", avx512vl::Blocks});
  }
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", avx2::Blocks});
  return out;
}

#else

using BlocksFunc = void (*)(State* const*, const uint8_t* const*, std::size_t);
struct Routine {
  std::string_view name;
  BlocksFunc blocks;
};
std::vector<Routine> Runnable() { return {}; }

#endif

const std::vector<Routine>& Routines() {
  static const std::vector<Routine> r = Runnable();
  return r;
}

// The routine in use: the quickest unless another was chosen.
std::atomic<BlocksFunc> chosen{nullptr};

BlocksFunc Current() {
  BlocksFunc f = chosen.load(std::memory_order_relaxed);
  if (f != nullptr) return f;
  const auto& r = Routines();
  return r.empty() ? nullptr : r.front().blocks;
}

// Spare input and state for the lanes not in use.
constexpr std::size_t kBuffer = 64 << 10;
alignas(64) const uint8_t kSpareBlocks[kBuffer] = {};

}  // namespace

bool Available() { return !Routines().empty(); }

std::vector<std::string_view> RoutineNames() {
  std::vector<std::string_view> out;
  for (const auto& r : Routines()) out.push_back(r.name);
  return out;
}

bool UseRoutine(std::string_view name) {
  for (const auto& r : Routines()) {
    if (r.name == name) {
      chosen.store(r.blocks, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void Blocks(State* const st[kLanes], const uint8_t* const in[kLanes], std::size_t n) { Current()(st, in, n); }

std::string Sum(State st, const uint8_t* tail, std::size_t tailLen, uint64_t length) {
  alignas(64) uint8_t last[128] = {};
  std::memcpy(last, tail, tailLen);
  last[tailLen] = 0x80;
  const std::size_t blocks = tailLen < 56 ? 1 : 2;
  const uint64_t bits = length * 8;
  for (std::size_t i = 0; i < 8; ++i) last[blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  State spare = kInitial;
  State* states[kLanes];
  const uint8_t* in[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    states[i] = i == 0 ? &st : &spare;
    in[i] = i == 0 ? last : kSpareBlocks;
  }
  Blocks(states, in, blocks);
  std::string out(16, '\0');
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i) out[4 * w + i] = static_cast<char>(st[w] >> (8 * i));
  }
  return out;
}

// One stream: what its writer told and what the worker has taken, under
// the service's lock; its state belongs to the worker.
struct FileHasher::Stream {
  explicit Stream(ReadAt r) : read(std::move(r)) {}
  const ReadAt read;
  int64_t told = 0;
  int64_t taken = 0;
  bool finishing = false;
  bool done = false;
  Error err;
  std::string sum;
  State st = kInitial;
};

namespace {

// The streams being hashed, in groups of up to kLanes, each group hashed by
// a task of its own on the pool. A group's task ends when its last stream
// is done; the next stream then starts a new one.
class Service {
 public:
  static Service& Get() {
    // Never destroyed: a task may still be ending when the program exits.
    static Service* s = new Service();
    return *s;
  }

  void Add(const std::shared_ptr<FileHasher::Stream>& s) {
    std::lock_guard lock(mu_);
    for (Group* g : groups_) {
      for (auto& slot : g->slots) {
        if (!slot) {
          slot = s;
          ++g->count;
          return;
        }
      }
    }
    auto* g = new Group();
    g->slots[0] = s;
    g->count = 1;
    groups_.push_back(g);
    pool_.Go([this, g] { run(g); });
  }

  void Advance(FileHasher::Stream& s, int64_t to) {
    {
      std::lock_guard lock(mu_);
      if (to > s.told) s.told = to;
    }
    changed_.notify_all();
  }

  Result<std::string> Finish(FileHasher::Stream& s) {
    std::unique_lock lock(mu_);
    s.finishing = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return s.done; });
    if (s.err) return Unexpected(s.err);
    return s.sum;
  }

 private:
  struct Group {
    std::array<std::shared_ptr<FileHasher::Stream>, kLanes> slots;
    std::size_t count = 0;
  };
  // A lane's bytes taken from its stream: read into buf, then hashed.
  struct Lane {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kBuffer);
    int64_t offset = 0;
    std::size_t len = 0;
    bool toRead = false;
    bool last = false;  // the stream's last bytes: the sum follows
    const uint8_t* at = nullptr;
    std::size_t blocks = 0;
    Error err;
  };

  void run(Group* g) {
    std::array<Lane, kLanes> lanes;
    State spare = kInitial;
    std::unique_lock lock(mu_);
    for (;;) {
      // Take new bytes for every lane whose buffer is hashed.
      bool work = false;
      for (std::size_t i = 0; i < kLanes; ++i) {
        FileHasher::Stream* s = g->slots[i].get();
        Lane& l = lanes[i];
        if (s == nullptr) continue;
        if (l.blocks > 0) {
          work = true;
          continue;
        }
        const int64_t avail = s->told - s->taken;
        const bool last = s->finishing && avail <= static_cast<int64_t>(kBuffer);
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(avail, kBuffer));
        if (!last) want &= ~std::size_t{63};
        if (want == 0 && !last) continue;
        l.offset = s->taken;
        l.len = want;
        l.last = last;
        l.toRead = true;
        s->taken += static_cast<int64_t>(want);
        work = true;
      }
      if (!work) {
        if (g->count == 0) {
          std::erase(groups_, g);
          delete g;
          return;
        }
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      for (std::size_t i = 0; i < kLanes; ++i) {
        Lane& l = lanes[i];
        if (!l.toRead) continue;
        l.toRead = false;
        std::size_t got = 0;
        while (got < l.len && !l.err) {
          auto n = g->slots[i]->read(std::span<uint8_t>(l.buf.data() + got, l.len - got),
                                     l.offset + static_cast<int64_t>(got));
          if (!n) {
            l.err = n.error();
          } else {
            got += *n;
          }
        }
        l.at = l.buf.data();
        l.blocks = l.err ? 0 : l.len / 64;
      }
      std::size_t n = 0;
      for (const Lane& l : lanes) {
        if (l.blocks > 0) n = n == 0 ? l.blocks : std::min(n, l.blocks);
      }
      if (n > 0) {
        State* states[kLanes];
        const uint8_t* in[kLanes];
        for (std::size_t i = 0; i < kLanes; ++i) {
          Lane& l = lanes[i];
          const bool busy = l.blocks > 0;
          states[i] = busy ? &g->slots[i]->st : &spare;
          in[i] = busy ? l.at : kSpareBlocks;
        }
        Blocks(states, in, n);
        for (Lane& l : lanes) {
          if (l.blocks == 0) continue;
          l.blocks -= n;
          l.at += n * 64;
        }
      }
      lock.lock();
      bool ended = false;
      for (std::size_t i = 0; i < kLanes; ++i) {
        Lane& l = lanes[i];
        auto& s = g->slots[i];
        if (!s || l.blocks > 0 || (!l.err && !l.last)) continue;
        if (l.err) {
          s->err = std::move(l.err);
          l.err = Error();
        } else {
          s->sum = Sum(s->st, l.at, l.len % 64, static_cast<uint64_t>(s->taken));
        }
        s->done = true;
        l.last = false;
        s.reset();
        --g->count;
        ended = true;
      }
      if (ended) changed_.notify_all();
    }
  }

  std::mutex mu_;
  // Told of new bytes, of a stream finishing, of a stream done.
  std::condition_variable changed_;
  std::vector<Group*> groups_;
  sync::WorkerPool pool_{64};
};

}  // namespace

std::unique_ptr<FileHasher> FileHasher::Start(ReadAt read) {
  if (!Available()) return nullptr;
  auto s = std::make_shared<Stream>(std::move(read));
  Service::Get().Add(s);
  return std::unique_ptr<FileHasher>(new FileHasher(std::move(s)));
}

FileHasher::~FileHasher() {
  if (!finished_) (void)Finish();
}

void FileHasher::Advance(int64_t to) { Service::Get().Advance(*s_, to); }

Result<std::string> FileHasher::Finish() {
  finished_ = true;
  return Service::Get().Finish(*s_);
}

}  // namespace ferrow::fs::hash::md5lanes
