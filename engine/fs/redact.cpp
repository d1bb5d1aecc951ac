/*
 * Masks secret values inside remote texts. MaskConnectionString has the path parser find the span
 * of each parameter's value and copies what lies between the spans as it stands; a text the parser
 * rejects goes to a plain left-to-right scan instead. Both ways ask IsSensitiveParameter, which
 * looks the key up in the registry, so a backend or block must be registered before its secrets
 * are recognised.
 */
#include "fs/redact.h"

#include "fs/fspath/path.h"
#include "fs/registry.h"

namespace ferrow::fs {

namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool SecretIn(const Options* options, std::string_view key) {
  if (options == nullptr) return false;
  const Option* o = options->Get(key);
  return o != nullptr && o->IsSecret();
}

std::string LowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps one quote of each doubled pair, so a''b becomes a'b; Double reverses this.
std::string Undouble(std::string_view raw, char quote) {
  std::string out;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    out += raw[k];
    if (raw[k] == quote && k + 1 < raw.size() && raw[k + 1] == quote) ++k;
  }
  return out;
}

std::string Double(std::string_view value, char quote) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

// A text that does not parse cannot be read by its structure: each
// sensitive value is masked up to the next "," or ":", and a quoted one,
// whose end cannot be known, up to the end of the text.
std::string MaskUnparsed(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != ',') continue;
    std::size_t key_end = i;
    while (key_end < text.size() && IsKeyChar(text[key_end])) ++key_end;
    if (key_end == i || key_end >= text.size() || text[key_end] != '=') continue;
    if (!IsSensitiveParameter(text.substr(i, key_end - i))) continue;
    const std::size_t value = key_end + 1;
    out.append(text.substr(i, value - i));
    out += kMaskedValue;
    if (value < text.size() && (text[value] == '\'' || text[value] == '"')) return out;
    // The scan resumes on the delimiter, not past it, so that a "," ending one masked value also
    // opens the next key.
    std::size_t end = text.find_first_of(",:", value);
    i = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

}  // namespace

bool IsSensitiveParameter(std::string_view key) {
  const std::string lower = LowerKey(key);
  std::string_view name = lower;
  for (std::string_view prefix : {std::string_view("override."), std::string_view("global.")}) {
    // A prefix confines the lookup to the option blocks: "override.client_pass" is sought there as
    // "client_pass", while a bare "client_pass" is sought in the backends alone.
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    for (const auto& [block_name, block] : OptionBlocks()) {
      if (SecretIn(block->Options.get(), name)) return true;
    }
    return false;
  }
  // The key arrives without its backend, so an option that is secret in one backend is masked for
  // all of them.
  for (const RegInfoPtr& info : Registry()) {
    if (SecretIn(info->Options.get(), name)) return true;
  }
  return false;
}

std::string MaskConnectionString(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::string(text);
  auto parsed = fspath::Parse(text);
  if (!parsed) return MaskUnparsed(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& span : parsed->Spans) {
    out.append(text.substr(at, span.Begin - at));
    std::string_view raw = text.substr(span.Begin, span.End - span.Begin);
    if (IsSensitiveParameter(span.Key)) {
      out += kMaskedValue;
    } else {
      // A value may itself be a remote text (the remote an overlay wraps).
      std::string value = span.Quote ? Undouble(raw, span.Quote) : std::string(raw);
      std::string masked = MaskConnectionString(value);
      // With nothing masked inside, the raw text is kept. Otherwise the quotes are doubled again,
      // so that ''a,b'' within a '-quoted value comes out as ''xxxxx''.
      if (masked == value) {
        out.append(raw);
      } else {
        out += span.Quote ? Double(masked, span.Quote) : masked;
      }
    }
    at = span.End;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace ferrow::fs
