/*
 * Checks both outcomes of loading a library and of looking up a symbol in it: a call through the
 * address found works, and a failed load or lookup carries the requested name in its message.
 */
#include "base/platform/dynlib.h"

#include <gtest/gtest.h>

#include <string>

#include "base/platform/system.h"

namespace ferrow::platform {
namespace {

TEST(DynamicLibrary, MissingLibraryIsAnError) {
  auto lib = OpenLibrary("libferrow-no-such-library.so.7");
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().Message().find("libferrow-no-such-library.so.7"), std::string::npos) << lib.error().Message();
}

TEST(DynamicLibrary, ResolvesPresentSymbolsAndReportsMissingOnes) {
  // The C library is loaded already; opening it again gives the same one.
  auto lib = OpenLibrary(OSType() == "windows" ? "msvcrt.dll" : "libc.so.6");
  ASSERT_TRUE(lib) << lib.error().Message();

  auto sym = LibrarySymbol(*lib, "strlen");
  ASSERT_TRUE(sym) << sym.error().Message();
  using Strlen = std::size_t (*)(const char*);
  // A void pointer cannot be called, so it is cast to the signature of strlen first; "ferrow" has
  // 6 letters.
  EXPECT_EQ(reinterpret_cast<Strlen>(*sym)("ferrow"), 6u);

  auto missing = LibrarySymbol(*lib, "ferrow_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("ferrow_no_such_symbol"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace ferrow::platform
