// DiffTrees compares two folders as `diff -r` does, without a child: the
// same names below each (files and folders) with the same bytes in each
// file. It gives "" when they are the same, else one line per difference:
//
//   EXPECT_EQ(testing::DiffTrees(src, dst), "");
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "testing/utf8_path.h"

namespace ferrow::testing {

inline std::string DiffTrees(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace stdfs = std::filesystem;
  // Each entry by its path relative to the folder ("/" between the
  // parts); a folder as "", a file as its content.
  auto read = [](const stdfs::path& root, std::string& problem) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::end(it); it.increment(ec)) {
      std::string rel = Utf8Slashed(stdfs::relative(it->path(), root));
      if (it->is_directory()) {
        out[rel + "/"];
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    if (ec) problem += "cannot read " + root.string() + ": " + ec.message() + "\n";
    return out;
  };
  std::string diff;
  const auto left = read(a, diff);
  const auto right = read(b, diff);
  for (const auto& [rel, data] : left) {
    auto it = right.find(rel);
    if (it == right.end()) {
      diff += "Only in " + a.string() + ": " + rel + "\n";
    } else if (it->second != data) {
      diff += "Files differ: " + rel + "\n";
    }
  }
  for (const auto& [rel, data] : right) {
    if (!left.contains(rel)) diff += "Only in " + b.string() + ": " + rel + "\n";
  }
  return diff;
}

}  // namespace ferrow::testing
