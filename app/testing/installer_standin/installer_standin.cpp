// The installer that the update tests serve on Windows (a shell script
// elsewhere): it appends its arguments to the file named by
// PELLUMAR_INSTALLER_LOG, one a line, then, when UPDATE_PROBE_PID names the
// app that started it, whether that app ended within 10 s ("app ended" or
// "app still runs"), then "end". Bytes after the program (the tests pad
// their installers) are never read.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = _wgetenv(L"PELLUMAR_INSTALLER_LOG");
  if (!log) return 2;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    for (const wchar_t* c = argv[i]; *c; ++c) out += char(*c);  // the tests' arguments are ASCII
    out += '\n';
  }
  if (const wchar_t* pid = _wgetenv(L"UPDATE_PROBE_PID")) {
    const HANDLE app = OpenProcess(SYNCHRONIZE, FALSE, DWORD(std::wcstoul(pid, nullptr, 10)));
    const bool ended = !app || WaitForSingleObject(app, 10'000) == WAIT_OBJECT_0;
    if (app) CloseHandle(app);
    out += ended ? "app ended\n" : "app still runs\n";
  }
  out += "end\n";
  std::FILE* file = _wfopen(log, L"ab");
  if (!file) return 1;
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
