/*
 * Launches other programs and hands web addresses and folders to the desktop without waiting for
 * them to finish. startDetached is the general road and, on Windows, also carries openFolder. It
 * reports a failure by throwing, which openFolder swallows, while openWebLink answers with a bool.
 * The system's branch is picked at compile time.
 */
#include "src/core/platform/process.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>

#include <stdexcept>
#include <system_error>

#include "src/core/platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "src/core/platform/text_windows.h"
#else
#include <QtGui/QDesktopServices>
#endif

namespace pellumar::platform {

void startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::string name = utf8Of(program.filename());
#ifndef _WIN32
  std::error_code ec;
  // The bit is added to the file's other permissions. The call needs a real path: a bare name
  // known only to the search path ends in the throw below.
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
  if (ec) throw std::runtime_error("Couldn't start " + name + " (" + ec.message() + ").");
#endif
  QProcess p;
  p.setProgram(qStringOf(program));
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  p.setArguments(list);
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  if (!p.startDetached()) throw std::runtime_error("Couldn't start " + name + " (" + p.errorString().toStdString() + ").");
}

void withoutConsoleWindow(QProcess& process) {
#ifdef _WIN32
  // Qt runs the modifier while starting the process, so this has to be called before start(). The
  // flag is or-ed in to keep those Qt has set.
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#else
  (void)process;
#endif
}

bool openWebLink(const std::string& url) {
#ifdef _WIN32
  // The shell's handler of web links; only a well-formed web address goes
  // to it, never a file or a program.
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != u"https" && parsed.scheme() != u"http")) return false;
  const std::wstring target = wide(parsed.toString(QUrl::FullyEncoded).toStdString());
  const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; smaller ones are error codes.
  return started > 32;
#else
  // Started here rather than through the desktop services, which write the
  // whole address to the log when no browser can be found.
  const QString opener = QStandardPaths::findExecutable("xdg-open");
  if (opener.isEmpty()) return false;
  QProcess p;
  p.setProgram(opener);
  p.setArguments({QString::fromStdString(url)});
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  // True says that the opener started, not that a page was shown.
  return p.startDetached();
#endif
}

void openFolder(const std::filesystem::path& folder) {
#ifdef _WIN32
  try {
    startDetached("explorer.exe", {utf8Of(folder)});
  } catch (...) {
  }
#else
  QDesktopServices::openUrl(QUrl::fromLocalFile(qStringOf(folder)));
#endif
}

}  // namespace pellumar::platform
