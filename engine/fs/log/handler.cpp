/*
 * Turns each record into a text line, a JSON line or both, and delivers them. Handle finds out
 * which forms are wanted, builds them without holding the mutex, then takes it again to pass the
 * main line to the newest output function, or to the writer if there is none, and a copy to each
 * extra output. The mutex guards the two output lists; the level is atomic, so Enabled takes no
 * lock. One shared instance is made on first use.
 */
#include "fs/log/handler.h"
#include "base/platform/fd.h"
#include "base/platform/memory.h"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/encoding/jsontext.h"
#include "base/strfmt/format.h"

namespace ferrow::fs::log {

namespace {

std::string LowerName(int level) {
  std::string name(LevelName(level));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

class StderrWriter final : public io::Writer {
 public:
  io::IOResult Write(io::ConstBytes p) override {
    if (int e = platform::Write(platform::kStderrFd,
                                std::span<const char>(reinterpret_cast<const char*>(p.data()), p.size()))) {
      return {0, errors::New("write to standard error: %s", std::strerror(e))};
    }
    return {p.size(), {}};
  }
};

const LogAttr* FindAttr(const LogRecord& r, std::string_view key) {
  for (const LogAttr& a : r.attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

}  // namespace

std::string_view LevelName(int level) {
  switch (level) {
    case -4: return "DEBUG";
    case 0: return "INFO";
    case 2: return "NOTICE";
    case 4: return "WARNING";
    case 8: return "ERROR";
    case 12: return "CRITICAL";
    case 16: return "ALERT";
    case 20: return "EMERGENCY";
    default: return "";
  }
}

std::string Source(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty() || loc.line() == 0) return "";
  std::size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    std::size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  return std::string(file) + ":" + std::to_string(loc.line());
}

OutputHandler::OutputHandler(io::Writer& writer, int level, LogFormat format)
    : level_(level), writer_(&writer), format_(format) {}

bool OutputHandler::Enabled(int level) const { return level >= level_.load(std::memory_order_relaxed); }

int OutputHandler::SetLevel(int level) {
  std::lock_guard lock(mu_);
  return level_.exchange(level);
}

void OutputHandler::SetOutput(OutputFn fn) {
  std::lock_guard lock(mu_);
  output_.push_back(std::move(fn));
}

void OutputHandler::ResetOutput() {
  std::lock_guard lock(mu_);
  // A reset with nothing pushed does nothing, so an extra call is harmless.
  if (!output_.empty()) output_.pop_back();
}

void OutputHandler::AddOutput(bool json, OutputFn fn) {
  std::lock_guard lock(mu_);
  extra_.push_back({json, std::move(fn)});
}

std::string OutputHandler::TextLine(const LogRecord& r) const {
  std::string line;
  const uint64_t f = format_.Uint64();
  // The UTC bit only chooses the zone: format 8 alone prints no time at all. The microseconds bit
  // implies the time, so 4 alone gives "14:07:09.500000 ".
  if (f & (logFormatDate | logFormatTime | logFormatMicroseconds).Uint64()) {
    time::Time t = (f & logFormatUTC.Uint64()) ? r.time.UTC() : r.time.Local();
    if (f & logFormatDate.Uint64()) line += t.Format("2006/01/02 ");
    if (f & (logFormatTime | logFormatMicroseconds).Uint64()) {
      line += t.Format("15:04:05");
      if (f & logFormatMicroseconds.Uint64()) line += strfmt::Sprintf(".%06d", t.Nanosecond() / 1000);
      line += ' ';
    }
  }
  if (f & (logFormatLongFile | logFormatShortFile).Uint64()) {
    std::string src = Source(r.source);
    if (!src.empty()) line += src + ": ";
  }
  if (f & logFormatPid.Uint64()) line += strfmt::Sprintf("[%d] ", static_cast<int>(platform::ProcessID()));
  // Names are padded to six characters but never cut, so INFO gives "INFO  : " and CRITICAL gives
  // "CRITICAL: ".
  if (!(f & logFormatNoLevel.Uint64())) line += strfmt::Sprintf("%-6s: ", LevelName(r.level));
  if (const LogAttr* obj = FindAttr(r, "object")) {
    std::string text = obj->value.String();
    if (!text.empty()) line += text + ": ";
  }
  line += r.message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::string OutputHandler::JSONLine(const LogRecord& r) const {
  using jsontext::AppendJSONString;
  std::string line = "{\"time\":";
  // JSON lines use local time whatever the UTC bit says; the format bits shape only the text form.
  AppendJSONString(line, r.time.Local().RFC3339Nano());
  line += ",\"level\":";
  AppendJSONString(line, LowerName(r.level));
  line += ",\"msg\":";
  AppendJSONString(line, r.message);
  for (const LogAttr& a : r.attrs) {
    line.push_back(',');
    AppendJSONString(line, a.key);
    line.push_back(':');
    a.value.AppendJSON(line, jsontext::Style::kLog);
  }
  line += ",\"source\":";
  AppendJSONString(line, Source(r.source));
  line += "}\n";
  return line;
}

void OutputHandler::Handle(const LogRecord& r) {
  const bool json_main = format_.IsSet(logFormatJSON);
  bool want_json = json_main;
  bool want_text = !json_main;
  {
    std::lock_guard lock(mu_);
    // The conditional picks which flag to set, so a JSON main output with one text extra ends up
    // wanting both forms.
    for (const Extra& e : extra_) (e.json ? want_json : want_text) = true;
  }
  std::string text = want_text ? TextLine(r) : std::string();
  std::string json = want_json ? JSONLine(r) : std::string();
  // Held through all the deliveries, so that lines from different threads reach each output whole
  // and in the same order, and no output function is removed while it runs.
  std::lock_guard lock(mu_);
  const std::string& main_line = json_main ? json : text;
  if (!output_.empty()) {
    output_.back()(r.level, main_line);
  } else {
    // A line that cannot be written is lost; logging goes on.
    writer_->WriteString(main_line);
  }
  for (const Extra& e : extra_) e.fn(r.level, e.json ? json : text);
}

io::Writer& Stderr() {
  static StderrWriter writer;
  return writer;
}

namespace {

std::shared_ptr<OutputHandler>& DefaultHandlerPtr(int level) {
  // The level counts only on the very first call, because the static is built once; that is why
  // InstallDefaultHandler also calls SetLevel. Stderr() runs during this construction, so its
  // writer is complete before the handler points to it.
  static std::shared_ptr<OutputHandler> handler =
      std::make_shared<OutputHandler>(Stderr(), level, logFormatDate | logFormatTime);
  return handler;
}

}  // namespace

OutputHandler& DefaultHandler() { return *DefaultHandlerPtr(LogLevelToSlog(LogLevelNotice)); }

OutputHandler& InstallDefaultHandler(int level) {
  auto& handler = DefaultHandlerPtr(level);
  handler->SetLevel(level);
  SetLogHandler(handler);
  return *handler;
}

}  // namespace ferrow::fs::log
