/*
 * Reports what this build is and whether a newer one is published. VersionLines assembles the
 * local facts as text. checkVersion fetches version.txt from the release and the beta server
 * through GetVersion, orders each result against the running version with CompareSemver, and
 * prints the outcome. The base URLs are shared process-wide state behind a mutex, so SetServerURLs
 * has to run before the check it is meant to affect. Register ties the three outputs to one
 * command and its two flags.
 */
#include "cmd/version/version.h"

#include <algorithm>
#include <mutex>

#include "base/platform/stdio.h"
#include "base/platform/system.h"
#include "base/strfmt/format.h"
#include "cmd/cmd.h"
#include "cmd/version/build_info.h"
#include "fs/fshttp/http.h"
#include "fs/fshttp/transport.h"
#include "fs/log.h"
#include "fs/version.h"
#include "lib/buildinfo/buildinfo.h"

namespace ferrow::cmd {

std::string VersionLines() {
  auto [osVersion, osKernel] = lib::buildinfo::GetOSVersion();
  auto [linking, tags] = lib::buildinfo::GetLinkingAndTags();
  // An empty OS version or kernel is shown as unknown, which keeps the line in place instead of
  // leaving its value blank.
  auto known = [](const std::string& s) { return s.empty() ? std::string("unknown") : s; };
  std::string out = strfmt::Sprintf("ferrow %s\n", fs::VersionString());
  out += strfmt::Sprintf("- os/version: %s\n", known(osVersion));
  out += strfmt::Sprintf("- os/kernel: %s\n", known(osKernel));
  out += strfmt::Sprintf("- os/type: %s\n", platform::OSType());
  out += strfmt::Sprintf("- os/arch: %s\n", platform::Arch());
  out += strfmt::Sprintf("- compiler: g++ %s\n", __VERSION__);
  out += strfmt::Sprintf("- linking: %s\n", linking);
  out += strfmt::Sprintf("- tags: %s\n", tags);
  return out;
}

void ShowVersion() { platform::Stdout().WriteString(VersionLines()); }

void CheckVersion(const Context& ctx) { version::checkVersion(ctx, platform::Stdout()); }

namespace version {
namespace {

struct ServerURLs {
  std::mutex mu;
  std::string release{build::kReleaseURL};
  std::string beta{build::kBetaURL};
};

// The local static is built on first use, and the language makes that step thread-safe; mu guards
// only the later reads and writes of the strings.
ServerURLs& serverURLs() {
  static ServerURLs urls;
  return urls;
}

std::string_view dropV(std::string_view s) { return s.starts_with('v') ? s.substr(1) : s; }

// Compares dot-separated pre-release identifiers: numeric ones as numbers
// and below alphanumeric ones; a shorter list that is a prefix comes first.
int comparePreRelease(std::string_view a, std::string_view b) {
  auto numeric = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = numeric(ia), nb = numeric(ib);
    int c = 0;
    if (na && nb) {
      // Digit strings are compared by length first and then as text, so a long number cannot
      // overflow. For beta.2 against beta.11, 2 is shorter than 11 and sorts lower, where plain
      // text order would put it higher. This relies on numbers without leading zeros.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool ea = da == a.npos, eb = db == b.npos;
    // The identifiers so far were equal, so the list that ends first is lower: alpha against
    // alpha.1 gives -1, and two lists ending together give 0.
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a = a.substr(da + 1);
    b = b.substr(db + 1);
  }
}

}  // namespace

void SetServerURLs(std::string release, std::string beta) {
  auto& urls = serverURLs();
  std::lock_guard lock(urls.mu);
  // Empty goes back to the built-in URL, also when an earlier call had replaced it.
  urls.release = release.empty() ? std::string(build::kReleaseURL) : std::move(release);
  urls.beta = beta.empty() ? std::string(build::kBetaURL) : std::move(beta);
}

int CompareSemver(const Semver& a, const Semver& b) {
  // The first differing field decides, so 1.2.0 is above 1.0.1 without the patch being looked at.
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A version without a pre-release is above every pre-release of it.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  return comparePreRelease(a.pre_release, b.pre_release);
}

Result<std::tuple<Semver, std::string, time::Time>> GetVersion(const Context& ctx, std::string_view url) {
  auto resp = fs::fshttp::NewClient(ctx)->Do(ctx, fs::fshttp::Request("GET", url));
  if (!resp) return Unexpected(resp.error());
  auto& r = **resp;
  // body carries either the text or the failure, so that the response is closed below on both
  // paths before returning.
  Result<std::string> body = std::string();
  if (r.StatusCode != 200) {
    body = Unexpected(errors::New("%s", r.Status));
  } else {
    body = io::ReadAll(*r.Body);
  }
  Error closeErr = r.Body->Close();
  // A status or read failure takes precedence over a failure to close.
  if (!body) return Unexpected(body.error());
  if (closeErr) return Unexpected(closeErr);

  std::string_view text = *body;
  constexpr std::string_view space = " \t\r\n\v\f";
  // For blank text find_first_not_of gives npos, which min caps at the size; find_last_not_of then
  // gives npos too, and npos + 1 wraps to 0, so both removals stay in range.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(space)));
  text.remove_suffix(text.size() - (text.find_last_not_of(space) + 1));
  if (text.starts_with("ferrow ")) text.remove_prefix(7);
  while (text.ends_with("\u03b2")) text.remove_suffix(std::string_view("\u03b2").size());
  std::string vtext(text);

  // A Last-Modified value that does not parse fails the whole call, even when the version text is
  // good.
  auto date = fs::fshttp::ParseHTTPDate(r.Header.Get("Last-Modified"));
  if (!date) return Unexpected(date.error());
  // Only the parser sees the text without its leading v; the caller gets it with the v, because it
  // becomes the last part of the upgrade URL.
  auto sv = fs::rc::ParseSemver(dropV(vtext));
  if (!sv) return Unexpected(sv.error());
  return std::tuple{*sv, vtext, *date};
}

void checkVersion(const Context& ctx, io::Writer& out) {
  const std::string& mine = fs::VersionString();
  auto own = fs::rc::ParseSemver(dropV(mine));
  if (!own) fs::Errorf(nullptr, "Failed to parse version: %v", own.error());
  out.WriteString(strfmt::Sprintf("yours:  %-13s\n", own ? std::string(dropV(mine)) : std::string()));

  std::string release, beta;
  {
    // Copies the URLs so that the lock is not held during the network requests.
    auto& urls = serverURLs();
    std::lock_guard lock(urls.mu);
    release = urls.release;
    beta = urls.beta;
  }
  // The bases need a trailing slash, since version.txt and the version text are appended directly.
  for (auto [label, base] : {std::pair<std::string_view, std::string>{"latest", release}, {"beta", beta}}) {
    auto got = GetVersion(ctx, base + "version.txt");
    if (!got) {
      fs::Errorf(nullptr, "Failed to get ferrow %s version: %v", label, got.error());
      // One server failing is logged and does not stop the other from being asked.
      continue;
    }
    const auto& [sv, vtext, date] = *got;
    out.WriteString(strfmt::Sprintf("%-8s%-40v %20s\n", std::string(label) + ":", vtext,
                                    "(released " + date.Format(time::kDateOnly) + ")"));
    // Without a version of our own to compare with, no upgrade is offered.
    if (own && CompareSemver(sv, *own) > 0) out.WriteString(strfmt::Sprintf("  upgrade: %s\n", base + vtext));
  }
  if (mine.ends_with("-DEV")) {
    out.WriteString("Your version is compiled from git so comparisons may be wrong.\n");
  }
}

Error printDependencies(io::Writer& out) {
  std::string s = "Compiler version:\n";
  s += strfmt::Sprintf("- %s\n", build::kCompiler);
  s += "Main package:\n";
  s += strfmt::Sprintf("- %s %s\n", build::kProject, fs::VersionString());
  s += "Binary path:\n";
  s += strfmt::Sprintf("- %s\n", build::kMainPath);
  s += "Settings:\n";
  for (auto [k, v] : build::kSettings) s += strfmt::Sprintf("- %s: %s\n", k, v);
  s += "Dependencies:\n";
  for (auto [k, v] : build::kLibraries) s += strfmt::Sprintf("- %s %s\n", k, v.empty() ? "unknown" : v);
  // Written in one call, so there is a single write error to hand back.
  auto w = out.WriteString(s);
  return w.err;
}

void Register() {
  // Static because the flags keep pointers to them after Register returns, and the handler reads
  // them without a capture.
  static bool check = false;
  static bool deps = false;
  auto& c = Root().AddCommand({
      .Use = "version",
      .Short = "Show the version number.",
      .Long = "Show the ferrow version number, the operating system, the processor\n"
              "and the build, e.g.\n"
              "\n"
              "    ferrow v1.2.0\n"
              "    - os/version: debian 12.4 (64 bit)\n"
              "    - os/kernel: 6.1.0-17-amd64 (x86_64)\n"
              "    - os/type: linux\n"
              "    - os/arch: amd64\n"
              "    - compiler: g++ 12.2.0\n"
              "    - linking: dynamic\n"
              "    - tags: none\n"
              "\n"
              "With --check, compare the version with the newest release and beta,\n"
              "with an upgrade line for each that is newer, e.g.\n"
              "\n"
              "    $ ferrow version --check\n"
              "    yours:  1.2.0\n"
              "    latest: v1.2.0                                   (released 2026-11-03)\n"
              "    beta:   v1.3.0-beta.2                            (released 2026-11-20)\n"
              "      upgrade: https://beta.example.org/v1.3.0-beta.2\n"
              "\n"
              "or, when this is the newest release,\n"
              "\n"
              "    yours:  1.3.0\n"
              "    latest: v1.3.0                                   (released 2026-11-20)\n"
              "    beta:   v1.3.0                                   (released 2026-11-20)\n"
              "\n"
              "With --deps, list the compiler, the build settings and the libraries\n"
              "the program was built with.\n",
      .RunE = [](command::Command& c, std::span<const std::string> args) -> Error {
        CheckArgs(0, 0, c, args);
        // --deps wins when both flags are given.
        if (deps) return printDependencies(platform::Stdout());
        if (check) {
          CheckVersion(context::Background());
        } else {
          ShowVersion();
        }
        return nullptr;
      },
  });
  auto& set = c.Flags();
  (void)set.BoolVarP(&check, "check", "", false, "Check for new version");
  (void)set.BoolVarP(&deps, "deps", "", false, "Show the compiler, build settings and libraries of this build");
}

}  // namespace version
}  // namespace ferrow::cmd
