/*
 * Decides which metadata goes with an upload or a new directory. GetMetadataOptions drives the
 * path: it asks the source entry, lays the open options over the answer and, if a mapper command
 * is configured, sends the result through that program as JSON on stdin and reads JSON back from
 * stdout. Each stage works on the result of the one before, so their order decides which value
 * survives. The configuration comes from the context, and failures travel back as the error side
 * of Result.
 */
#include "fs/metadata.h"

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process/process.h"
#include "base/strfmt/format.h"
#include "fs/value.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/mimetype.h"
#include "fs/newfs.h"
#include "fs/registry.h"

namespace ferrow::fs {

void Merge(Metadata& m, const Metadata& other) {
  for (const auto& [k, v] : other) m.insert_or_assign(k, v);
}

// The cast yields null for other kinds of option, which are skipped. When two MetadataOptions
// share a key, the later one wins.
void MergeOptions(Metadata& m, const OpenOptions& options) {
  for (const OpenOptionPtr& o : options) {
    if (const auto* mo = dynamic_cast<const MetadataOption*>(o.get())) Merge(m, mo->Metadata);
  }
}

Result<Metadata> GetMetadata(const Context& ctx, const DirEntry& entry) {
  if (const auto* m = dynamic_cast<const Metadataer*>(&entry)) return m->Metadata(ctx);
  return Metadata{};
}

OpenOptions MetadataAsOpenOptions(const Context& ctx) {
  const ConfigInfoPtr ci = GetConfig(ctx);
  if (ci->MetadataSet.empty()) return {};
  return {std::make_shared<MetadataOption>(ci->MetadataSet)};
}

namespace {

using ordered_json = nlohmann::ordered_json;

// The record the mapper program reads, in its field order.
ordered_json MapperInput(const Context& ctx, const Fs& dst, const DirEntry& src, const Metadata& metadata) {
  // An ordered_json keeps keys in the order they are assigned; the plain json type would sort
  // them, so the assignments below fix the order of the record.
  ordered_json j;
  // The entry may give only an Info, not a full Fs, or null. An Info with name "x" and root "y" is
  // sent as "x:y", and null as ":".
  const InfoPtr src_info = src.Fs();
  const auto* src_fs = dynamic_cast<const Fs*>(src_info.get());
  if (src_fs != nullptr) {
    j["SrcFs"] = ConfigString(*src_fs);
    j["SrcFsType"] = Type(*src_fs);
  } else {
    j["SrcFs"] = src_info ? src_info->Name() + ":" + src_info->Root() : std::string(":");
    j["SrcFsType"] = "unknown";
  }
  j["DstFs"] = ConfigString(dst);
  j["DstFsType"] = Type(dst);
  j["Remote"] = src.Remote();
  j["Size"] = src.Size();
  if (std::string mime = MimeType(ctx, src); !mime.empty()) j["MimeType"] = mime;
  j["ModTime"] = src.ModTime(ctx).RFC3339Nano();
  j["IsDir"] = dynamic_cast<const Directory*>(&src) != nullptr;
  if (const auto* ider = dynamic_cast<const IDer*>(&src)) {
    if (std::string id = ider->ID(); !id.empty()) j["ID"] = id;
  }
  if (!metadata.empty()) j["Metadata"] = metadata;
  return j;
}

// The Metadata of the mapper's output record; its other fields are ignored.
Result<Metadata> MapperOutput(const std::string& out) {
  // The false argument turns off parse exceptions: bad text gives a discarded value, which the
  // next line turns into an error.
  const ordered_json j = ordered_json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("not a JSON object"));
  Metadata m;
  const auto it = j.find("Metadata");
  // A missing or null Metadata is a valid answer meaning no metadata, not an error.
  if (it == j.end() || it->is_null()) return m;
  if (!it->is_object()) return Unexpected(errors::New("Metadata is not an object"));
  for (const auto& [k, v] : it->items()) {
    // Values are not converted: {"a": 1} makes the whole output fail instead of storing "1".
    if (!v.is_string()) return Unexpected(errors::New("Metadata value of %q is not a string", k));
    m.emplace(k, v.get<std::string>());
  }
  return m;
}

Result<Metadata> RunMetadataMapper(const Context& ctx, const Fs& dst, const DirEntry& src,
                                   const Metadata& metadata) {
  const ConfigInfoPtr ci = GetConfig(ctx);
  const SpaceSepList& cmdline = ci->MetadataMapper;
  const bool dump = ci->Dump.IsSet(DumpMapper);
  const std::string input = MapperInput(ctx, dst, src, metadata).dump(1, '\t');
  if (dump) Debugf(nullptr, "Metadata mapper sent: \n%s\n", input);

  const auto start = std::chrono::steady_clock::now();
  Result<process::Output> out =
      process::Run(ctx, process::Command{.argv = cmdline.Items(), .stdin_data = input});
  const auto took = time::Duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  Debugf(&src, "Calling metadata mapper %v", cmdline);
  // Two kinds of failure meet here: the program ran and ended badly (its status), or it could not
  // be run (the error of Run). Only the first has stderr text to quote. The check comes before
  // parsing, so output from a failed run is not used.
  Error cause = out ? out->status.Err() : out.error();
  if (cause) {
    const std::string stderr_text = out ? std::string(TrimSpace(out->stderr_data)) : std::string();
    return Unexpected(errors::New("metadata mapper: failed on %v: %q: %w", cmdline, stderr_text, cause));
  }
  // Dumped before parsing, so the text can be seen even when it turns out to be unreadable.
  if (dump) Debugf(nullptr, "Metadata mapper received: \n%s\n", out->stdout_data);
  Result<Metadata> result = MapperOutput(out->stdout_data);
  if (!result) {
    return Unexpected(errors::New("metadata mapper: failed to read output: %q: %w", out->stdout_data, result.error()));
  }
  Debugf(&src, "Metadata mapper returned in %v", took);
  return result;
}

}  // namespace

// With source a=1, b=2 and an option b=3, the mapper receives a=1, b=3. Its answer replaces that
// map and is not merged into it, so a key the program leaves out is gone. The metadata_set option
// is not read here; it takes part only if the caller passes it in options, as
// MetadataAsOpenOptions builds it.
Result<Metadata> GetMetadataOptions(const Context& ctx, const Fs& dst, const DirEntry& src,
                                    const OpenOptions& options) {
  const ConfigInfoPtr ci = GetConfig(ctx);
  if (!ci->Metadata) return Metadata{};
  Result<Metadata> metadata = GetMetadata(ctx, src);
  if (!metadata) return metadata;
  MergeOptions(*metadata, options);
  if (ci->MetadataMapper.empty()) return metadata;
  return RunMetadataMapper(ctx, dst, src, *metadata);
}

}  // namespace ferrow::fs
