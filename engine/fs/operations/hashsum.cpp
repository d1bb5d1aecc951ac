/*
 * Gets a file's hash from the backend or by reading its content, and lists the hashes of a whole
 * remote with a pool of threads. HashSum chooses between the two ways; both open a stats record,
 * pass any error through ErrorCountHook and finish the record with it. HashLister sends the listed
 * files through a bounded queue to its hashers, which write a line as soon as a hash is ready, so
 * the lines don't keep the listing's order.
 */
#include "fs/operations/hashsum.h"

#include <thread>
#include <vector>

#include "base/encoding/base64.h"
#include "base/sync/channel.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/stats_groups.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/operations/operations.h"
#include "fs/operations/reopen.h"

namespace ferrow::fs::operations {

namespace {

// The bytes of a hex text, up to its first character that is not a hex
// digit pair.
std::string HexPrefixBytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // Takes two digits at a time and drops an odd last one: "5d4" gives the single byte 5*16+13 =
  // 93.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

HashSumResult DownloadSum(const Context& ctx, hash::Type ht, bool base64, const ObjectPtr& o) {
  auto tr = accounting::Stats(ctx)->NewTransfer(*o, nullptr);
  HashSumResult r;
  OpenOptions options;
  for (const auto& h : GetConfig(ctx)->DownloadHeaders) options.push_back(h);
  auto in = Open(ctx, o, options);
  if (!in) {
    r = {"ERROR", errors::New("failed to open file %v: %w", o, in.error())};
  } else {
    // The reader moves into the accounting wrapper, so from here on the content must be read
    // through acc for the bytes to count.
    auto acc = tr->Account(ctx, std::move(*in));
    acc->WithBuffer();
    auto hasher = hash::NewMultiHasherTypes(hash::NewHashSet(ht));
    if (!hasher) {
      r = {"UNSUPPORTED", errors::New("hash unsupported: %w", hasher.error())};
    } else if (auto copied = io::Copy(*hasher, *acc); !copied) {
      r = {"ERROR", errors::New("failed to copy file to hasher: %w", copied.error())};
    } else if (auto sum = hasher->SumString(ht, base64); !sum) {
      r = {"ERROR", errors::New("hasher returned an error: %w", sum.error())};
    } else {
      r.sum = *sum;
    }
    // Reached after a failed hash or copy too, and before the record is finished.
    acc->Close();
  }
  // Counted here, so that the record and the caller count it once.
  r.err = ErrorCountHook(ctx, r.err);
  tr->Done(ctx, r.err);
  return r;
}

HashSumResult RemoteSum(const Context& ctx, hash::Type ht, bool base64, const ObjectPtr& o) {
  auto tr = accounting::Stats(ctx)->NewCheckingTransfer(*o, "hashing");
  HashSumResult r;
  auto sum = o->Hash(ctx, ht);
  if (!sum) {
    if (Is(sum.error(), hash::ErrUnsupported)) {
      r.err = errors::New("hash unsupported: %w", sum.error());
    } else {
      r.err = errors::New("failed to get hash %v from backend: %w", ht, sum.error());
    }
  } else {
    // The backend answers in hex, and base64 must encode the bytes behind it, not the hex text: an
    // MD5 of 32 digits is 16 bytes and becomes 24 characters.
    r.sum = base64 ? base64::Encode(base64::URLEncoding, HexPrefixBytes(*sum)) : *sum;
  }
  r.err = ErrorCountHook(ctx, r.err);
  tr->Done(ctx, r.err);
  return r;
}

}  // namespace

HashSumResult HashSum(const Context& ctx, hash::Type ht, bool base64, bool download, const ObjectPtr& o) {
  return download ? DownloadSum(ctx, ht, base64, o) : RemoteSum(ctx, ht, base64, o);
}

Error HashLister(const Context& ctx, hash::Type ht, bool base64, bool download, const FsPtr& f, io::Writer* w) {
  auto ci = GetConfig(ctx);
  const int width = hash::Width(ht, base64);
  // At least one hasher, since with none the queue would never be emptied and the walk would
  // block.
  const int limit = std::max(1, download ? ci->Transfers : ci->Checkers);
  // A pool of that many hashers takes the files from a queue as short as
  // the pool, so the walk waits while every hasher is busy.
  ferrow::sync::Channel<ObjectPtr> queue(static_cast<std::size_t>(limit));
  Error err;
  {
    // Leaving this scope joins the threads, so all lines are written before the function returns.
    // The queue is declared outside it and so outlives them.
    std::vector<std::jthread> hashers;
    for (int i = 0; i < limit; ++i) {
      hashers.emplace_back([&] {
        while (auto o = queue.Recv()) {
          HashSumResult r = HashSum(ctx, ht, base64, download, *o);
          if (r.err) {
            // HashSum has already passed this error through the hook, and the second pass doesn't
            // count it again.
            Errorf(*o, "%v", ErrorCountHook(ctx, r.err));
          } else {
            SyncFprintf(w, "%*s  %s\n", width, r.sum, (*o)->Remote());
          }
        }
      });
    }
    err = ListFn(ctx, f, [&](const ObjectPtr& o) { queue.Send(ctx, o); });
    // Ends the hashers' loops once the queue is drained. Without it the join below would wait
    // forever, so it also runs when the listing failed.
    queue.Close();
  }
  return err;
}

}  // namespace ferrow::fs::operations
