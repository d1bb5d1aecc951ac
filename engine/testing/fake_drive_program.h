// The fake Drive program (FERROW_FAKEDRIVE_PROGRAM) started by its tests: a
// child with its standard input open or closed, and the address it printed.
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

}  // namespace ferrow::testing::fakedriveprogram
