#include "testing/signing_key.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace pellumar::testing {

namespace fs = std::filesystem;

namespace {
std::string base64(const std::string& bytes) { return runProgram("openssl", {"base64", "-A"}, bytes).out; }
}  // namespace

SigningKey::SigningKey(const fs::path& dir) : dir_(dir), pem_(dir / "key.pem") {
  fs::create_directories(dir);
  EXPECT_EQ(runProgram("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem_.string()}).exitCode, 0);
  const auto der = runProgram("openssl", {"pkey", "-in", pem_.string(), "-pubout", "-outform", "DER"});
  EXPECT_EQ(der.exitCode, 0);
  EXPECT_GE(der.out.size(), 32u);
  publicKey_ = base64(der.out.substr(der.out.size() - 32));
}

std::string SigningKey::sign(const std::string& message) const {
  writeFile(dir_ / "message", message);
  const auto sig =
      runProgram("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", pem_.string(), "-in", (dir_ / "message").string()});
  EXPECT_EQ(sig.exitCode, 0);
  return base64(sig.out);
}

}  // namespace pellumar::testing
