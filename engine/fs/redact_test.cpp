#include "fs/redact.h"

#include <gtest/gtest.h>

#include "fs/cache/cache.h"
#include "fs/main_options.h"
#include "testing/log_capture.h"
#include "testing/memfs.h"

namespace ferrow::fs {
namespace {

// The test backend "testmem" has the password option "password"; the
// "main" block has the password "client_pass".
TEST(MaskConnectionStringTest, SecretsMaskedAsWritten) {
  testing::RegisterTestBackends();
  RegisterMainOptions();
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{":testmem,password=pw:dir", ":testmem,password=xxxxx:dir"},
           Case{":testmem,opt=1,password='p,w:x':dir", ":testmem,opt=1,password='xxxxx':dir"},
           Case{":testmem,PASSWORD=pw:", ":testmem,PASSWORD=xxxxx:"},
           Case{"remote,password=\"p\"\"w\",opt=o:a/b", "remote,password=\"xxxxx\",opt=o:a/b"},
           Case{":testmem,global.client_pass=pw:", ":testmem,global.client_pass=xxxxx:"},
           Case{":testmem,override.client_pass=pw:", ":testmem,override.client_pass=xxxxx:"},
           // A remote text nested in another value, in either quote, with
           // doubled quotes inside.
           Case{":testmem,opt=':testmem,password=in:',password=out:x",
                ":testmem,opt=':testmem,password=xxxxx:',password=xxxxx:x"},
           Case{":testmem,opt=\":testmem,password='a''b':\":", ":testmem,opt=\":testmem,password='xxxxx':\":"},
           Case{":testmem,opt=':testmem,password=''a,b'':':", ":testmem,opt=':testmem,password=''xxxxx'':':"},
           // Texts that do not parse are masked as far as they go.
           Case{":testmem,password=pw", ":testmem,password=xxxxx"},
           Case{":testmem,opt=x,password='unterminated:dir", ":testmem,opt=x,password=xxxxx"},
           Case{":testmem,password=pw,bad key=1:", ":testmem,password=xxxxx,bad key=1:"},
           // Nothing secret: unchanged.
           Case{":testmem,opt=password=x:dir", ":testmem,opt=password=x:dir"},
           Case{"/local/a,password=b", "/local/a,password=b"},
           Case{"remote:dir/with,password=x", "remote:dir/with,password=x"},
           Case{":testmem,client_pass=x:", ":testmem,client_pass=x:"},
       }) {
    EXPECT_EQ(MaskConnectionString(c.in), c.want) << c.in;
  }
}

// Opening a remote from a connection string logs it only masked: the
// backend's creation and the cache's renaming lines.
TEST(MaskConnectionStringTest, OpeningARemoteLogsNoSecret) {
  testing::RegisterTestBackends();
  testing::LogCapture log;
  const std::string obscured = "plain-secret-value";  // not revealable: the open fails after the log lines
  auto failed = cache::Get(context::Background(), ":testmem,password=" + obscured + ":dir");
  EXPECT_TRUE(failed.err);
  auto made = cache::Get(context::Background(), ":testmem,opt=other,password=:dir");
  EXPECT_FALSE(made.err) << made.err.Message();
  EXPECT_TRUE(log.Logged("Creating backend with remote \":testmem,password=xxxxx:dir\""));
  EXPECT_TRUE(log.Logged("fs cache: renaming cache item"));
  EXPECT_FALSE(log.Logged(obscured));
  EXPECT_FALSE(failed.err.Message().find(obscured) != std::string::npos) << failed.err.Message();
}

}  // namespace
}  // namespace ferrow::fs
