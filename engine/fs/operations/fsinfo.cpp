/*
 * Hands tier changes and public links to the backend and builds the JSON description of a remote.
 * Tier support is looked up on each object by a cast, while link support is a function in the
 * remote's features that may be empty. GetFsInfo gathers the description into an FsInfo, and
 * MarshalJSON writes it out by hand with its keys in a fixed order.
 */
#include "fs/operations/fsinfo.h"

#include "base/errors/new.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/log_value.h"
#include "fs/newfs.h"
#include "fs/operations/operations.h"

namespace ferrow::fs::operations {

Error SetTierFile(const Context&, const ObjectPtr& o, std::string_view tier) {
  auto* t = dynamic_cast<SetTierer*>(o.get());
  if (t == nullptr) return errors::Text("remote object does not implement SetTier");
  if (Error err = t->SetTier(tier)) {
    Errorf(o, "Failed to do SetTier, %v", err);
    return err;
  }
  return nullptr;
}

Error SetTier(const Context& ctx, const FsPtr& f, std::string_view tier) {
  // The callback returns nothing, so an object that fails or has no tiers can't stop the walk over
  // the others.
  return ListFn(ctx, f, [&](const ObjectPtr& o) {
    auto* t = dynamic_cast<SetTierer*>(o.get());
    if (t == nullptr) {
      Errorf(f, "Remote object does not implement SetTier");
      return;
    }
    if (Error err = t->SetTier(tier)) Errorf(f, "Failed to do SetTier, %v", err);
  });
}

Result<std::string> PublicLink(const Context& ctx, const FsPtr& f, std::string_view remote, time::Duration expire,
                               bool unlink) {
  const auto& link = f->Features()->PublicLink;
  if (!link) return Unexpected(errors::New("%v doesn't support public links", f));
  return link(ctx, remote, expire, unlink);
}

namespace {

// A text of one character is just the opening brace, so the first key gets no comma. This works
// only for the outermost object, with out starting at its brace.
void AppendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  AppendJSONString(out, key);
  out += ':';
}

void AppendMetadataInfo(std::string& out, const fs::MetadataInfo& mi) {
  out += "{\"System\":{";
  // AppendKey can't place the commas here, as out already holds the outer object's text.
  bool first = true;
  for (const auto& [key, h] : mi.System) {  // a sorted map
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ":{\"Help\":";
    AppendJSONString(out, h.Help);
    out += ",\"Type\":";
    AppendJSONString(out, h.Type);
    out += ",\"Example\":";
    AppendJSONString(out, h.Example);
    out += ",\"ReadOnly\":";
    out += h.ReadOnly ? "true" : "false";
    out += '}';
  }
  out += "},\"Help\":";
  AppendJSONString(out, mi.Help);
  out += '}';
}

}  // namespace

std::string FsInfo::MarshalJSON() const {
  std::string out = "{";
  AppendKey(out, "Name");
  AppendJSONString(out, Name);
  AppendKey(out, "Root");
  AppendJSONString(out, Root);
  AppendKey(out, "String");
  AppendJSONString(out, String);
  AppendKey(out, "Precision");
  // One second is written as 1000000000.
  out += std::to_string(Precision.Nanoseconds());
  AppendKey(out, "Hashes");
  AppendJSON(out, Hashes);
  AppendKey(out, "Features");
  AppendJSON(out, Features);
  AppendKey(out, "MetadataInfo");
  if (MetadataInfo) {
    AppendMetadataInfo(out, *MetadataInfo);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

FsInfo GetFsInfo(const FsPtr& f) {
  FsInfo info;
  info.Name = f->Name();
  info.Root = f->Root();
  info.String = f->String();
  info.Precision = f->Precision();
  for (hash::Type t : f->Hashes().Array()) info.Hashes.push_back(t.String());
  info.Features = f->Features()->Enabled();
  // If the configuration string can't be parsed or names no backend, the pointer stays null and
  // the JSON shows null; the rest of the description is still given.
  if (auto parsed = ParseRemote(ConfigString(*f)); parsed && parsed->info) info.MetadataInfo = parsed->info->MetadataInfo;
  return info;
}

}  // namespace ferrow::fs::operations
