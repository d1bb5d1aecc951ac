#include "lib/version/version.h"

#include <re2/re2.h>

namespace ferrow::lib::version {

namespace {

// "-v2006-01-02-150405.000": the dash before the milliseconds is written
// as a dot so the layout can read and write the fraction.
constexpr std::string_view kLayout = "-v2006-01-02-150405.000";
constexpr std::size_t kStampLen = 23;
constexpr std::size_t kFractionDot = kStampLen - 4;

// The position where the extension starts (name.size() when none).
std::size_t ExtensionStart(std::string_view name) {
  std::size_t last_slash = name.rfind('/');
  std::size_t elem = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < elem) return name.size();
  // An element that is only its extension (".config") has none.
  if (dot == elem) return name.size();
  return dot;
}

}  // namespace

std::string Add(std::string_view name, const time::Time& t) {
  std::size_t ext = ExtensionStart(name);
  std::string stamp = t.Format(kLayout);
  stamp[kFractionDot] = '-';
  std::string out(name.substr(0, ext));
  out += stamp;
  out += name.substr(ext);
  return out;
}

std::pair<time::Time, std::string> Remove(std::string_view name) {
  std::size_t ext = ExtensionStart(name);
  std::string_view base = name.substr(0, ext);
  if (base.size() > kStampLen - 1 && base[base.size() - 4] == '-') {
    std::string stamp(base.substr(base.size() - kStampLen));
    stamp[kFractionDot] = '.';
    if (auto t = time::Parse(kLayout, stamp)) {
      std::string out(base.substr(0, base.size() - kStampLen));
      out += name.substr(ext);
      // Only a stamp that Add puts back where it was is taken off: in
      // "-v2024-03-05-140709-042.txt" the rest ".txt" has no extension, so
      // the stamp would come back after it, naming another file.
      if (Add(out, *t) == name) return {t->UTC(), std::move(out)};
    }
  }
  return {time::Time{}, std::string(name)};
}

bool Match(std::string_view name) {
  static const RE2 pattern(R"(-v\d{4}-\d{2}-\d{2}-\d{6}-\d{3})");
  return RE2::PartialMatch(name, pattern);
}

}  // namespace ferrow::lib::version
