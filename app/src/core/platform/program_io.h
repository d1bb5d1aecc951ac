// What a small helper program of the tests needs of its process, where the
// systems differ: its standard streams as bytes, its arguments, its
// environment and handing over to another program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
extern char** environ;
#endif

namespace pellumar::platform {

// Standard input, output and error carry bytes as they are (Windows' C
// runtime would turn "\n" into "\r\n" and stop reading at a ^Z).
inline void binaryStdio() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// The process's environment as "NAME=value" entries, ending with a null.
inline char** environmentEntries() {
#ifdef _WIN32
  return _environ;
#else
  return environ;
#endif
}

#ifdef _WIN32
namespace program_io_detail {

inline std::wstring wideOf(const std::string& utf8) {
  std::wstring out(utf8.size(), L'\0');
  out.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), int(out.size()))));
  return out;
}

inline std::string utf8Of(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// One argument as the C runtime of the started program splits it again.
inline std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

}  // namespace program_io_detail
#endif

// The program's arguments in UTF-8, its own path first (Windows hands the
// narrow `argv` over in the ANSI code page).
inline std::vector<std::string> utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(program_io_detail::utf8Of(wide[i]));
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// Runs the program (the first argument, UTF-8, found on the search path when
// it has no folder) in this process's place, with this process's standard
// streams, and gives its exit code: POSIX replaces this process with it;
// Windows starts it in a job that ends with this process (killing this one
// kills it), waits for it and gives its code. -1 when it cannot be started.
inline int runInPlace(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
#ifdef _WIN32
  using namespace program_io_detail;
  std::wstring line;
  for (const std::string& a : args) line += (line.empty() ? L"" : L" ") + quoted(wideOf(a));
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return -1;
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                      nullptr, &start, &child))
    return -1;
  AssignProcessToJobObject(job, child.hProcess);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = DWORD(-1);
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return int(code);
#else
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  return -1;
#endif
}

}  // namespace pellumar::platform
