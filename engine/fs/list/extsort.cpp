/*
 * Sorts more strings than should be held in memory by writing sorted chunks to disk and merging
 * them. The calling thread gathers keys into chunks and passes them over a bounded channel to
 * worker threads, which sort a chunk and write it to a temporary file of its own. Merging starts
 * once the input is closed and the workers are joined, so until then the output can hold nothing
 * but an error. A worker's failure cancels the shared context, which stops the reader and the
 * other workers.
 */
#include "fs/list/extsort.h"
#include "base/platform/fd.h"


#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/new.h"
#include "base/errors/syscall.h"
#include "base/platform/dirs.h"

namespace ferrow::fs::list::extsort {

namespace {

// A temporary file that no name points to: it disappears with its
// descriptor, however the sort ends.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Make(const std::string& dir) {
    std::string name = (dir.empty() ? platform::TempDir() : dir) + "/ferrow-sort-XXXXXX";
    auto fd = platform::CreateTemp(name);  // mode 0600
    if (!fd) return Unexpected(errors::New("extsort: failed to create temporary file: %w", errors::FromErrno(fd.error())));
    platform::Unlink(name);
    return std::unique_ptr<TempFile>(new TempFile(*fd));
  }
  ~TempFile() { platform::Close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Write stores the keys as records of a 4-byte length and the bytes.
  Error Write(const std::vector<std::string>& keys) {
    std::string buf;
    for (const auto& key : keys) {
      const auto n = static_cast<uint32_t>(key.size());
      // The length goes low byte first, and Next puts it together the same way: 300 is stored as
      // 44, 1, 0, 0. A length instead of a separator lets keys hold any byte, NUL included.
      char len[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
      buf.append(len, 4);
      buf.append(key);
      if (buf.size() >= kBuffer) {
        if (Error err = WriteAll(buf)) return err;
        buf.clear();
      }
    }
    if (Error err = WriteAll(buf)) return err;
    // The same descriptor is read back from its start, so Next is for use after Write has
    // returned.
    if (auto at = platform::Seek(fd_, 0, SEEK_SET); !at) return errors::New("extsort: seek: %w", errors::FromErrno(at.error()));
    return nullptr;
  }

  // Next reads the following record; false at the end.
  Result<bool> Next(std::string& key) {
    char len[4];
    if (auto got = Read(len, 4); !got || !*got) return got;
    const uint32_t n = static_cast<uint8_t>(len[0]) | static_cast<uint32_t>(static_cast<uint8_t>(len[1])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(len[2])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(len[3])) << 24;
    key.resize(n);
    auto got = Read(key.data(), n);
    if (got && !*got && n > 0) return Unexpected(errors::New("extsort: truncated temporary file"));
    return true;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 16;
  explicit TempFile(int fd) : fd_(fd) {}

  Error WriteAll(std::string_view data) {
    if (int e = platform::Write(fd_, data)) {
      return errors::New("extsort: failed to write temporary file: %w", errors::FromErrno(e));
    }
    return nullptr;
  }

  // Read fills out with n bytes: false when the file ended before the first.
  Result<bool> Read(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      // The buffer starts empty, so the first call fills it. A record may straddle two fills,
      // hence the copy in pieces.
      if (pos_ == buf_.size()) {
        buf_.resize(kBuffer);
        auto got = platform::Read(fd_, buf_);
        if (!got) return Unexpected(errors::New("extsort: failed to read temporary file: %w", errors::FromErrno(got.error())));
        buf_.resize(*got);
        pos_ = 0;
        if (*got == 0) {
          if (done == 0) return false;
          return Unexpected(errors::New("extsort: truncated temporary file"));
        }
      }
      const std::size_t take = std::min(n - done, buf_.size() - pos_);
      std::memcpy(out + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return true;
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace

// With no workers nobody would receive the chunks and the reader would block, so the count is at
// least 1. The output has room for at least one item, so an error can be left there before anyone
// reads.
Sorter::Sorter(std::shared_ptr<sync::Channel<std::string>> input, Config cfg)
    : input_(std::move(input)),
      output_(std::make_shared<sync::Channel<Item>>(std::max<std::size_t>(cfg.SortedChanBuffSize, 1))),
      cfg_(std::move(cfg)) {
  cfg_.ChunkSize = std::max<std::size_t>(cfg_.ChunkSize, 1);
  cfg_.NumWorkers = std::max(cfg_.NumWorkers, 1);
}

void Sorter::Sort(const Context& ctx) {
  if (Error err = run(ctx)) {
    // In the input phase the output is empty, so this never waits then.
    (void)output_->Send(ctx, Unexpected(err));
  }
  // The channels are closed after the error is sent, so a producer whose send fails because of the
  // closing can already find the reason on the output.
  input_->Close();
  output_->Close();
}

Error Sorter::run(const Context& parent) {
  auto [ctx, cancel] = context::WithCancel(parent);
  std::mutex mu;
  Error firstErr;
  std::vector<std::unique_ptr<TempFile>> files;
  // Bounds the memory: with 8 workers, up to 8 chunks wait here, 8 are being sorted or written and
  // one is being gathered.
  sync::Channel<std::vector<std::string>> chunks(static_cast<std::size_t>(cfg_.NumWorkers));

  auto fail = [&](Error err) {
    std::lock_guard lock(mu);
    if (!firstErr) firstErr = std::move(err);
    cancel();
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < cfg_.NumWorkers; i++) {
    workers.emplace_back([&] {
      for (;;) {
        auto chunk = chunks.Recv(ctx);
        if (!chunk) return;
        std::sort(chunk->begin(), chunk->end());
        auto file = TempFile::Make(cfg_.TempFilesDir);
        if (!file) return fail(file.error());
        if (Error err = (*file)->Write(*chunk)) return fail(err);
        std::lock_guard lock(mu);
        files.push_back(std::move(*file));
      }
    });
  }

  Error readErr;
  std::vector<std::string> chunk;
  for (;;) {
    auto key = input_->Recv(ctx);
    if (!key) {
      if (!Is(key.error(), sync::ErrClosed)) readErr = key.error();
      break;
    }
    chunk.push_back(std::move(*key));
    if (chunk.size() >= cfg_.ChunkSize) {
      if (Error err = chunks.Send(ctx, std::move(chunk))) {
        readErr = err;
        break;
      }
      chunk = {};
    }
  }
  if (!readErr && !chunk.empty()) readErr = chunks.Send(ctx, std::move(chunk));
  // Closing lets the workers leave their loop once the queued chunks are taken. After the join,
  // files is read without the lock.
  chunks.Close();
  for (auto& w : workers) w.join();
  {
    // A worker's failure also makes the reader's calls fail through the cancelled context, so the
    // worker's error, being the cause, is reported ahead of readErr.
    std::lock_guard lock(mu);
    if (firstErr) return firstErr;
  }
  if (readErr) return parent.Done() ? parent.Err() : readErr;

  // The k-way merge: the smallest current key of all files goes first.
  using Head = std::pair<std::string, std::size_t>;
  // Pairs compare by key, then by file index, so equal keys from different files both come out.
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  auto advance = [&](std::size_t i) -> Error {
    std::string key;
    auto more = files[i]->Next(key);
    if (!more) return more.error();
    // A file that has ended puts nothing back, so the heap holds at most one key per file and is
    // empty when the files are.
    if (*more) heads.emplace(std::move(key), i);
    return nullptr;
  };
  for (std::size_t i = 0; i < files.size(); i++) {
    if (Error err = advance(i)) return err;
  }
  while (!heads.empty()) {
    // The cast lets the key be moved out of the const top() instead of copied; pop() drops the
    // emptied pair right after.
    Head top = std::move(const_cast<Head&>(heads.top()));
    heads.pop();
    if (Error err = output_->Send(ctx, std::move(top.first))) return err;
    if (Error err = advance(top.second)) return err;
  }
  return nullptr;
}

}  // namespace ferrow::fs::list::extsort
