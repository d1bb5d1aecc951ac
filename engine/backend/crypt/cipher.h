// The cipher of an encryption remote: keys derived from the password and
// salt, the encrypted file format with its streaming encrypter and seekable
// decrypter, and the size arithmetic between plain and encrypted files.
//
// An encrypted file is a 32-byte header (the magic "FERROW\0\0" and a fresh
// 24-byte nonce N0) followed by blocks of up to 64 KiB of plain data, block k
// sealed with XSalsa20-Poly1305 under the data key and the nonce N0 + k:
// 16 bytes of authenticator, then the ciphertext as long as the plain block.
//
//   auto c = crypt::NewCipher(settings);           // Result<std::shared_ptr<Cipher>>
//   auto enc = (*c)->EncryptData(plain);           // reads the encrypted file
//   auto dec = (*c)->DecryptData(std::move(rc));   // reads the plain file back
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/crypt/eme.h"
#include "backend/crypt/options.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/io/io.h"
#include "fs/config/configmap/configmap.h"
#include "fs/features.h"
#include "lib/pool/pool.h"

namespace ferrow::backend::crypt {

// The encrypted file format.
inline constexpr std::string_view kFileMagic{"FERROW\0\0", 8};
inline constexpr int kFileMagicSize = 8;
inline constexpr int kFileNonceSize = 24;
inline constexpr int kFileHeaderSize = kFileMagicSize + kFileNonceSize;
inline constexpr int kBlockHeaderSize = 16;  // the Poly1305 authenticator
inline constexpr int kBlockDataSize = 64 * 1024;
inline constexpr int kBlockSize = kBlockHeaderSize + kBlockDataSize;

extern const Error ErrorEncryptedFileTooShort;     // "file is too short to be encrypted"
extern const Error ErrorEncryptedFileBadHeader;    // "file has truncated block header"
extern const Error ErrorEncryptedBadMagic;         // "not an encrypted file - bad magic string"
extern const Error ErrorEncryptedBadBlock;         // "failed to authenticate decrypted block - bad password?"
extern const Error ErrorBadSeek;                   // "Seek beyond end of file"
extern const Error ErrorFileClosed;                // "file already closed"
extern const Error ErrorNotAnEncryptedFile;        // "can't seek - not initialised with newDecrypterSeek"
extern const Error ErrorCanOnlySeekFromStart;      // "can only seek from the start"

// Stored names that do not decode.
extern const Error ErrorNotAMultipleOfBlocksize;   // "not a multiple of blocksize"
extern const Error ErrorTooShortAfterDecode;       // "too short after base32 decode"
extern const Error ErrorTooLongAfterDecode;        // "too long after base32 decode"
extern const Error ErrorBadBase32Encoding;         // "bad base32 filename encoding"
extern const Error ErrorNotAnEncryptedFileName;    // "not an encrypted file - does not match suffix"
// A stored name that decrypts to ".", "..", or a segment holding "/" or NUL.
extern const Error ErrorBadDecryptedName;

// How names are encrypted.
enum class NameEncryptionMode : int { kOff = 0, kStandard = 1, kObfuscate = 2 };

// "off", "standard", "obfuscate", else "Unknown mode #%d".
std::string String(NameEncryptionMode mode);
// NewNameEncryptionMode accepts the three words in any letter case.
Result<NameEncryptionMode> NewNameEncryptionMode(std::string_view text);

// The text form of encrypted names.
class fileNameEncoding {
 public:
  virtual ~fileNameEncoding() = default;
  virtual std::string EncodeToString(std::string_view bytes) const = 0;
  virtual Result<std::string> DecodeString(std::string_view text) const = 0;
};

// NewNameEncoding gives the encoding a setting names, in any letter case.
Result<std::shared_ptr<const fileNameEncoding>> NewNameEncoding(std::string_view text);

// A 24-byte nonce, read as one little-endian number of 192 bits.
struct nonce {
  std::array<unsigned char, kFileNonceSize> bytes{};

  // increment adds one; a carry out of the last byte is dropped.
  void increment();
  // add adds a 64-bit count.
  void add(uint64_t n);
  // fromReader fills the nonce from r: "short read of nonce: %w".
  Error fromReader(io::Reader& r);

  bool operator==(const nonce&) const = default;
};

// Opens the stored encrypted object from underlying_offset for
// underlying_limit bytes (-1: to the end).
using OpenRangeSeek = std::function<Result<std::unique_ptr<io::ReadCloser>>(
    const Context& ctx, int64_t underlying_offset, int64_t underlying_limit)>;

// The seekable decrypter as handed out.
class ReadSeekCloser : public io::ReadSeekCloser, public fs::RangeSeeker {};

class encrypter;
class decrypter;

// Cipher holds what one encryption remote needs to encrypt and decrypt; it
// is fixed after construction and shared by every task using the remote
// (only its buffer pool changes, and that is safe for concurrent use).
class Cipher : public std::enable_shared_from_this<Cipher> {
 public:
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher();

  // Key derives dataKey, nameKey and nameTweak from the password and the
  // salt (the default salt when empty) with scrypt N=16384, r=8, p=1.
  Error Key(std::string_view password, std::string_view salt);

  void setEncryptedSuffix(std::string_view suffix);
  void setPassBadBlocks(bool pass) { passBadBlocks_ = pass; }
  // Replaces the random source of nonces (tests).
  void setCryptoRand(io::Reader& r) { cryptoRand_ = &r; }

  crypt::NameEncryptionMode NameEncryptionMode() const { return mode_; }
  const fileNameEncoding* fileNameEnc() const { return fileNameEnc_.get(); }
  bool dirNameEncrypt() const { return dirNameEncrypt_; }
  bool passBadBlocks() const { return passBadBlocks_; }
  const std::string& encryptedSuffix() const { return encryptedSuffix_; }
  const std::array<unsigned char, 32>& dataKey() const { return dataKey_; }
  const std::array<unsigned char, 32>& nameKey() const { return nameKey_; }
  const std::array<unsigned char, 16>& nameTweak() const { return nameTweak_; }

  // EncryptData gives the encrypted file of the plain stream in, which must
  // outlive the result. Accounting around in stays outermost, so it counts
  // encrypted bytes.
  Result<std::unique_ptr<io::Reader>> EncryptData(io::Reader& in);
  // encryptData is EncryptData that also hands out the encrypter inside
  // the result, whose nonce is at that moment N0.
  struct EncryptedStream {
    std::unique_ptr<io::Reader> out;
    encrypter* enc = nullptr;
  };
  Result<EncryptedStream> encryptData(io::Reader& in);
  // newEncrypter uses nonce n as N0 when given, else a random one.
  Result<std::unique_ptr<encrypter>> newEncrypter(io::Reader& in, const nonce* n);

  // DecryptData reads the plain data of an encrypted stream from its header.
  Result<std::unique_ptr<io::ReadCloser>> DecryptData(std::unique_ptr<io::ReadCloser> rc);
  // DecryptDataSeek delivers limit plain bytes (-1: all) from offset and can
  // seek again, reopening the object through open.
  Result<std::unique_ptr<ReadSeekCloser>> DecryptDataSeek(const Context& ctx, OpenRangeSeek open, int64_t offset,
                                                          int64_t limit);
  Result<std::unique_ptr<decrypter>> newDecrypter(std::unique_ptr<io::ReadCloser> rc);

  // The size of the encrypted file of n plain bytes, and back.
  static int64_t EncryptedSize(int64_t size);
  static Result<int64_t> DecryptedSize(int64_t size);

  // Names. Paths are "/"-separated without a leading or trailing slash;
  // only the last segment of a file path keeps a version tag readable.
  // Encryption fails only for a segment too long for EME (over 2047 bytes
  // in standard mode), which no remote could store anyway.
  Result<std::string> EncryptFileName(std::string_view path) const;
  Result<std::string> EncryptDirName(std::string_view path) const;
  Result<std::string> DecryptFileName(std::string_view path) const;
  Result<std::string> DecryptDirName(std::string_view path) const;

  Result<std::string> encryptSegment(std::string_view plaintext) const;
  Result<std::string> decryptSegment(std::string_view ciphertext) const;
  std::string obfuscateSegment(std::string_view plaintext) const;
  Result<std::string> deobfuscateSegment(std::string_view ciphertext) const;
  Result<std::string> encryptFileName(std::string_view path) const;
  Result<std::string> decryptFileName(std::string_view path) const;

  // A block buffer of kBlockSize bytes from the pool, and back.
  lib::pool::Buffer getBlock();
  void putBlock(lib::pool::Buffer buf);

 private:
  friend Result<std::shared_ptr<Cipher>> newCipher(crypt::NameEncryptionMode mode, std::string_view password,
                                                   std::string_view salt, bool dirNameEncrypt,
                                                   std::shared_ptr<const fileNameEncoding> enc);
  Cipher();

  std::array<unsigned char, 32> dataKey_{};
  std::array<unsigned char, 32> nameKey_{};
  std::array<unsigned char, 16> nameTweak_{};
  std::unique_ptr<aesBlock> block_;  // AES-256 under nameKey_
  crypt::NameEncryptionMode mode_ = crypt::NameEncryptionMode::kStandard;
  std::shared_ptr<const fileNameEncoding> fileNameEnc_;
  std::unique_ptr<lib::pool::Pool> buffers_;
  io::Reader* cryptoRand_;
  bool dirNameEncrypt_ = true;
  bool passBadBlocks_ = false;
  std::string encryptedSuffix_ = ".bin";
};

using CipherPtr = std::shared_ptr<Cipher>;

// NewCipher builds the cipher of a remote from its settings.
Result<CipherPtr> NewCipher(const fs::config::configmap::Getter& m);
Result<CipherPtr> newCipherForConfig(const Options& opt);
Result<CipherPtr> newCipher(NameEncryptionMode mode, std::string_view password, std::string_view salt,
                            bool dirNameEncrypt, std::shared_ptr<const fileNameEncoding> enc);

// encrypter reads a plain stream and yields its encrypted file.
class encrypter : public io::Reader {
 public:
  encrypter(CipherPtr c, io::Reader& in, const nonce& n0);
  ~encrypter() override;

  io::IOResult Read(io::Bytes p) override;
  // The nonce of the next block to seal.
  nonce currentNonce();

 private:
  io::IOResult finish(Error err);
  // ended ends a read that found no more bytes of the source, after out
  // bytes of the header.
  io::IOResult ended(std::size_t out, Error err);

  std::mutex mu_;
  io::Reader& in_;
  CipherPtr c_;
  nonce nonce_;
  // The header, then each block sealed in place when the reader's buffer
  // cannot take it whole: the plain data is read to just after the
  // authenticator's room.
  lib::pool::Buffer buf_;
  std::size_t bufIndex_ = 0;
  std::size_t bufSize_ = 0;
  bool header_ = true;   // buf_ holds the header
  bool ended_ = false;   // the source told of its end
  Error err_;
};

// decrypter reads an encrypted stream and yields the plain data.
class decrypter : public ReadSeekCloser {
 public:
  decrypter(CipherPtr c, std::unique_ptr<io::ReadCloser> rc);
  ~decrypter() override;

  // Reads and checks the header; on failure the decrypter is closed.
  Error readHeader();

  io::IOResult Read(io::Bytes p) override;
  Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, io::Whence whence, int64_t limit) override;
  Result<int64_t> Seek(int64_t offset, io::Whence whence) override;
  Error Close() override;

  void setOpen(OpenRangeSeek open) { open_ = std::move(open); }
  // N0, read from the header.
  nonce initialNonce() {
    std::lock_guard lock(mu_);
    return initialNonce_;
  }
  void setLimit(int64_t limit) { limit_ = limit; }

 private:
  // openBlock reads the next stored block, its authenticator into mac and
  // its data into data (room for kBlockDataSize), opens it in place and
  // gives its plain size.
  Result<std::size_t> openBlock(unsigned char* mac, unsigned char* data);
  Error fillBuffer();
  Error finish(Error err);
  Error finishAndClose(Error err);
  Error closeLocked();
  void unFinish();

  std::mutex mu_;
  std::unique_ptr<io::ReadCloser> rc_;
  nonce nonce_;
  nonce initialNonce_;
  CipherPtr c_;
  // Each stored block, opened in place when the reader's buffer cannot take
  // it whole: its plain data starts after the authenticator, and bufIndex_
  // and bufSize_ count within that data.
  lib::pool::Buffer buf_;
  std::size_t bufIndex_ = 0;
  std::size_t bufSize_ = 0;
  Error err_;
  int64_t limit_ = -1;
  OpenRangeSeek open_;
};

// The stored range that covers limit plain bytes (-1: all) from offset.
struct Underlying {
  int64_t underlyingOffset = 0;
  int64_t underlyingLimit = -1;
  int64_t discard = 0;
  int64_t blocks = 0;
};
Underlying calculateUnderlying(int64_t offset, int64_t limit);

}  // namespace ferrow::backend::crypt
