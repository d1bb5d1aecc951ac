#include "fs/sync/pipe.h"

#include <limits>
#include <string>

#include "base/strconv/strconv.h"
#include "base/strfmt/strings.h"
#include "base/strfmt/utf8.h"
#include "fs/fserrors/fserrors.h"
#include "fs/sync/minmaxheap.h"

namespace ferrow::fs::sync {

Result<OrderBy> newLess(std::string_view orderBy) {
  OrderBy out;
  if (orderBy.empty()) return out;
  const std::string lowered = utf8::ToLower(orderBy);
  const std::vector<std::string_view> parts = strfmt::Split(lowered, ",");

  const std::string_view key = parts[0];
  if (key == "name") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) { return a.Src->Remote() < b.Src->Remote(); };
  } else if (key == "size") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) { return a.Src->Size() < b.Src->Size(); };
  } else if (key == "modtime") {
    out.less = [](const fs::ObjectPair& a, const fs::ObjectPair& b) {
      // Orderings are asked outside any call, so with a context that never
      // ends.
      const Context background;
      return a.Src->ModTime(background).Before(b.Src->ModTime(background));
    };
  } else {
    return Unexpected(errors::New("unknown --order-by comparison %q", key));
  }

  if (parts.size() >= 2) {
    const std::string_view direction = parts[1];
    if (direction == "asc" || direction == "ascending") {
    } else if (direction == "desc" || direction == "descending") {
      out.less = [asc = std::move(out.less)](const fs::ObjectPair& a, const fs::ObjectPair& b) { return !asc(a, b); };
    } else if (direction == "mixed") {
      out.fraction = 50;
      if (parts.size() >= 3) {
        auto value = strconv::ParseInt(parts[2]);
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
          return Unexpected(errors::New("bad mixed fraction --order-by %q", parts[2]));
        }
        out.fraction = static_cast<int>(*value);
      }
    } else {
      return Unexpected(errors::New("unknown --order-by sort direction %q", direction));
    }
  }
  if ((out.fraction >= 0 && parts.size() > 3) || (out.fraction < 0 && parts.size() > 2)) {
    return Unexpected(errors::New("bad --order-by string %q", orderBy));
  }
  return out;
}

pipe::pipe(OrderBy order, StatsFn stats, std::size_t backlog)
    : c_(backlog), stats_(std::move(stats)), less_(std::move(order.less)), fraction_(order.fraction) {
  if (less_) minmaxheap::Init(*this);
}

Result<std::unique_ptr<pipe>> newPipe(std::string_view orderBy, StatsFn stats, int64_t maxBacklog) {
  auto order = newLess(orderBy);
  if (!order) return Unexpected(fserrors::FatalError(order.error()));
  const std::size_t backlog =
      maxBacklog < 0 ? static_cast<std::size_t>(std::numeric_limits<int64_t>::max()) : static_cast<std::size_t>(maxBacklog);
  return std::unique_ptr<pipe>(new pipe(std::move(*order), std::move(stats), backlog));
}

int64_t pipe::QueuedSize(const fs::ObjectPair& pair) {
  if (!pair.Src || pair.Src == pair.Dst) return 0;
  const int64_t size = pair.Src->Size();
  return size > 0 ? size : 0;
}

int pipe::HeldLocked() const { return static_cast<int>(less_ ? heap_.size() : queue_.size()); }

fs::ObjectPair pipe::Pop() {
  fs::ObjectPair pair = std::move(heap_.back());
  heap_.pop_back();
  return pair;
}

bool pipe::Put(const Context& ctx, fs::ObjectPair pair) {
  if (ctx.Done()) return false;
  {
    std::lock_guard lock(mu_);
    totalSize_ += QueuedSize(pair);
    if (less_) {
      minmaxheap::Push(*this, std::move(pair));
    } else {
      queue_.push_back(std::move(pair));
    }
    if (stats_) stats_(HeldLocked(), totalSize_);
  }
  // The pair is held before the wait, so an ordered pipe chooses among the
  // pairs of waiting producers too.
  return !c_.Send(ctx, std::monostate{});
}

std::optional<fs::ObjectPair> pipe::GetMax(const Context& ctx, int fraction) {
  if (ctx.Done()) return std::nullopt;
  if (!c_.Recv(ctx)) return std::nullopt;
  std::lock_guard lock(mu_);
  fs::ObjectPair pair;
  if (less_) {
    if (fraction_ < 0 || fraction < fraction_) {
      pair = minmaxheap::PopMin(*this);
    } else {
      pair = minmaxheap::PopMax(*this);
    }
  } else {
    pair = std::move(queue_.front());
    queue_.pop_front();
  }
  totalSize_ -= QueuedSize(pair);
  if (totalSize_ < 0) totalSize_ = 0;
  if (stats_) stats_(HeldLocked(), totalSize_);
  return pair;
}

std::pair<int, int64_t> pipe::Stats() {
  std::lock_guard lock(mu_);
  return {HeldLocked(), totalSize_};
}

void pipe::Close() {
  std::lock_guard lock(mu_);
  c_.Close();
  closed_ = true;
}

}  // namespace ferrow::fs::sync
