// The vector routine of MD5 in eight lanes, and the worker that feeds it the
// streams of FileHashers as their bytes arrive.
#include "fs/hash/md5lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/platform/system.h"
#include "base/sync/workerpool.h"
#include "fs/hash/md5.h"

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

// A stream's ring: a multiple of the block, so that the bytes after the
// last whole block never wrap around it.
constexpr std::size_t kRing = 1 << 20;
// The most groups whose streams are hashed two at a time, on the core's own
// units (see Service::Add): half the cores, so that a copy with the default
// four transfers on eight cores hashes both files of each copy at the pace
// of one stream alone, and the other cores are left to the copies and to
// the lanes of any further streams.
std::size_t PairGroups() {
  static const std::size_t n = std::max<std::size_t>(1, platform::UsableCores() / 2);
  return n;
}
// The most a lane takes at once, so that its reader refills the rest
// meanwhile.
constexpr std::size_t kTake = kRing / 4;
static_assert(kRing % 64 == 0 && kTake % 64 == 0);

// Spare input for the lanes not in use, only ever read. Not const: as
// zeroed writable data it takes no room in the program's file, and its
// pages read as the system's one page of zeros instead of a quarter of a
// megabyte of the file read in at the first hash of a run.
alignas(64) uint8_t spareBlocks[kTake];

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
    in[i] = i == 0 ? last : spareBlocks;
  }
  Blocks(states, in, blocks);
  std::string out(16, '\0');
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 4; ++i) out[4 * w + i] = static_cast<char>(st[w] >> (8 * i));
  }
  return out;
}

// One stream: its bytes read into a ring by the thread that tells of them,
// hashed out of it by the worker. The counts are under the service's lock;
// the ring's part from `filled` up to `hashed` plus its size belongs to the
// reader, the part from `hashed` to `filled` to the worker, and the state
// to the worker.
struct FileHasher::Stream {
  explicit Stream(ReadAt r) : read(std::move(r)) {}
  const ReadAt read;
  std::unique_ptr<uint8_t[]> ring;
  int64_t filled = 0;  // read into the ring
  int64_t taken = 0;   // taken by the worker
  int64_t hashed = 0;  // hashed, its room free again
  std::condition_variable room;  // told its reader of room in the ring
  bool finishing = false;
  bool done = false;
  Error err;  // the read's error: nothing more is read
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

  // A stream joins a group with room. The streams one thread reads (the
  // source and the destination of one copy) are read at one pace, so a
  // stream first joins the pair of the one its thread reads already; up to
  // PairGroups() groups are such pairs, hashed on the core's own units, and
  // streams beyond them fill the lanes of further groups (a pair's second
  // place is kept for its own thread's next stream).
  void Add(const std::shared_ptr<FileHasher::Stream>& s) {
    s->ring = std::make_unique_for_overwrite<uint8_t[]>(kRing);
    const std::thread::id reader = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    Group* into = nullptr;
    std::size_t pairs = 0;
    for (Group* g : groups_) {
      if (!g->pair) continue;
      ++pairs;
      if (g->count < 2 && g->reader == reader) into = g;
    }
    if (into == nullptr && pairs >= PairGroups()) {
      for (Group* g : groups_) {
        if (!g->pair && g->count < kLanes) {
          into = g;
          break;
        }
      }
    }
    if (into != nullptr) {
      for (auto& slot : into->slots) {
        if (!slot) {
          slot = s;
          ++into->count;
          return;
        }
      }
    }
    auto* g = new Group();
    g->slots[0] = s;
    g->count = 1;
    g->pair = pairs < PairGroups();
    g->reader = reader;
    groups_.push_back(g);
    pool_.Go([this, g] { run(g); });
  }

  // Reads s's bytes up to `to` into its ring as it has room, on the caller.
  void Advance(FileHasher::Stream& s, int64_t to) {
    std::unique_lock lock(mu_);
    while (s.filled < to && !s.err) {
      s.room.wait(lock, [&] { return s.filled - s.hashed < static_cast<int64_t>(kRing); });
      const int64_t at = s.filled;
      const auto pos = static_cast<std::size_t>(at % static_cast<int64_t>(kRing));
      const auto free = static_cast<std::size_t>(s.hashed + static_cast<int64_t>(kRing) - at);
      const std::size_t want = std::min({static_cast<std::size_t>(to - at), free, kRing - pos});
      lock.unlock();
      auto got = s.read(std::span<uint8_t>(s.ring.get() + pos, want), at);
      lock.lock();
      if (!got) {
        s.err = got.error();
      } else {
        s.filled += static_cast<int64_t>(*got);
      }
      changed_.notify_all();
    }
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
    bool pair = false;         // two streams at most
    std::thread::id reader;    // the thread that reads its first stream
  };
  // A lane's bytes taken from its stream's ring, being hashed.
  struct Lane {
    int64_t end = 0;    // where the bytes taken end in the stream
    std::size_t len = 0;
    bool busy = false;
    bool last = false;  // the stream's last bytes: the sum follows
    const uint8_t* at = nullptr;
    std::size_t blocks = 0;
  };

  void run(Group* g) {
    std::array<Lane, kLanes> lanes;
    State spare = kInitial;
    std::unique_lock lock(mu_);
    for (;;) {
      // Take new bytes for every lane whose last ones are hashed; end the
      // streams that failed or are all hashed.
      bool work = false, ended = false;
      for (std::size_t i = 0; i < kLanes; ++i) {
        auto& slot = g->slots[i];
        FileHasher::Stream* s = slot.get();
        Lane& l = lanes[i];
        if (s == nullptr) continue;
        if (l.busy) {
          work = true;
          continue;
        }
        if (s->err && s->finishing) {
          s->done = true;
        } else if (!s->err) {
          const int64_t avail = s->filled - s->taken;
          const auto pos = static_cast<std::size_t>(s->taken % static_cast<int64_t>(kRing));
          const std::size_t contiguous = std::min<std::size_t>(static_cast<std::size_t>(avail), kRing - pos);
          const bool last = s->finishing && contiguous == static_cast<std::size_t>(avail) && contiguous <= kTake;
          std::size_t want = std::min(contiguous, kTake);
          if (!last) want &= ~std::size_t{63};
          if (want > 0 || last) {
            l = Lane{s->taken + static_cast<int64_t>(want), want, true, last, s->ring.get() + pos, want / 64};
            s->taken += static_cast<int64_t>(want);
            work = true;
          }
        }
        if (s->done) {
          slot.reset();
          --g->count;
          ended = true;
        }
      }
      if (ended) changed_.notify_all();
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
      std::size_t n = 0;
      for (const Lane& l : lanes) {
        if (l.blocks > 0) n = n == 0 ? l.blocks : std::min(n, l.blocks);
      }
      if (n > 0) {
        State* states[kLanes];
        const uint8_t* in[kLanes];
        std::size_t busy = 0;
        for (std::size_t i = 0; i < kLanes; ++i) {
          Lane& l = lanes[i];
          if (l.blocks == 0) continue;
          states[busy] = &g->slots[i]->st;
          in[busy] = l.at;
          ++busy;
        }
        // One or two streams go quicker through the core's own units, each
        // at the pace of a stream alone, than through lanes of the vector
        // unit, where each takes a vector step's longer wait.
        if (busy == 1) {
          md5::Blocks(*states[0], in[0], n);
        } else if (busy == 2) {
          md5::Blocks2(*states[0], in[0], *states[1], in[1], n);
        } else {
          for (std::size_t i = busy; i < kLanes; ++i) {
            states[i] = &spare;
            in[i] = spareBlocks;
          }
          Blocks(states, in, n);
        }
        for (Lane& l : lanes) {
          if (l.blocks == 0) continue;
          l.blocks -= n;
          l.at += n * 64;
        }
      }
      lock.lock();
      bool ended2 = false;
      for (std::size_t i = 0; i < kLanes; ++i) {
        Lane& l = lanes[i];
        auto& s = g->slots[i];
        if (!l.busy || l.blocks > 0) continue;
        l.busy = false;
        if (l.last) {
          s->sum = Sum(s->st, l.at, l.len % 64, static_cast<uint64_t>(l.end));
          s->done = true;
          s.reset();
          --g->count;
          ended2 = true;
        } else {
          s->hashed = l.end;
          s->room.notify_one();
        }
      }
      if (ended2) changed_.notify_all();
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
