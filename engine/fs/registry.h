// The backend registry and the named blocks of global options.
//
// Each backend registers one RegInfo while the program starts (in the
// order local, mega, crypt, onedrive, drive), and each block of global
// options ("main", "filter", "log", "rc") is registered and loaded at once
// with its defaults and environment values, then loaded again by
// GlobalOptionsInit once the command line has been parsed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/option.h"
#include "fs/types.h"

namespace ferrow::fs {

struct ConfigIn;
struct ConfigOut;

struct CommandHelp {
  std::string Name;
  std::string Short;
  std::string Long;
  std::map<std::string, std::string> Opts;
};

struct MetadataHelp {
  std::string Help;
  std::string Type;
  std::string Example;
  bool ReadOnly = false;
};

struct MetadataInfo {
  std::map<std::string, MetadataHelp> System;
  std::string Help;
};

// Makes a remote of the backend: (context, remote name, root, settings).
using NewFsFunc = std::function<Result<FsPtr>(const Context& ctx, std::string_view name, std::string_view root,
                                              config::configmap::Mapper& m)>;
// One step of the backend's configuration dialogue.
using ConfigFunc = std::function<Result<ConfigOut>(const Context& ctx, std::string_view name,
                                                   config::configmap::Mapper& m, const ConfigIn& in)>;

struct RegInfo {
  std::string Name;
  std::string Description;
  std::string Prefix;  // of flags and environment variables; the name when empty
  NewFsFunc NewFs;
  ConfigFunc Config;
  std::shared_ptr<fs::Options> Options = std::make_shared<fs::Options>();
  std::vector<fs::CommandHelp> CommandHelp;
  std::vector<std::string> Aliases;
  bool Hide = false;
  std::shared_ptr<const fs::MetadataInfo> MetadataInfo;

  // The name with every blank removed.
  std::string FileName() const;
};
using RegInfoPtr = std::shared_ptr<const RegInfo>;

// Register completes the backend's table, adds the description option and
// appends the backend (and a hidden copy per alias) to the registry.
void Register(RegInfo info);
// Find gives the first backend whose name, prefix or file name is name:
// "didn't find backend called %q" when none.
Result<RegInfoPtr> Find(std::string_view name);
// The registered backends in the order registered.
std::vector<RegInfoPtr> Registry();

// Type gives the backend of a remote from its type name: "*local.Fs"
// gives "local".
std::string Type(const Fs& f);

// A named block of global options, bound to the record it fills.
struct OptionsInfo {
  std::string Name;
  std::shared_ptr<fs::Options> Options;
  // The bound record: its items (for the table check) and filling it from
  // a getter. Absent for a block without a record.
  std::function<std::vector<config::configstruct::Item>()> Items;
  std::function<Error(const config::configmap::Getter&)> Fill;
  // Applies the record's values after they changed; may be absent.
  std::function<Error(const Context&)> Reload;
  // Held by whoever fills and reloads the block, across both, so that two
  // writers at once neither lose a change nor leave what is applied behind
  // the record.
  std::shared_ptr<std::mutex> Writer = std::make_shared<std::mutex>();

  // Check compares the table with the record: every row must name a field
  // of it; it fills in each row's FieldName.
  Error Check();
};

// BindRecord makes the record half of a block from a record that lives as
// long as the program.
template <config::configstruct::Record Rec>
void BindRecord(OptionsInfo& info, Rec& rec) {
  info.Items = [&rec] { return config::configstruct::Items(rec); };
  info.Fill = [&rec](const config::configmap::Getter& g) { return config::configstruct::Set(g, rec); };
}

// ItemsOfCopy gives the items of a copy of rec that lives as long as the
// items refer into it: the table check and the options calls of a block
// whose record is published whole, so that calls at once never share one.
template <config::configstruct::Record Rec>
std::vector<config::configstruct::Item> ItemsOfCopy(Rec rec) {
  auto copy = std::make_shared<Rec>(std::move(rec));
  auto items = config::configstruct::Items(*copy);
  for (auto& item : items) {
    item.Set = [copy, set = std::move(item.Set)](const config::configstruct::AnyValue& v) { set(v); };
  }
  return items;
}

// IsUnsafeGlobalOption tells the global options that run programs, weaken
// TLS or lift the remote control's login. They may be set only where the
// user alone writes (the environment, the command line, the config file),
// never from a connection string or a remote-control call.
bool IsUnsafeGlobalOption(std::string_view key);

// RegisterGlobalOptions completes, checks and loads a block; a table that
// does not match its record, or a default or environment value that does not
// parse, stops the program.
void RegisterGlobalOptions(OptionsInfo info);
// GlobalOptionsInit loads every block again, "main" first and then by name.
Error GlobalOptionsInit();
// The registered blocks by name.
std::map<std::string, std::shared_ptr<OptionsInfo>> OptionBlocks();

}  // namespace ferrow::fs
