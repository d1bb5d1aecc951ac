// The vector routine of MD5 in eight lanes, and the worker that feeds it the
// streams of FileHashers as their bytes arrive.
#include "fs/hash/md5lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// The streams that may each be hashed alone, on a core of their own: half
// the cores the process may run on, the rest being left to the copies that
// read and write the bytes, and to the rest of the system. Past that count
// streams share workers, whose lanes cost about one stream's hashing for up
// to eight: on a few cores the lanes, on many the core's own units.
std::size_t AloneStreams() {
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
  if (tailLen > 0) std::memcpy(last, tail, tailLen);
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
// or handed over where they stand (fed), hashed by the worker. The counts
// are under the service's lock; the ring's part from `filled` up to
// `hashed` plus its size belongs to the reader, the part from `hashed` to
// `filled` to the worker, and the state to the worker. A fed stream's parts
// are its owner's; the worker reads those from `hashed` on.
struct FileHasher::Stream {
  explicit Stream(ReadAt r) : read(std::move(r)) {}
  const ReadAt read;  // none for a fed stream
  std::unique_ptr<uint8_t[]> ring;
  // A fed part: where it stands and where it starts in the stream.
  struct Part {
    const uint8_t* at;
    int64_t start;
    std::size_t len;
  };
  std::deque<Part> parts;  // the fed parts not yet hashed whole, in order
  int64_t filled = 0;  // read into the ring, or fed
  int64_t taken = 0;   // taken by the worker
  int64_t hashed = 0;  // hashed, its room free again
  std::condition_variable room;  // told its reader or owner of bytes hashed
  bool finishing = false;
  bool done = false;
  Error err;  // the read's error: nothing more is read
  std::string sum;
  State st = kInitial;

  // The bytes from `taken` on that the worker may take at once: where they
  // stand, how many, and whether they run to the end of what is there.
  struct Span {
    const uint8_t* at;
    std::size_t len;
    bool toEnd;
  };
  Span Next() const {
    if (read) {
      const int64_t avail = filled - taken;
      const auto pos = static_cast<std::size_t>(taken % static_cast<int64_t>(kRing));
      const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(avail), kRing - pos);
      return {ring.get() + pos, len, len == static_cast<std::size_t>(avail)};
    }
    for (const Part& p : parts) {
      if (taken < p.start + static_cast<int64_t>(p.len)) {
        const auto off = static_cast<std::size_t>(taken - p.start);
        return {p.at + off, p.len - off, p.start + static_cast<int64_t>(p.len) == filled};
      }
    }
    return {nullptr, 0, true};
  }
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

  // A stream is hashed alone, in a group of its own, while the streams
  // being hashed are few enough for each to have a core (AloneStreams);
  // past that it joins the fullest group with room, whose lanes hash it
  // beside the others at about no cost more. The groups follow the count
  // as streams come and go (see rebalance).
  void Add(const std::shared_ptr<FileHasher::Stream>& s) {
    if (s->read) s->ring = std::make_unique_for_overwrite<uint8_t[]>(kRing);
    std::lock_guard lock(mu_);
    ++streams_;
    Group* into = streams_ > AloneStreams() ? fullestWithRoom(nullptr) : nullptr;
    if (into != nullptr) {
      put(into, s);
      changed_.notify_all();
    } else {
      start(s);
    }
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

  void Feed(FileHasher::Stream& s, std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    if (s.err || p.empty()) return;
    if (s.filled % 64 != 0) {
      s.err = errors::New("md5 lanes: a part of the stream before its end is not whole blocks");
    } else {
      s.parts.push_back({p.data(), s.filled, p.size()});
      s.filled += static_cast<int64_t>(p.size());
    }
    changed_.notify_all();
  }

  void WaitHashed(FileHasher::Stream& s, int64_t to) {
    std::unique_lock lock(mu_);
    s.room.wait(lock, [&] { return s.hashed >= to || s.err || s.done; });
  }

  bool Hashed(FileHasher::Stream& s, int64_t to) {
    std::lock_guard lock(mu_);
    return s.hashed >= to || s.err || s.done;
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
  // A lane's bytes taken from its stream, being hashed.
  struct Lane {
    int64_t end = 0;    // where the bytes taken end in the stream
    std::size_t len = 0;
    bool busy = false;
    bool last = false;  // the stream's last bytes: the sum follows
    const uint8_t* at = nullptr;
    std::size_t blocks = 0;
  };

  // The group with the most streams that has room for one more, other
  // than but; none when there is none. Under the lock.
  Group* fullestWithRoom(const Group* but) const {
    Group* into = nullptr;
    for (Group* g : groups_) {
      if (g != but && g->count < kLanes && (into == nullptr || g->count > into->count)) into = g;
    }
    return into;
  }
  static void put(Group* g, std::shared_ptr<FileHasher::Stream> s) {
    for (auto& slot : g->slots) {
      if (!slot) {
        slot = std::move(s);
        ++g->count;
        return;
      }
    }
  }
  // A group of its own for s, with its task. Under the lock.
  void start(std::shared_ptr<FileHasher::Stream> s) {
    auto* g = new Group();
    g->slots[0] = std::move(s);
    g->count = 1;
    groups_.push_back(g);
    pool_.Go([this, g] { run(g); });
  }

  // Between its takes, a group follows the count of streams: a stream hashed
  // alone joins another group once there are more streams than may be hashed
  // alone, and a group of several sends all but one of its streams to
  // groups of their own once every stream may be hashed alone. Only streams
  // whose lane is idle move. Under the lock.
  void rebalance(Group* g, const std::array<Lane, kLanes>& lanes) {
    if (g->count == 1 && streams_ > AloneStreams()) {
      Group* into = fullestWithRoom(g);
      if (into == nullptr) return;
      for (std::size_t i = 0; i < kLanes; ++i) {
        if (g->slots[i] && !lanes[i].busy) {
          put(into, std::move(g->slots[i]));
          g->slots[i].reset();
          --g->count;
          changed_.notify_all();
        }
      }
    } else if (g->count > 1 && streams_ <= AloneStreams()) {
      bool kept = false;
      for (std::size_t i = 0; i < kLanes; ++i) {
        if (!g->slots[i] || lanes[i].busy) continue;
        if (!kept) {
          kept = true;
          continue;
        }
        start(std::move(g->slots[i]));
        g->slots[i].reset();
        --g->count;
      }
    }
  }

  void run(Group* g) {
    std::array<Lane, kLanes> lanes;
    State spare = kInitial;
    std::unique_lock lock(mu_);
    for (;;) {
      rebalance(g, lanes);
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
          s->room.notify_all();
        } else if (!s->err) {
          const FileHasher::Stream::Span next = s->Next();
          const bool last = s->finishing && next.toEnd && next.len <= kTake;
          std::size_t want = std::min(next.len, kTake);
          if (!last) want &= ~std::size_t{63};
          if (want > 0 || last) {
            l = Lane{s->taken + static_cast<int64_t>(want), want, true, last, next.at, want / 64};
            s->taken += static_cast<int64_t>(want);
            work = true;
          }
        }
        if (s->done) {
          slot.reset();
          --g->count;
          --streams_;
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
          s->hashed = l.end;
          s->parts.clear();
          s->done = true;
          s->room.notify_all();
          s.reset();
          --g->count;
          --streams_;
          ended2 = true;
        } else {
          s->hashed = l.end;
          while (!s->parts.empty() && s->parts.front().start + static_cast<int64_t>(s->parts.front().len) <= l.end) {
            s->parts.pop_front();
          }
          s->room.notify_all();
        }
      }
      if (ended2) changed_.notify_all();
    }
  }

  std::mutex mu_;
  // Told of new bytes, of a stream finishing, of a stream done.
  std::condition_variable changed_;
  std::vector<Group*> groups_;
  std::size_t streams_ = 0;  // in all groups
  sync::WorkerPool pool_{64};
};

}  // namespace

std::unique_ptr<FileHasher> FileHasher::Start(ReadAt read) {
  if (!Available()) return nullptr;
  auto s = std::make_shared<Stream>(std::move(read));
  Service::Get().Add(s);
  return std::unique_ptr<FileHasher>(new FileHasher(std::move(s)));
}

std::unique_ptr<FileHasher> FileHasher::StartFed() {
  if (!Available()) return nullptr;
  auto s = std::make_shared<Stream>(nullptr);
  Service::Get().Add(s);
  return std::unique_ptr<FileHasher>(new FileHasher(std::move(s)));
}

void FileHasher::Feed(std::span<const uint8_t> p) { Service::Get().Feed(*s_, p); }

void FileHasher::WaitHashed(int64_t to) { Service::Get().WaitHashed(*s_, to); }

bool FileHasher::Hashed(int64_t to) { return Service::Get().Hashed(*s_, to); }

FileHasher::~FileHasher() {
  if (!finished_) (void)Finish();
}

void FileHasher::Advance(int64_t to) { Service::Get().Advance(*s_, to); }

Result<std::string> FileHasher::Finish() {
  finished_ = true;
  return Service::Get().Finish(*s_);
}

}  // namespace ferrow::fs::hash::md5lanes
