// The fake Drive program (FERROW_FAKEDRIVE_PROGRAM) started by its tests: a
// child with its standard input open or closed, the address it printed, and
// its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/io/io.h"
#include "base/process/process.h"

namespace ferrow::testing::fakedriveprogram {

struct Program {
  std::unique_ptr<process::Child> child;
  std::string url;

  // Started, and serving at the loopback address it printed.
  bool Serving() const { return child && url.starts_with("http://127.0.0.1:"); }
};

inline Program StartProgram(bool stdin_open) {
  Program p;
  process::Command cmd{.argv = {FERROW_FAKEDRIVE_PROGRAM, "--access-token", "tok"},
                       .stdin_data = std::string(),
                       .stdin_open = stdin_open,
                       .stderr_sink = process::Sink::kDiscard};
  auto child = process::Start(context::Background(), cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  if (!child) return p;
  p.child = std::move(*child);
  char c = 0;
  for (;;) {
    auto r = p.child->Stdout().Read(io::Bytes(&c, 1));
    if (r.n == 0 || c == '\n') break;
    p.url.push_back(c);
  }
  return p;
}

// Reads what the program still prints and expects it to end successfully.
inline void ExpectCleanEnd(Program& p) {
  (void)io::ReadAll(p.child->Stdout());
  auto st = p.child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace ferrow::testing::fakedriveprogram
