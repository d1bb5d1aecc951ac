#include "base/platform/system.h"

#include <winsock2.h>

#include "base/platform/winapi.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <bit>
#include <cwchar>

// MinGW keeps thread-local variables in storage of its own, which a key
// destructor frees as a thread ends; the destructors of C++ thread-local
// objects run from a key destructor too, and the keys' destructors run in
// the order the keys were made. The storage's key is made at the first
// thread-local access, and the C++ runtime's at the first object that needs
// a destructor, so by default a thread's objects are destroyed after their
// storage is gone (and write into freed memory). One destructor registered
// before anything else runs makes the C++ runtime's key first. The program
// reaches this file through StartProgram, at the start of main.
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

namespace {

void noThreadEnd(void*) {}

struct ThreadEndOrder {
  ThreadEndOrder() { __cxa_thread_atexit(noThreadEnd, nullptr, &__dso_handle); }
};
ThreadEndOrder threadEndOrder __attribute__((init_priority(101)));

}  // namespace

namespace ferrow::platform {
namespace {

const wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A text value of the version key; "" on any failure.
std::string RegistryText(const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return {};
  std::string out;
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::wstring buf(size / 2 + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * 2);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS) {
      buf.resize(std::wcslen(buf.c_str()));
      out = win::Narrow(buf);
    }
  }
  ::RegCloseKey(key);
  return out;
}

DWORD RegistryNumber(const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0, type = 0, size = sizeof value;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    value = 0;
  }
  ::RegCloseKey(key);
  return value;
}

}  // namespace

HostInfo QueryHost() {
  HostInfo host;
  host.platform = RegistryText(L"ProductName");
  // The version the system itself reports, whatever the program's manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get != nullptr && get(&vi) == 0) {
    const std::string build = std::to_string(vi.dwBuildNumber) + "." + std::to_string(RegistryNumber(L"UBR"));
    const std::string version = std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion) + "." + build;
    host.platform_version = version + " Build " + build;
    host.kernel_version = host.platform_version;
  }
  host.release = RegistryText(L"DisplayVersion");
  if (host.release.empty()) host.release = RegistryText(L"ReleaseId");
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: host.kernel_arch = "x86_64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: host.kernel_arch = "arm64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: host.kernel_arch = "i386"; break;
    default: break;
  }
  return host;
}

unsigned UsableCores() {
  // The mask covers the process's processor group (up to 64 processors).
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) out.push_back(win::Narrow(p));
    ::FreeEnvironmentStringsW(block);
  }
  return out;
}

std::vector<std::string> StartProgram(int argc, char** argv) {
  // Bytes pass through the standard streams unchanged, and the console
  // shows them as UTF-8.
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wargv[i]));
    ::LocalFree(wargv);
    return args;
  }
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace ferrow::platform
