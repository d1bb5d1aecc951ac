// Slash-separated paths, as remotes name their objects (never the local
// operating system's separator).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ferrow::path {

// Clean gives the shortest equivalent path: repeated slashes merged, "."
// elements removed, ".." removed with the element before it (never climbing
// above the root of a rooted path); the empty path gives ".".
std::string Clean(std::string_view p);

// Join joins the non-empty elements with slashes and cleans the result; no
// element at all gives "".
std::string Join(std::initializer_list<std::string_view> elems);

// Split cuts after the last slash: ("a/b/", "c") for "a/b/c".
std::pair<std::string_view, std::string_view> Split(std::string_view p);

// Base gives the last element ("." for empty, "/" for only slashes), Dir
// everything but the last element, cleaned; Ext the suffix from the last dot
// of the last element.
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string_view Ext(std::string_view p);
inline bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace ferrow::path
