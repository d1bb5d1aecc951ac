/*
 * Turns plain streams into encrypted files and back, one block at a time. A Cipher derives its
 * keys when it is built, then lends keys and pooled buffers to the streams it creates, which keep
 * it alive through a shared pointer. Both kinds of stream hold a nonce that moves on by one per
 * block, so a block opens only at its own place in the file. Seeking maps a plain offset to a
 * block number and sets the nonce to match before the source is moved or reopened. A stream that
 * ends or fails gives its buffer back and repeats that outcome, until a seek revives a decrypter
 * that had reached its end.
 */
#include "backend/crypt/cipher.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>

#include "backend/crypt/default_salt.h"
#include "base/strfmt/format.h"
#include "base/strfmt/utf8.h"
#include "fs/accounting/accounting.h"
#include "fs/config/obscure/obscure.h"
#include "fs/log.h"
#include "lib/random/random.h"
#include "lib/readers/readers.h"

namespace ferrow::backend::crypt {

// The streams hand these back unwrapped, so that a comparison such as the one with ErrorFileClosed
// in closeLocked matches.
const Error ErrorEncryptedFileTooShort = errors::Sentinel("file is too short to be encrypted");
const Error ErrorEncryptedFileBadHeader = errors::Sentinel("file has truncated block header");
const Error ErrorEncryptedBadMagic = errors::Sentinel("not an encrypted file - bad magic string");
const Error ErrorEncryptedBadBlock = errors::Sentinel("failed to authenticate decrypted block - bad password?");
const Error ErrorBadSeek = errors::Sentinel("Seek beyond end of file");
const Error ErrorFileClosed = errors::Sentinel("file already closed");
const Error ErrorNotAnEncryptedFile = errors::Sentinel("can't seek - not initialised with newDecrypterSeek");
const Error ErrorCanOnlySeekFromStart = errors::Sentinel("can only seek from the start");

namespace {

// Idle block buffers are kept for this long, at most kCipherPoolSize of them.
constexpr time::Duration kCipherPoolFlushTime = 5 * time::Second;
constexpr int kCipherPoolSize = 16;

// The three scrypt costs are part of the format: another value derives other keys, and nothing
// stored before would open. They need about 128 * N * r = 16 MiB of memory per derivation.
constexpr uint64_t kScryptN = 16384;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;

// sodium_init gives 0 at first, 1 when already initialised and -1 on failure, hence >= 0. The
// static keeps the first outcome for the whole process.
bool CipherSodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads 32 hex digits, high digit first: "1f" gives 1 << 4 | 15 = 31. nibble does not check its
// input, so the constant must hold hex digits only.
std::array<unsigned char, 16> CipherDefaultSalt() {
  std::array<unsigned char, 16> salt{};
  auto nibble = [](char ch) -> unsigned char {
    if (ch >= '0' && ch <= '9') return static_cast<unsigned char>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<unsigned char>(ch - 'a' + 10);
    return static_cast<unsigned char>(ch - 'A' + 10);
  };
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = static_cast<unsigned char>(nibble(kDefaultSaltHex[2 * i]) << 4 | nibble(kDefaultSaltHex[2 * i + 1]));
  }
  return salt;
}

unsigned char* CipherBytes(lib::pool::Buffer buf) { return reinterpret_cast<unsigned char*>(buf.data()); }

}  // namespace

// ---- Modes ----

std::string String(NameEncryptionMode mode) {
  switch (mode) {
    case NameEncryptionMode::kOff:
      return "off";
    case NameEncryptionMode::kStandard:
      return "standard";
    case NameEncryptionMode::kObfuscate:
      return "obfuscate";
  }
  // Reached only by a number outside the enum, such as 7, which gives "Unknown mode #7".
  return strfmt::Sprintf("Unknown mode #%d", static_cast<int>(mode));
}

// Spaces are not trimmed, and the error quotes the lower-cased text rather than the text as given.
Result<NameEncryptionMode> NewNameEncryptionMode(std::string_view text) {
  std::string lower = utf8::ToLower(text);
  if (lower == "off") return NameEncryptionMode::kOff;
  if (lower == "standard") return NameEncryptionMode::kStandard;
  if (lower == "obfuscate") return NameEncryptionMode::kObfuscate;
  return Unexpected(errors::New("unknown file name encryption mode %q", lower));
}

// ---- Nonces ----

void nonce::increment() {
  // Byte 0 is the lowest. A byte that wraps to 0 carries into the next, so FF 00 becomes 00 01;
  // the first byte that does not wrap ends the carry.
  for (auto& b : bytes) {
    if (++b != 0) return;
  }
}

// Gives the same nonce as n calls of increment, which is how a seek reaches block n directly.
// Adding 0x0102 to the bytes FF 00: 255 + 2 = 257 leaves 01 and carries 1, then 0 + 1 + 1 = 02.
void nonce::add(uint64_t n) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned sum = bytes[i] + static_cast<unsigned>(n & 0xff) + carry;
    bytes[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
    n >>= 8;
  }
  if (carry == 0) return;
  // The count is used up after eight bytes; only a carry of 1 can be left, and it ripples on as in
  // increment.
  for (std::size_t i = 8; i < bytes.size(); ++i) {
    if (++bytes[i] != 0) return;
  }
}

Error nonce::fromReader(io::Reader& r) {
  io::IOResult got = io::ReadFull(r, io::Bytes(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  if (got.err) return errors::New("short read of nonce: %w", got.err);
  return {};
}

// ---- Cipher ----

Cipher::Cipher()
    : buffers_(std::make_unique<lib::pool::Pool>(kCipherPoolFlushTime, kBlockSize, kCipherPoolSize, false)),
      cryptoRand_(&lib::random::StoredCryptoReader()) {}

Cipher::~Cipher() = default;

Error Cipher::Key(std::string_view password, std::string_view salt) {
  if (!CipherSodiumReady()) return errors::New("failed to initialise libsodium");
  std::array<unsigned char, 16> default_salt = CipherDefaultSalt();
  const unsigned char* salt_bytes = default_salt.data();
  std::size_t salt_len = default_salt.size();
  // An empty salt means the default one, so leaving it out is not the same as deriving with a salt
  // of no bytes.
  if (!salt.empty()) {
    salt_bytes = reinterpret_cast<const unsigned char*>(salt.data());
    salt_len = salt.size();
  }
  std::array<unsigned char, 80> key{};
  if (crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                                            salt_bytes, salt_len, kScryptN, kScryptR, kScryptP, key.data(),
                                            key.size()) != 0) {
    return errors::New("scrypt key derivation failed");
  }
  // The 80 derived bytes are cut in a fixed order: 0 to 31 the data key, 32 to 63 the name key, 64
  // to 79 the name tweak. Moving a boundary changes the keys of existing remotes.
  std::copy_n(key.begin(), 32, dataKey_.begin());
  std::copy_n(key.begin() + 32, 32, nameKey_.begin());
  std::copy_n(key.begin() + 64, 16, nameTweak_.begin());
  sodium_memzero(key.data(), key.size());
  // Comes after the copies above, since the block cipher is set up from nameKey_.
  Result<std::unique_ptr<aesBlock>> block = aesBlock::New(nameKey_);
  if (!block) return block.error();
  block_ = std::move(*block);
  return {};
}

// "none" in any letter case means no suffix, "bin" is logged and becomes ".bin", and ".bin" is
// taken as it stands.
void Cipher::setEncryptedSuffix(std::string_view suffix) {
  if (utf8::ToLower(suffix) == "none") {
    encryptedSuffix_.clear();
    return;
  }
  if (!suffix.starts_with('.')) {
    fs::Errorf(nullptr, "crypt: bad suffix: %v", errors::New("suffix config setting should include a '.'"));
    encryptedSuffix_ = "." + std::string(suffix);
    return;
  }
  encryptedSuffix_ = std::string(suffix);
}

// A buffer from getBlock goes back through putBlock once; the streams empty their view after
// returning it, so that their destructors do not return it again.
lib::pool::Buffer Cipher::getBlock() { return buffers_->Get(); }
void Cipher::putBlock(lib::pool::Buffer buf) { buffers_->Put(buf); }

Result<CipherPtr> newCipher(NameEncryptionMode mode, std::string_view password, std::string_view salt,
                            bool dirNameEncrypt, std::shared_ptr<const fileNameEncoding> enc) {
  // The constructor is private and newCipher is a friend, so make_shared could not be used here.
  // The shared pointer must exist before a stream is made, because those calls use
  // shared_from_this.
  CipherPtr c(new Cipher());
  c->mode_ = mode;
  c->fileNameEnc_ = std::move(enc);
  // Without an encoding given, names use the default one.
  if (!c->fileNameEnc_) c->fileNameEnc_ = *NewNameEncoding("base32");
  c->dirNameEncrypt_ = dirNameEncrypt;
  if (Error err = c->Key(password, salt)) return Unexpected(err);
  return c;
}

// The password is required and the second one optional. Both are stored obscured, so they are
// revealed first; without a second one the salt stays empty and Key takes the default.
Result<CipherPtr> newCipherForConfig(const Options& opt) {
  Result<NameEncryptionMode> mode = NewNameEncryptionMode(opt.FilenameEncryption);
  if (!mode) return Unexpected(mode.error());
  if (opt.Password.empty()) return Unexpected(errors::New("password not set in config file"));
  Result<std::string> password = fs::config::obscure::Reveal(opt.Password);
  if (!password) return Unexpected(errors::New("failed to decrypt password: %w", password.error()));
  std::string salt;
  if (!opt.Password2.empty()) {
    Result<std::string> revealed = fs::config::obscure::Reveal(opt.Password2);
    if (!revealed) return Unexpected(errors::New("failed to decrypt password2: %w", revealed.error()));
    salt = std::move(*revealed);
  }
  Result<std::shared_ptr<const fileNameEncoding>> enc = NewNameEncoding(opt.FilenameEncoding);
  if (!enc) return Unexpected(enc.error());
  Result<CipherPtr> c = newCipher(*mode, *password, salt, opt.DirectoryNameEncryption, std::move(*enc));
  // Wiped before c is checked, so these two buffers are cleared when newCipher fails as well.
  sodium_memzero(password->data(), password->size());
  if (!salt.empty()) sodium_memzero(salt.data(), salt.size());
  if (!c) return Unexpected(errors::New("failed to make cipher: %w", c.error()));
  (*c)->setEncryptedSuffix(opt.Suffix);
  (*c)->setPassBadBlocks(opt.PassBadBlocks);
  return c;
}

Result<CipherPtr> NewCipher(const fs::config::configmap::Getter& m) {
  Options opt;
  if (Error err = fs::config::configstruct::Set(m, opt)) return Unexpected(err);
  return newCipherForConfig(opt);
}

// ---- Sizes ----

namespace {

// The largest plain size whose encrypted size an int64 holds. Sizes and
// offsets beyond it are clamped to it before any arithmetic, so a stored
// size or a range near the limit never overflows.
constexpr int64_t CipherMaxPlainSize() {
  // Sets the header aside, counts whole blocks, then adds what a last partial block can carry. A
  // remainder of 16 bytes or less has room for the authenticator alone and adds nothing.
  const int64_t m = std::numeric_limits<int64_t>::max() - kFileHeaderSize;
  const int64_t residue = m % kBlockSize;
  return m / kBlockSize * kBlockDataSize + (residue > kBlockHeaderSize ? residue - kBlockHeaderSize : 0);
}
constexpr int64_t kMaxPlainSize = CipherMaxPlainSize();

}  // namespace

// 0 gives 32, the header alone; 1 gives 32 + 16 + 1 = 49; 65536 gives 32 + 65552 = 65584; 65537
// starts a second block and gives 65601.
int64_t Cipher::EncryptedSize(int64_t size) {
  if (size < 0) return -1;  // unknown stays unknown
  size = std::min(size, kMaxPlainSize);
  int64_t blocks = size / kBlockDataSize;
  int64_t residue = size % kBlockDataSize;
  int64_t encrypted = kFileHeaderSize + blocks * kBlockSize;
  if (residue != 0) encrypted += kBlockHeaderSize + residue;
  return encrypted;
}

// The inverse: 49 - 32 = 17, which is no whole block and a residue of 17 - 16 = 1 plain byte. A
// size of 32 is an empty file.
Result<int64_t> Cipher::DecryptedSize(int64_t size) {
  if (size < kFileHeaderSize) return Unexpected(ErrorEncryptedFileTooShort);
  size -= kFileHeaderSize;
  int64_t blocks = size / kBlockSize;
  int64_t residue = size % kBlockSize;
  int64_t decrypted = blocks * kBlockDataSize;
  if (residue != 0) {
    residue -= kBlockHeaderSize;
    // An authenticator with no data behind it, as in a size of 48, is a cut-off file, because the
    // encrypter does not write empty blocks.
    if (residue <= 0) return Unexpected(ErrorEncryptedFileBadHeader);
    decrypted += residue;
  }
  return decrypted;
}

// ---- Encrypting ----

encrypter::encrypter(CipherPtr c, io::Reader& in, const nonce& n0)
    : in_(in), c_(std::move(c)), nonce_(n0), buf_(c_->getBlock()) {
  // The header is laid out in the block buffer and goes out through the same path as the unread
  // rest of a sealed block.
  std::memcpy(buf_.data(), kFileMagic.data(), kFileMagicSize);
  std::memcpy(buf_.data() + kFileMagicSize, nonce_.bytes.data(), kFileNonceSize);
  bufSize_ = kFileHeaderSize;
}

encrypter::~encrypter() {
  if (!buf_.empty()) c_->putBlock(buf_);
}

// Once the source has been read to its end this is N0 plus the number of blocks sealed. The lock
// keeps it from being read halfway through an increment.
nonce encrypter::currentNonce() {
  std::lock_guard lock(mu_);
  return nonce_;
}

// Bytes waiting in buf_ go out first. The next block is then sealed in p when p has room for all
// of it, else in buf_, from where later calls take the rest.
io::IOResult encrypter::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  if (err_) return {0, err_};
  std::size_t out = 0;
  if (bufIndex_ < bufSize_) {
    const std::size_t n = std::min(p.size(), bufSize_ - bufIndex_);
    std::memcpy(p.data(), buf_.data() + bufIndex_, n);
    bufIndex_ += n;
    // The header goes out with the first block when the reader has room
    // for more, so that a small file is one write; a reader with room for
    // a whole block but not for the header too takes the block whole next.
    const bool header = std::exchange(header_, false);
    // With p of 65552 bytes the header would leave 65520, too few for a block, so the header goes
    // out alone and the next call seals in place. With 65584 both fit in one read.
    const bool wholeNext = p.size() >= static_cast<std::size_t>(kBlockSize) &&
                           p.size() - n < static_cast<std::size_t>(kBlockSize);
    if (!header || bufIndex_ < bufSize_ || n == p.size() || wholeNext) return {n, {}};
    // out counts the header bytes already in the caller's buffer; each return below must include
    // it, or the caller would lose them.
    out = n;
    p = p.subspan(n);
  }
  header_ = false;
  // A source that told of its end is not read again.
  if (ended_) return out > 0 ? io::IOResult{out, {}} : finish(io::ErrEOF);
  if (p.size() >= static_cast<std::size_t>(kBlockSize)) {
    // Room for a whole block: it is read and sealed in p itself.
    io::IOResult got = lib::readers::ReadFill(in_, p.subspan(kBlockHeaderSize, kBlockDataSize));
    // No data means no block, so an empty source gives only the 32-byte header.
    if (got.n == 0) return ended(out, got.err);
    ended_ = got.err == io::ErrEOF;
    auto* block = reinterpret_cast<unsigned char*>(p.data());
    crypto_secretbox_easy(block, block + kBlockHeaderSize, got.n, nonce_.bytes.data(), c_->dataKey().data());
    // Must follow each seal: two blocks under one key and nonce would reveal how their contents
    // differ, and the decrypter expects N0 + k for block k.
    nonce_.increment();
    return {out + kBlockHeaderSize + got.n, {}};
  }
  io::IOResult got = lib::readers::ReadFill(in_, buf_.subspan(kBlockHeaderSize, kBlockDataSize));
  if (got.n == 0) return ended(out, got.err);
  // An error that came with data is met again by the next read (the end
  // of the source is taken at its word). With the plain data right after
  // the authenticator's room the seal needs no second buffer and moves
  // nothing.
  ended_ = got.err == io::ErrEOF;
  unsigned char* block = CipherBytes(buf_);
  crypto_secretbox_easy(block, block + kBlockHeaderSize, got.n, nonce_.bytes.data(), c_->dataKey().data());
  bufIndex_ = 0;
  // 100 plain bytes make 116 here. If p has 50 left, 50 go out now and the other 66 on later calls
  // through the branch at the top.
  bufSize_ = kBlockHeaderSize + got.n;
  nonce_.increment();
  const std::size_t n = std::min(p.size(), bufSize_);
  std::memcpy(p.data(), buf_.data(), n);
  bufIndex_ = n;
  return {out + n, {}};
}

io::IOResult encrypter::ended(std::size_t out, Error err) {
  // A source that gives neither bytes nor an error is taken to have ended.
  if (!err) err = io::ErrEOF;
  if (out == 0) return finish(err);
  // The header went out in this read: the end (or the failure) is told by
  // the next.
  if (err == io::ErrEOF) {
    // The buffer is kept for now; the next read sees ended_ and lets finish return it.
    ended_ = true;
  } else {
    // With err_ set the next read returns at once and does not reach finish, so the buffer has to
    // go back here.
    err_ = err;
    if (!buf_.empty()) c_->putBlock(buf_);
    buf_ = {};
  }
  return {out, {}};
}

// The first error wins, and finish can run twice without harm because the emptied view is not
// returned to the pool again.
io::IOResult encrypter::finish(Error err) {
  if (!err_) err_ = err;
  if (!buf_.empty()) c_->putBlock(buf_);
  buf_ = {};
  return {0, err_};
}

Result<std::unique_ptr<encrypter>> Cipher::newEncrypter(io::Reader& in, const nonce* n) {
  nonce n0;
  if (n != nullptr) {
    // A caller that gives N0 must not use it for two different files under the same keys.
    n0 = *n;
  } else if (Error err = n0.fromReader(*cryptoRand_)) {
    // A short random read fails the call instead of leaving part of the nonce zero.
    return Unexpected(err);
  }
  return std::make_unique<encrypter>(shared_from_this(), in, n0);
}

Result<Cipher::EncryptedStream> Cipher::encryptData(io::Reader& in) {
  // Accounting is taken off the source and put back around the encrypter, so the bytes counted are
  // those after encryption.
  auto [plain, wrap] = fs::accounting::UnWrap(in);
  Result<std::unique_ptr<encrypter>> enc = newEncrypter(plain, nullptr);
  if (!enc) return Unexpected(enc.error());
  // Taken before the encrypter is moved into the wrapper; the pointer is valid only as long as out
  // lives.
  encrypter* raw = enc->get();
  return EncryptedStream{wrap(std::move(*enc)), raw};
}

Result<std::unique_ptr<io::Reader>> Cipher::EncryptData(io::Reader& in) {
  Result<EncryptedStream> s = encryptData(in);
  if (!s) return Unexpected(s.error());
  return std::move(s->out);
}

// ---- Decrypting ----

decrypter::decrypter(CipherPtr c, std::unique_ptr<io::ReadCloser> rc)
    : rc_(std::move(rc)), c_(std::move(c)), buf_(c_->getBlock()) {}

decrypter::~decrypter() {
  if (!buf_.empty()) c_->putBlock(buf_);
}

Error decrypter::readHeader() {
  std::lock_guard lock(mu_);
  // buf_ serves as scratch space here. bufIndex_ and bufSize_ stay 0, so Read does not hand the
  // header out as data.
  io::IOResult got = lib::readers::ReadFill(*rc_, buf_.subspan(0, kFileHeaderSize));
  if (got.n < static_cast<std::size_t>(kFileHeaderSize)) {
    // Only a real end of the source means a short file; a failed read is reported as itself.
    if (!got.err || got.err == io::ErrEOF) return finishAndClose(ErrorEncryptedFileTooShort);
    return finishAndClose(got.err);
  }
  if (std::string_view(buf_.data(), kFileMagicSize) != kFileMagic) {
    return finishAndClose(ErrorEncryptedBadMagic);
  }
  std::memcpy(nonce_.bytes.data(), buf_.data() + kFileMagicSize, kFileNonceSize);
  // Kept unchanged, because nonce_ moves on with each block and every seek counts from N0 again.
  initialNonce_ = nonce_;
  return {};
}

Result<std::size_t> decrypter::openBlock(unsigned char* mac, unsigned char* data) {
  io::IOResult got = lib::readers::ReadFill(*rc_, io::Bytes(reinterpret_cast<char*>(mac), kBlockHeaderSize));
  std::size_t n = got.n;
  // The data is read only after a whole authenticator; a shorter one falls through to the length
  // checks below.
  if (n == static_cast<std::size_t>(kBlockHeaderSize) && !got.err) {
    io::IOResult rest = lib::readers::ReadFill(*rc_, io::Bytes(reinterpret_cast<char*>(data), kBlockDataSize));
    n += rest.n;
    got.err = rest.err;
  }
  // A read that fails inside a block is held back until the block is tried: a partial block then
  // fails to authenticate, and the read error is the true cause.
  bool read_failed = got.err && got.err != io::ErrEOF;
  if (n == 0) return Unexpected(got.err ? got.err : io::ErrEOF);
  if (n <= static_cast<std::size_t>(kBlockHeaderSize)) {
    return Unexpected(read_failed ? got.err : ErrorEncryptedFileBadHeader);
  }
  const std::size_t plain = n - kBlockHeaderSize;
  // Opened in place, the authenticator kept apart from the data.
  if (crypto_secretbox_open_detached(data, data, mac, plain, nonce_.bytes.data(), c_->dataKey().data()) != 0) {
    if (read_failed) return Unexpected(got.err);
    // Tested after the read error, so that a failed read is not passed off as a block of zeros.
    if (!c_->passBadBlocks()) return Unexpected(ErrorEncryptedBadBlock);
    fs::Errorf(nullptr, "crypt: ignoring: %v", ErrorEncryptedBadBlock);
    // Zeros of the same length keep the offsets of all later data right.
    std::memset(data, 0, plain);
  }
  // Also done for a bad block that was let through, or the blocks after it would be tried with the
  // wrong nonce.
  nonce_.increment();
  return plain;
}

// On failure bufIndex_ and bufSize_ keep their old values; RangeSeek clears them itself where it
// goes on after that.
Error decrypter::fillBuffer() {
  unsigned char* block = CipherBytes(buf_);
  Result<std::size_t> plain = openBlock(block, block + kBlockHeaderSize);
  if (!plain) return plain.error();
  bufIndex_ = 0;
  bufSize_ = *plain;
  return {};
}

io::IOResult decrypter::Read(io::Bytes p) {
  std::lock_guard lock(mu_);
  if (err_) return {0, err_};
  // Opening in p writes a whole block there, so the limit must cover one too. With a limit of
  // 70000 the first read can give 65536 in place; the last 4464 come through buf_.
  if (bufIndex_ >= bufSize_ && p.size() >= static_cast<std::size_t>(kBlockDataSize) &&
      (limit_ < 0 || limit_ >= kBlockDataSize)) {
    // Room for a whole block: it is opened in p itself.
    unsigned char mac[kBlockHeaderSize];
    Result<std::size_t> n = openBlock(mac, reinterpret_cast<unsigned char*>(p.data()));
    if (!n) return {0, finish(n.error())};
    if (limit_ >= 0) {
      limit_ -= static_cast<int64_t>(*n);
      // The last bytes and the end of the stream are told in the same result, so callers must use
      // n before they look at the error.
      if (limit_ == 0) return {*n, finish(io::ErrEOF)};
    }
    return {*n, {}};
  }
  if (bufIndex_ >= bufSize_) {
    if (Error err = fillBuffer()) return {0, finish(err)};
  }
  std::size_t n = std::min(p.size(), bufSize_ - bufIndex_);
  // Cuts a block that runs past the range. A limit of 0 gives no bytes and ends the stream just
  // below.
  if (limit_ >= 0) n = std::min(n, static_cast<std::size_t>(limit_));
  std::memcpy(p.data(), buf_.data() + kBlockHeaderSize + bufIndex_, n);
  bufIndex_ += n;
  if (limit_ >= 0) {
    limit_ -= static_cast<int64_t>(n);
    if (limit_ == 0) return {n, finish(io::ErrEOF)};
  }
  return {n, {}};
}

Error decrypter::finish(Error err) {
  if (!err_) err_ = err;
  if (!buf_.empty()) c_->putBlock(buf_);
  buf_ = {};
  return err_;
}

// finish gave the buffer back at the end of the stream, so reading on needs a new one. The caller
// sets the position and limit afterwards.
void decrypter::unFinish() {
  err_ = Error();
  buf_ = c_->getBlock();
  bufIndex_ = 0;
  bufSize_ = 0;
}

Error decrypter::closeLocked() {
  if (err_ == ErrorFileClosed) return ErrorFileClosed;
  // Any error set earlier went through finish, which returned the buffer; only a stream still in
  // use has one left to return.
  if (!err_) finish(io::ErrEOF);
  err_ = ErrorFileClosed;
  // rc_ is null when a seek closed the old source and could not open a new one.
  if (rc_ == nullptr) return {};
  return rc_->Close();
}

Error decrypter::Close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

Error decrypter::finishAndClose(Error err) {
  // The cause of the failure is what the caller gets; the result of closing the source is dropped.
  finish(err);
  closeLocked();
  return err;
}

// Offset 100000 with limit 50000: block 1, discard 34464, stored offset 32 + 65552 = 65584. The
// first block supplies 31072 bytes, the other 18928 need one more, so the stored limit is 2 *
// 65552 = 131104.
Underlying calculateUnderlying(int64_t offset, int64_t limit) {
  offset = std::clamp<int64_t>(offset, 0, kMaxPlainSize);
  limit = std::min(limit, kMaxPlainSize);
  Underlying u;
  u.blocks = offset / kBlockDataSize;
  u.discard = offset % kBlockDataSize;
  u.underlyingOffset = kFileHeaderSize + u.blocks * kBlockSize;
  if (limit >= 0) {
    int64_t bytesToRead = limit - (kBlockDataSize - u.discard);
    // One block is asked for even when the limit is 0 or ends inside the first block, since a
    // block can only be opened whole.
    int64_t blocksToRead = 1;
    if (bytesToRead > 0) {
      blocksToRead += bytesToRead / kBlockDataSize;
      if (bytesToRead % kBlockDataSize != 0) ++blocksToRead;
    }
    // A range reaching past what an int64 can address reads to the end.
    if (blocksToRead <= (std::numeric_limits<int64_t>::max() - u.underlyingOffset) / kBlockSize) {
      u.underlyingLimit = blocksToRead * kBlockSize;
    }
  }
  return u;
}

// Moves the nonce and the source to the block that holds offset, opens that block at once, then
// skips to the offset within it. The limit counts plain bytes from offset, and -1 means to the
// end.
Result<int64_t> decrypter::RangeSeek(const Context& ctx, int64_t offset, io::Whence whence, int64_t limit) {
  std::lock_guard lock(mu_);
  if (!open_) return Unexpected(finish(ErrorNotAnEncryptedFile));
  if (whence != io::Whence::kStart) return Unexpected(finish(ErrorCanOnlySeekFromStart));
  // Reaching the end is the one outcome a seek can undo; after a failure or Close the stream stays
  // as it is.
  if (err_ == io::ErrEOF) {
    unFinish();
  } else if (err_) {
    return Unexpected(err_);
  }
  // A suffix range longer than the file asks for a position before the
  // start: it means the whole file from its start.
  offset = std::max<int64_t>(offset, 0);
  Underlying u = calculateUnderlying(offset, limit);
  nonce_ = initialNonce_;
  nonce_.add(static_cast<uint64_t>(u.blocks));
  // A source that can seek by range is reused; any other is closed and opened anew at the stored
  // offset.
  if (auto* seeker = dynamic_cast<fs::RangeSeeker*>(rc_.get())) {
    Result<int64_t> moved = seeker->RangeSeek(ctx, u.underlyingOffset, io::Whence::kStart, u.underlyingLimit);
    if (!moved) return Unexpected(finish(moved.error()));
  } else {
    (void)rc_->Close();
    // Cleared before opening, so that a failed open leaves null for closeLocked and not a source
    // that is already closed.
    rc_.reset();
    Result<std::unique_ptr<io::ReadCloser>> reopened = open_(ctx, u.underlyingOffset, u.underlyingLimit);
    if (!reopened) {
      return Unexpected(finish(errors::New("couldn't reopen file with offset and limit: %w", reopened.error())));
    }
    rc_ = std::move(*reopened);
  }
  if (Error err = fillBuffer()) {
    // At a block boundary with no block left the position is the end of the
    // file: the seek succeeds and the next read gives end of stream.
    if (err != io::ErrEOF || u.discard != 0) return Unexpected(finish(err));
    // The buffer may still count bytes of the block read before the seek, and Read would hand
    // those out.
    bufIndex_ = 0;
    bufSize_ = 0;
    limit_ = limit;
    return offset;
  }
  // In a file of 10 bytes a seek to 10 is accepted and the next read tells the end; a seek to 11
  // fails.
  if (static_cast<std::size_t>(u.discard) > bufSize_) return Unexpected(finish(ErrorBadSeek));
  bufIndex_ = static_cast<std::size_t>(u.discard);
  limit_ = limit;
  return offset;
}

// Lifts the limit of an earlier range, and accepts only positions counted from the start.
Result<int64_t> decrypter::Seek(int64_t offset, io::Whence whence) {
  return RangeSeek(context::Background(), offset, whence, -1);
}

Result<std::unique_ptr<decrypter>> Cipher::newDecrypter(std::unique_ptr<io::ReadCloser> rc) {
  auto d = std::make_unique<decrypter>(shared_from_this(), std::move(rc));
  // readHeader has already closed the source when it fails, so nothing is left to close here.
  if (Error err = d->readHeader()) return Unexpected(err);
  return d;
}

// No open function is set, so the result reads forward only.
Result<std::unique_ptr<io::ReadCloser>> Cipher::DecryptData(std::unique_ptr<io::ReadCloser> rc) {
  Result<std::unique_ptr<decrypter>> d = newDecrypter(std::move(rc));
  if (!d) return Unexpected(d.error());
  return std::unique_ptr<io::ReadCloser>(std::move(*d));
}

// Three openings: from 0 without a limit the whole object, from 0 with a limit just the blocks
// needed, and from elsewhere first the header for N0 and then the range.
Result<std::unique_ptr<ReadSeekCloser>> Cipher::DecryptDataSeek(const Context& ctx, OpenRangeSeek open,
                                                                int64_t offset, int64_t limit) {
  int64_t open_limit = -1;
  bool seek_after = false;
  if (offset == 0 && limit >= 0) {
    const int64_t blocks = calculateUnderlying(0, limit).underlyingLimit;
    // calculateUnderlying gives -1 for a range too long to address, which leaves the opening
    // unlimited; the second test keeps the added header from overflowing. A limit of 100 opens 32
    // + 65552 = 65584 bytes.
    if (blocks >= 0 && blocks <= std::numeric_limits<int64_t>::max() - kFileHeaderSize) {
      open_limit = kFileHeaderSize + blocks;
    }
  } else if (offset != 0) {
    open_limit = kFileHeaderSize;  // the header only; the seek opens the range
    seek_after = true;
  }
  Result<std::unique_ptr<io::ReadCloser>> rc = open(ctx, 0, open_limit);
  if (!rc) return Unexpected(rc.error());
  Result<std::unique_ptr<decrypter>> d = newDecrypter(std::move(*rc));
  if (!d) return Unexpected(d.error());
  (*d)->setOpen(std::move(open));
  // The seek relies on the open function set just above and applies the limit itself; without a
  // seek the limit is set directly.
  if (seek_after) {
    Result<int64_t> at = (*d)->RangeSeek(ctx, offset, io::Whence::kStart, limit);
    if (!at) {
      (void)(*d)->Close();
      return Unexpected(at.error());
    }
  } else if (limit >= 0) {
    (*d)->setLimit(limit);
  }
  return std::unique_ptr<ReadSeekCloser>(std::move(*d));
}

}  // namespace ferrow::backend::crypt
