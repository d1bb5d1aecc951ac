// The Application event log of Windows under a registered source, and the
// standard error handle given to a file.
#include "base/platform/eventlog.h"

#include "base/platform/winapi.h"

#include <io.h>

#include <cerrno>

#include "base/platform/errno.h"

namespace ferrow::platform {
namespace {

// The last part of the key is the source name, under which RegisterEventSourceW looks the source
// up.
std::wstring SourceKey(std::string_view source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::Wide(source);
}

std::string CodeText(const char* what, DWORD code) { return std::string(what) + ": error " + std::to_string(code); }

}  // namespace

EventLog::~EventLog() { Close(); }

// There is no file to name here, so this gives the registry key of the source: for "ferrow" it
// ends in "\Application\ferrow".
Result<std::string> EventLog::Path(std::string_view source) {
  return "HKLM\\" + win::Narrow(SourceKey(source));
}

Error EventLog::Register(std::string_view source) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Opens the key or creates it, and disposition says which of the two happened. Registry calls
  // return their error code directly, so GetLastError is not asked.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return errors::Text(CodeText("create the event source key", static_cast<DWORD>(rc)));
  // A source registered before keeps its values.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    ::RegCloseKey(key);
    return {};
  }
  static const wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // REG_EXPAND_SZ lets readers expand %SystemRoot%. The size is in bytes and includes the ending
  // null, which the registry expects to be counted.
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kMessageFile),
                        sizeof kMessageFile);
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return errors::Text(CodeText("set the event source values", static_cast<DWORD>(rc)));
  return {};
}

Result<std::unique_ptr<EventLog>> EventLog::Open(std::string_view source) {
  HANDLE h = ::RegisterEventSourceW(nullptr, win::Wide(source).c_str());
  if (h == nullptr) return Unexpected(errors::Text(CodeText("RegisterEventSource", ::GetLastError())));
  // The handle stands in the place of the file of other platforms.
  return std::unique_ptr<EventLog>(new EventLog(std::string(source), reinterpret_cast<std::FILE*>(h)));
}

Error EventLog::Report(EventType type, uint32_t event_id, std::string_view message) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return errors::New("event log closed");
  WORD wtype = EVENTLOG_INFORMATION_TYPE;
  if (type == EventType::kWarning) wtype = EVENTLOG_WARNING_TYPE;
  if (type == EventType::kError) wtype = EVENTLOG_ERROR_TYPE;
  // This string must live until ReportEventW returns, as the array below holds only a pointer into
  // it. In that call the 1 counts the strings, and the 0 after it is the size of the binary data,
  // of which there is none.
  const std::wstring text = win::Wide(message);
  LPCWSTR strings[] = {text.c_str()};
  if (!::ReportEventW(reinterpret_cast<HANDLE>(file_), wtype, 0, event_id, nullptr, 1, 0, strings, nullptr)) {
    return errors::Text(CodeText("write event", ::GetLastError()));
  }
  return {};
}

Error EventLog::Close() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return {};
  HANDLE h = reinterpret_cast<HANDLE>(file_);
  // Cleared before the handle is released, so that the destructor does not release it a second
  // time after a failure. The field holds an event log handle, not a stream, so it must not reach
  // fclose.
  file_ = nullptr;
  if (!::DeregisterEventSource(h)) return errors::Text(CodeText("close event log", ::GetLastError()));
  return {};
}

// Redirects in two steps, as the system's standard handle and the runtime's descriptor 2 are set
// separately. _dup2 gives 0 on success, unlike the POSIX dup2, which gives the new descriptor.
Error RedirectStderr(int fd) {
  HANDLE h = win::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return errors::New("%s", ErrnoText(EBADF));
  if (!::SetStdHandle(STD_ERROR_HANDLE, h)) {
    const DWORD code = ::GetLastError();
    // With no code recorded, the text of EINVAL stands in for a meaningless "error 0".
    return errors::New("%s", code == 0 ? ErrnoText(EINVAL) : CodeText("SetStdHandle", code));
  }
  // The runtime's own descriptor 2 writes there too.
  if (::_dup2(fd, 2) != 0) return errors::New("%s", ErrnoText(errno));
  return {};
}

}  // namespace ferrow::platform
