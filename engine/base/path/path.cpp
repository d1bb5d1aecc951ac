#include "base/path/path.h"

#include <vector>

namespace ferrow::path {

namespace {

// Cleans the n bytes at the start of buf in place and gives the length of
// the result. Every write lands at or before the byte being read, so the
// path is rewritten over itself without a second buffer.
std::size_t cleanInPlace(char* buf, std::size_t n) {
  if (n == 0) {
    buf[0] = '.';
    return 1;
  }
  const bool rooted = buf[0] == '/';
  std::size_t r = 0, w = 0, dotdot = 0;  // read, write, end of the ".." that stay
  if (rooted) {
    w = 1;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (buf[r] == '/') {
      r++;
    } else if (buf[r] == '.' && (r + 1 == n || buf[r + 1] == '/')) {
      r++;
    } else if (buf[r] == '.' && buf[r + 1] == '.' && (r + 2 == n || buf[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        // Back over the last element.
        w--;
        while (w > dotdot && buf[w] != '/') w--;
      } else if (!rooted) {
        if (w > 0) buf[w++] = '/';
        buf[w++] = '.';
        buf[w++] = '.';
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) buf[w++] = '/';
      for (; r < n && buf[r] != '/'; r++) buf[w++] = buf[r];
    }
  }
  if (w == 0) {
    buf[0] = '.';
    return 1;
  }
  return w;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  std::string out(p);
  out.resize(cleanInPlace(out.data(), out.size()));
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  joined.resize(cleanInPlace(joined.data(), joined.size()));
  return joined;
}

std::pair<std::string_view, std::string_view> Split(std::string_view p) {
  std::size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {std::string_view(), p};
  return {p.substr(0, i + 1), p.substr(i + 1)};
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string Dir(std::string_view p) {
  auto [dir, file] = Split(p);
  return Clean(dir);
}

std::string_view Ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace ferrow::path
