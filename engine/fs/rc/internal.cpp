// The package's own calls: the global option blocks, tests of the
// interface, process facts and control, run-time tuning and the remote
// cache. core/command lives in command.cpp.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/platform/memory.h"
#include "base/platform/system.h"
#include "base/strconv/strconv.h"
#include "fs/cache/cache.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/rc/internal.h"
#include "fs/rc/rc.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/version.h"
#include "lib/atexit/atexit.h"
#include "lib/buildinfo/buildinfo.h"

namespace ferrow::fs::rc {

namespace {

namespace configstruct = config::configstruct;

// The rows of a table whose values are never shown: passwords and other
// secrets.
bool IsSecretRow(const fs::Options* table, std::string_view name) {
  // Without a table, or without a row of that name, nothing marks the value as secret and it is
  // shown as it stands.
  if (table == nullptr) return false;
  const Option* o = table->Get(name);
  return o != nullptr && o->IsSecret();
}

// The table of the named block; nullptr when there is none.
const fs::Options* BlockTable(std::string_view name) {
  // The result is a borrowed pointer into the block. It does not keep the table alive, so the
  // block must stay registered while the caller uses it.
  auto blocks = OptionBlocks();
  auto it = blocks.find(std::string(name));
  return it == blocks.end() ? nullptr : it->second->Options.get();
}

// RecordParams gives a record's fields as an object, nested records as
// nested objects, each value in its JSON form; a field whose row in table
// is secret shows as "".
Result<Params> RecordParams(const std::vector<configstruct::Item>& items, const fs::Options* table) {
  Params out;
  for (const auto& item : items) {
    // The table is asked by the option's name, while the output is keyed by the field path. A
    // secret's value is not even put into JSON form here.
    Result<Value> v = IsSecretRow(table, item.Name) ? Value("") : detail::DecodeJSON(item.Value.MarshalJSON());
    if (!v) return Unexpected(errors::New("field %s: %w", item.Field, v.error()));
    Params* at = &out;
    std::string_view path = item.Field;
    // Each dotted part steps one object down: for "A.B.C" the pointer moves to out["A"], then to
    // its "B", and the value lands there under "C".
    for (std::size_t dot; (dot = path.find('.')) != std::string_view::npos; path.remove_prefix(dot + 1)) {
      Value& inner = (*at)[path.substr(0, dot)];
      // An object made by an earlier field is kept, so "A.B" and "A.C" end up side by side in the
      // same "A".
      if (inner.AsParams() == nullptr) inner = Params();
      at = inner.AsParams();
    }
    (*at)[path] = std::move(*v);
  }
  return out;
}

// SelectedBlocks gives the blocks named in the optional "blocks" text
// (comma-separated; empty pieces dropped), or every block when it names
// none.
Result<std::vector<std::shared_ptr<fs::OptionsInfo>>> SelectedBlocks(const Params& in) {
  // Names are matched against the registry, not checked: "main,,nosuch" gives just the block main,
  // and "nosuch" alone gives an empty list. A text of commas only leaves names empty and so
  // selects every block.
  std::vector<std::string> names;
  if (auto text = in.GetString("blocks")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) names.emplace_back(piece);
      // After the last piece comma is npos, and npos + 1 wraps to 0: without this break nothing
      // would be removed and the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (NotErrParamNotFound(text.error())) {
    // Only a missing parameter falls back to every block; any other error in reading it fails the
    // call.
    return Unexpected(text.error());
  }
  std::vector<std::shared_ptr<fs::OptionsInfo>> out;
  // The result follows the order of the registry, not that of the request, and a name given twice
  // still gives its block once. The shared pointers keep the blocks alive after this temporary map
  // is gone.
  for (const auto& [name, block] : OptionBlocks()) {
    if (names.empty() || std::find(names.begin(), names.end(), name) != names.end()) out.push_back(block);
  }
  return out;
}

Result<Params> OptionsBlocks(const Context&, const Params&) {
  List names;
  for (const auto& [name, block] : OptionBlocks()) names.emplace_back(name);
  return Params{{"options", std::move(names)}};
}

Result<Params> OptionsGet(const Context&, const Params& in) {
  auto blocks = SelectedBlocks(in);
  if (!blocks) return Unexpected(blocks.error());
  Params out;
  for (const auto& block : *blocks) {
    // A block that can't list its fields is left out of the reply, rather than shown as an empty
    // object.
    if (!block->Items) continue;
    auto record = RecordParams(block->Items(), block->Options.get());
    if (!record) return Unexpected(record.error());
    out[block->Name] = std::move(*record);
  }
  return out;
}

Result<Params> OptionsInfoCall(const Context&, const Params& in) {
  auto blocks = SelectedBlocks(in);
  if (!blocks) return Unexpected(blocks.error());
  Params out;
  for (const auto& block : *blocks) {
    List rows;
    // Unlike in options/get, a block without a table still gets its key here, with an empty list.
    if (block->Options) {
      for (const Option& o : *block->Options) {
        auto row = detail::DecodeJSON(o.MarshalJSON());
        if (!row) return Unexpected(errors::New("option %q: %w", o.Name, row.error()));
        if (o.IsSecret()) {
          Params* p = row->AsParams();
          // The default and both text forms are blanked whether or not a value is set, since each
          // of them could carry the secret.
          for (const char* key : {"Default", "DefaultStr", "ValueStr"}) (*p)[key] = "";
          // Only a row that holds a value has it replaced; otherwise the row keeps what its JSON
          // form gave.
          if (o.Value.has_value()) (*p)["Value"] = "";
        }
        rows.push_back(std::move(*row));
      }
    }
    out[block->Name] = std::move(rows);
  }
  return out;
}

Result<Params> OptionsLocal(const Context& ctx, const Params&) {
  // Both records are read through ctx and not through the blocks, which is what makes per-call
  // changes visible. The blocks serve only for their tables, which tell which fields to hide.
  ConfigInfo ci = *GetConfig(ctx);
  auto config = RecordParams(configstruct::Items(ci), BlockTable("main"));
  if (!config) return Unexpected(config.error());
  filter::Options fo = filter::GetConfig(ctx)->Opt;
  auto filter = RecordParams(configstruct::Items(fo), BlockTable("filter"));
  if (!filter) return Unexpected(filter.error());
  return Params{{"config", std::move(*config)}, {"filter", std::move(*filter)}};
}

// The texts of values the way option values are written in settings, so
// that a block's own fill reads them back into the same values.
class ValueTexts final : public config::configmap::Getter {
 public:
  void Add(std::string key, const configstruct::AnyValue& v) {
    // A size in bytes: its short form ("2.930Gi") is rounded.
    if (const auto* size = v.As<SizeSuffix>(); size != nullptr && size->Int64() >= 0) {
      // The byte count is exact: a size of 1536 is written "1536B". Negative sizes take the
      // general path below.
      texts_[std::move(key)] = std::to_string(size->Int64()) + "B";
      return;
    }
    // A throwaway option with v as its default borrows the formatting of Option::String, so texts
    // here and in option rows can't drift apart.
    Option shell{.Default = v};
    texts_[std::move(key)] = shell.String();
  }
  // A key that was not added gives nullopt and not "", so a fill can tell a field left out from
  // one set to the empty text.
  std::optional<std::string> Get(std::string_view key) const override {
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The transparent comparison lets Get look up a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> texts_;
};

// Works in passes over the input: block names are checked, locks taken, values read and checked,
// and only then are blocks filled and reloaded. A failure in the earlier passes changes nothing. A
// failure in the last one stops there, and the blocks handled before it are not rolled back.
Result<Params> OptionsSet(const Context& ctx, const Params& in) {
  // This local map must stay declared before writers: locals are destroyed in reverse order, so
  // the locks are released while the map still keeps the blocks with their mutexes alive.
  auto blocks = OptionBlocks();
  for (const auto& [name, value] : in) {
    // Every name is checked before the first lock, so the blocks.at calls below can't throw.
    if (!blocks.contains(name)) return Unexpected(errors::New("unknown option block %q", name));
  }
  // Each named block's writer lock is held from the first read to the last
  // reload, so that nothing another writer publishes meanwhile is undone.
  // The names come sorted, so writers at once take the locks in one order.
  std::vector<std::unique_lock<std::mutex>> writers;
  for (const auto& [name, value] : in) writers.emplace_back(*blocks.at(name)->Writer);
  // Every block's values are read and checked before any is written.
  std::map<std::string, ValueTexts> changes;
  for (const auto& [name, value] : in) {
    const fs::OptionsInfo& block = *blocks.at(name);
    // A block that can't be read or filled takes no values and gets no entry in changes, but its
    // reload still runs below.
    if (!block.Items || !block.Fill) continue;
    // The indexes that ReadItems gives point into this vector, so it must stay unchanged until the
    // loop over the values is done.
    std::vector<configstruct::Item> items = block.Items();
    auto values = detail::ReadItems(items, value);
    if (!values) return Unexpected(errors::New("failed to write options from block %q: %w", name, values.error()));
    // The entry is made even when no field was recognised; the block is then filled from an empty
    // set of texts.
    ValueTexts& texts = changes[name];
    for (const auto& [index, v] : *values) {
      const configstruct::Item& item = items[index];
      // A value given back as it is changes nothing: what options/get gave
      // can be set again.
      const bool unchanged = v.MarshalJSON() == item.Value.MarshalJSON();
      // One refused option fails the whole call, the valid values beside it included. Nothing has
      // been written at this point, so no block is left half changed.
      if (IsUnsafeGlobalOption(item.Name) && !unchanged) {
        return Unexpected(errors::New(
            "can't set %q over remote control: set it in the environment or the config file", item.Name));
      }
      // A secret as options/get shows it is kept, not emptied.
      if (IsSecretRow(block.Options.get(), item.Name) && v.MarshalJSON() == "\"\"") continue;
      texts.Add(item.Name, v);
    }
  }
  for (const auto& [name, value] : in) {
    const fs::OptionsInfo& block = *blocks.at(name);
    if (auto texts = changes.find(name); texts != changes.end()) {
      // Fill and Reload run with the writer locks held. A std::mutex can't be locked twice by one
      // thread, so neither may take the Writer of a block named in the call.
      if (Error err = block.Fill(texts->second)) {
        return Unexpected(errors::New("failed to write options from block %q: %w", name, err));
      }
    }
    // The reload does not depend on changes: naming a block with an empty object is enough to have
    // it applied again.
    if (block.Reload) {
      if (Error err = block.Reload(ctx)) {
        return Unexpected(errors::New("failed to reload options from block %q: %w", name, err));
      }
    }
  }
  return Params();
}

Result<Params> Noop(const Context&, const Params& in) { return in; }

Result<Params> ErrorCall(const Context&, const Params& in) {
  return Unexpected(errors::New("arbitrary error on input %+v", in));
}

Result<Params> ListCalls(const Context&, const Params&) {
  List commands;
  for (const auto& call : Calls().List()) commands.emplace_back(call->ToParams());
  return Params{{"commands", std::move(commands)}};
}

Result<Params> Pid(const Context&, const Params&) { return Params{{"pid", platform::ProcessID()}}; }

Result<Params> MemStats(const Context&, const Params&) {
  // The allocator tells only its totals; the counts of a collecting run
  // time that it has no equivalent of are zero.
  platform::HeapStats h = platform::ReadHeapStats();
  Params out;
  // These keys are set so that a client reading them finds a number and not a missing field. A
  // counter the allocator learns to report should move out of this list.
  for (const char* key : {"TotalAlloc", "Mallocs", "Frees", "HeapReleased", "HeapObjects", "StackInuse", "StackSys",
                          "MSpanInuse", "MSpanSys", "MCacheInuse", "MCacheSys", "BuckHashSys", "GCSys", "OtherSys"}) {
    out[key] = 0;
  }
  // Three keys share the in-use figure and two below share the system figure, so comparing
  // HeapAlloc with HeapInuse, or HeapSys with Sys, tells a client nothing.
  out["Alloc"] = h.in_use;
  out["HeapAlloc"] = h.in_use;
  out["HeapInuse"] = h.in_use;
  out["HeapIdle"] = h.free;
  out["HeapSys"] = h.system;
  out["Sys"] = h.system;
  return out;
}

Result<Params> GC(const Context&, const Params&) {
  platform::ReleaseFreeMemory();
  return Params();
}

// The order of the tests matters: clang defines __GNUC__ as well, so testing that first would
// report clang builds as g++. The version macros are string literals joined at compile time, so
// the returned pointer stays valid for the whole run.
const char* CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#elif defined(_MSC_VER)
  return "msvc";
#else
  return "unknown";
#endif
}

Result<Params> Version(const Context&, const Params&) {
  const std::string& version = VersionString();
  // Drops the leading letter, so "v1.2.3" is parsed as "1.2.3". For an empty version the offset is
  // 0, as substr(1) on an empty view would throw; the parse then fails with an ordinary error.
  auto sv = ParseSemver(std::string_view(version).substr(version.empty() ? 0 : 1));
  if (!sv) return Unexpected(sv.error());
  auto [linking, tags] = lib::buildinfo::GetLinkingAndTags();
  return Params{{"version", version},
                {"decomposed", List{sv->major, sv->minor, sv->patch}},
                {"isGit", version.ends_with("-DEV")},
                {"isBeta", !sv->pre_release.empty()},
                {"os", platform::OSType()},
                {"arch", platform::Arch()},
                {"compilerVersion", CompilerVersion()},
                {"linking", linking},
                {"buildTags", tags}};
}

Result<Params> ObscureCall(const Context&, const Params& in) {
  auto clear = in.GetString("clear");
  if (!clear) return Unexpected(clear.error());
  auto obscured = config::obscure::Obscure(*clear);
  if (!obscured) return Unexpected(obscured.error());
  return Params{{"obscured", *obscured}};
}

Result<Params> Quit(const Context& ctx, const Params& in) {
  int64_t code = 0;
  // A missing code means 0, but one that can't be read as an integer fails the call, and the
  // process then goes on running.
  if (auto given = in.GetInt64("exitCode")) {
    code = *given;
  } else if (NotErrParamNotFound(given.error())) {
    return Unexpected(given.error());
  }
  // The exit waits a moment so that the reply gets out first. It runs on a
  // thread of its own, as the handlers may take their time, and that thread
  // ends the process: there is nothing to join.
  ctx.Clock().AfterFunc(kQuitDelay, [code] {
    // The code is captured by value in both closures, because Quit has returned by the time they
    // run.
    std::thread([code] {
      lib::atexit::Run();
      // The flush must come before the exit: std::_Exit runs no static destructors and no
      // std::atexit handlers and need not write out buffered streams. It must also follow the
      // handlers, so that what they print is not lost.
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(code));
    }).detach();
  });
  return Params();
}

// The run-time tuning settings. This run time has no collector or profiler
// for them to steer, so each call keeps its setting and reports the one
// before, as the interface promises.
struct Tuning {
  // Calls may run on several threads at once, so each setting is atomic. Storing through exchange
  // gives the old value in the same step, so two callers at once can't both be told the same
  // previous setting.
  std::atomic<int64_t> mutex_profile_fraction{0};
  std::atomic<int64_t> block_profile_rate{0};
  // Starts at the largest value, so that a first read reports a limit no process reaches.
  std::atomic<int64_t> soft_memory_limit{INT64_MAX};
  std::atomic<int64_t> gc_percent{100};
};

Tuning& GetTuning() {
  // Made on first use, which the language guarantees to happen once even with several threads, and
  // shared by the four debug calls from then on.
  static Tuning t;
  return t;
}

Result<Params> SetMutexProfileFraction(const Context&, const Params& in) {
  auto rate = in.GetInt64("rate");
  if (!rate) return Unexpected(rate.error());
  auto& setting = GetTuning().mutex_profile_fraction;
  // A negative rate only reads. From the start, a rate of 5 reports 0 and stores 5; a following -1
  // reports 5 and leaves it there.
  int64_t previous = *rate < 0 ? setting.load() : setting.exchange(*rate);
  return Params{{"previousRate", previous}};
}

Result<Params> SetBlockProfileRate(const Context&, const Params& in) {
  auto rate = in.GetInt64("rate");
  if (!rate) return Unexpected(rate.error());
  // Here a negative rate is not a read: -3 is stored as 0, the same as turning recording off, and
  // the reply is empty.
  GetTuning().block_profile_rate.store(std::max<int64_t>(*rate, 0));
  return Params();
}

Result<Params> SetSoftMemoryLimit(const Context&, const Params& in) {
  auto limit = in.GetInt64("mem-limit");
  if (!limit) return Unexpected(limit.error());
  auto& setting = GetTuning().soft_memory_limit;
  // Only values below zero read; 0 is a limit like any other and is stored.
  int64_t previous = *limit < 0 ? setting.load() : setting.exchange(*limit);
  return Params{{"existing-mem-limit", previous}};
}

Result<Params> SetGCPercent(const Context&, const Params& in) {
  auto percent = in.GetInt64("gc-percent");
  if (!percent) return Unexpected(percent.error());
  // Negative values are stored here, since they have a meaning of their own. There is no value
  // that only reads: a first call with -1 reports 100, and the next call reports -1.
  return Params{{"existing-gc-percent", GetTuning().gc_percent.exchange(*percent)}};
}

Result<Params> CacheClear(const Context&, const Params&) {
  cache::Clear();
  return Params();
}

Result<Params> CacheEntries(const Context&, const Params&) { return Params{{"entries", cache::Entries()}}; }

}  // namespace

// Cuts the text down from its end and then reads exactly three numbers. "1.2.3-beta.4+x" loses
// "+x", then gives up "beta.4" as the pre-release, and "1.2.3" is left for the loop. The
// pre-release is kept as text without a check of its characters.
Result<Semver> ParseSemver(std::string_view text) {
  // Captures the whole text and not the shrinking core, so that the error quotes what the caller
  // passed.
  auto bad = [&] { return Unexpected(errors::New("invalid semantic version %q", text)); };
  std::string_view core = text;
  Semver out;
  // The plus has to go first, because the part after it may hold a dash: in "1.2.3+a-b" the dash
  // would otherwise be taken for the start of a pre-release "b".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    // The first dash splits, so later ones stay in the pre-release: "1.2.3-a-b" gives "a-b". A
    // dash with nothing after it is refused.
    out.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (out.pre_release.empty()) return bad();
  }
  int64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return bad();
    std::string_view digits = core.substr(0, dot);
    // Digits only, without a sign or a leading zero.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
      return bad();
    }
    auto n = strconv::ParseInt(digits);
    // Text made up of digits alone can still be too large for the integer, and that counts as an
    // invalid version too.
    if (!n) return bad();
    *parts[i] = *n;
    // With npos the sum dot + 1 would wrap to 0 and keep the whole text, so the end is handled
    // apart.
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return out;
}

// Ties each path to its function above. The help texts are what clients are shown, so a change to
// a call's parameters or output needs its text here changed as well.
void RegisterBuiltinCalls() {
  Add({.Path = "options/blocks", .Fn = OptionsBlocks, .Title = "List all the option blocks", .Help = R"(
Gives the names of the registered blocks of global options.

Output:
- options: list of block names)"});
  Add({.Path = "options/get", .Fn = OptionsGet, .Title = "Get all the global options", .Help = R"(
Gives the current values of the global options, one key per block, each
holding the block's fields by their internal names.

Input:
- blocks: optional comma-separated block names; every block when missing
  or empty

These are the process-wide values; what "_config" and "_filter" change
for one call shows in options/local.)"});
  Add({.Path = "options/info", .Fn = OptionsInfoCall, .Title = "Get info about all the global options", .Help = R"(
Gives the option table of each block: one key per block, holding a list
of option rows (name, help, default, value, type and flags).

Input:
- blocks: optional comma-separated block names; every block when missing
  or empty)"});
  Add({.Path = "options/local", .Fn = OptionsLocal, .Title = "Get the currently active config for this call",
       .Help = R"(
Gives the options this call runs with: "config" holds the global options
record of the call and "filter" its filter options. Without "_config" and
"_filter" they are the global ones, so the call shows whether passing
those works.)"});
  // The options listed in this text are written out by hand, while the refusal itself asks
  // IsUnsafeGlobalOption; the two have to be kept in step.
  Add({.Path = "options/set", .Fn = OptionsSet, .Title = "Set an option", .AuthRequired = true, .Help = R"(
Changes global options. Each input key is a block name holding an object
of the fields to change, by their internal names (any case); fields not
named stay as they are and unknown names are ignored. Every changed block
is then applied again. Not every option takes effect while running.

Options that run programs, weaken TLS or lift the login (password_command,
metadata_mapper, name_transform, ca_cert, no_check_certificate,
http_proxy, rc_no_auth) can't be changed this way: set them in the
environment or the config file. A password given as "" (as options/get
shows it) is left as it is, so what options/get gives can be set again.

Example input, setting the log level by name or by number:

    {"main": {"LogLevel": "DEBUG"}}
    {"main": {"LogLevel": 7}})"});
  Add({.Path = "rc/noop", .Fn = Noop, .Title = "Echo the input to the output parameters", .Help = R"(
Gives back its input unchanged: a check that the server answers and that
parameters arrive as sent.)"});
  // Shares its function with rc/noop. Only AuthRequired differs, so a difference between the two
  // replies comes from authentication alone.
  Add({.Path = "rc/noopauth", .Fn = Noop, .Title = "Echo the input to the output parameters requiring auth",
       .AuthRequired = true, .Help = R"(
As rc/noop, but only for authenticated clients: a check that
authentication works.)"});
  Add({.Path = "rc/error", .Fn = ErrorCall, .Title = "This returns an error", .Help = R"(
Always fails, with the input in the error's text: a check of how a client
handles errors.)"});
  Add({.Path = "rc/list", .Fn = ListCalls, .Title = "List all the registered remote control commands", .Help = R"(
Output:
- commands: every registered call, sorted by path, with its path, title,
  help and whether it needs authentication)"});
  Add({.Path = "core/pid", .Fn = Pid, .Title = "Return PID of current process", .Help = R"(
Output:
- pid: the process identifier, for example to stop the process)"});
  Add({.Path = "core/memstats", .Fn = MemStats, .Title = "Returns the memory statistics", .Help = R"(
Gives the memory counters of the process in bytes. The useful ones:

- HeapAlloc: memory in use
- HeapSys: memory the heap obtained from the system
- Sys: memory obtained from the system in all

The others are kept for clients that expect them; those the allocator
does not count are zero.)"});
  Add({.Path = "core/gc", .Fn = GC, .Title = "Runs a garbage collection.", .Help = R"(
Gives memory the allocator holds unused back to the system where it can.
Not needed in normal use; of help when looking into memory use.)"});
  Add({.Path = "core/version", .Fn = Version, .Title = "Shows the version of the engine and of its build tools.",
       .Help = R"(
Output:
- version: the engine's version, such as "v1.2.3"
- decomposed: the version as [major, minor, patch]
- isGit: true for a development build
- isBeta: true for a pre-release
- os, arch: the system and processor the engine was built for
- compilerVersion: the compiler that built the engine
- linking: "static" or "dynamic"
- buildTags: the build tags separated by blanks, or "none")"});
  Add({.Path = "core/obscure", .Fn = ObscureCall, .Title = "Obscures a string passed in.", .Help = R"(
Obscures a password for the configuration file.

Input:
- clear: the text to obscure

Output:
- obscured: the obscured text)"});
  Add({.Path = "core/quit", .Fn = Quit, .Title = "Terminates the app.", .Help = R"(
Replies at once, then runs the exit handlers and ends the process.

Input:
- exitCode: optional integer exit code, 0 when missing)"});
  AddCommandCall();
  // The settings of the four debug calls are read by nothing but these calls, so changing one
  // shows only in what a later call reports.
  Add({.Path = "debug/set-mutex-profile-fraction", .Fn = SetMutexProfileFraction,
       .Title = "Sets the fraction of lock contention events to profile.", .Help = R"(
On average one of every rate lock contention events is recorded; 0 turns
recording off and a negative rate only reads the setting.

Input:
- rate: integer

Output:
- previousRate: the setting before)"});
  Add({.Path = "debug/set-block-profile-rate", .Fn = SetBlockProfileRate,
       .Title = "Sets the sampling rate of blocking events to profile.", .Help = R"(
On average one blocking event per rate nanoseconds spent blocked is
recorded; 1 records every event and 0 or less turns recording off.

Input:
- rate: integer)"});
  Add({.Path = "debug/set-soft-memory-limit", .Fn = SetSoftMemoryLimit,
       .Title = "Sets a soft limit on the memory of the process.", .Help = R"(
Under the limit the memory manager collects more often and gives memory
back to the system sooner. A negative value only reads the setting.

Input:
- mem-limit: integer, bytes

Output:
- existing-mem-limit: the setting before)"});
  Add({.Path = "debug/set-gc-percent", .Fn = SetGCPercent,
       .Title = "Sets the growth of new memory that starts a collection.", .Help = R"(
A collection starts when new allocations reach this percentage of the
memory live after the previous one; a negative value turns collections off
except to keep the soft memory limit.

Input:
- gc-percent: integer

Output:
- existing-gc-percent: the setting before)"});
  // The cache is shared by the whole process, so clearing it also affects the remotes that other
  // clients' calls have put there.
  Add({.Path = "fscache/clear", .Fn = CacheClear, .Title = "Clear the Fs cache.", .AuthRequired = true, .Help = R"(
Shuts down and forgets every remote in the remote cache, where remotes
made for calls are kept for a while so that repeated calls share them.
Useful after changing a remote's settings, so the next call makes it anew.)"});
  Add({.Path = "fscache/entries", .Fn = CacheEntries, .Title = "Returns the number of entries in the fs cache.",
       .AuthRequired = true, .Help = R"(
Output:
- entries: the number of remotes in the remote cache)"});
}

}  // namespace ferrow::fs::rc
