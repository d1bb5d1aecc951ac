/*
 * Finds the engine's executable and runs it as a child process whose outcome arrives through a
 * future. Each call gets its process from startProcess, which builds an environment free of
 * inherited engine settings, then connects handlers and starts it. The handlers run on the event
 * loop and finish the promise once, either when the start fails or when the process ends. Only the
 * process of `run` is held in current_, which is what cancel and the destructor act on.
 */
#include "src/core/ferrow_runner/ferrow_runner.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QPromise>
#include <QtCore/QStringDecoder>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "src/core/platform/platform.h"
#include "src/core/platform/process.h"
#include "src/core/storage/file_system.h"

namespace pellumar {

namespace {

namespace fs = std::filesystem;

// A variable of the environment in UTF-8 (through Qt: the C library's
// would be in the ANSI code page on Windows).
std::optional<std::string> envValue(const char* name) {
  // Keeps an unset variable apart from one that is set but empty; locate treats the two
  // differently.
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

QStringList toQt(const Args& args) {
  QStringList list;
  list.reserve(qsizetype(args.size()));
  for (const auto& a : args) list << QString::fromStdString(a);
  return list;
}

// A process that did not end normally has no exit code of its own.
int exitCodeOf(const QProcess& p) {
  if (p.exitStatus() == QProcess::NormalExit) return p.exitCode();
  // On POSIX systems Qt reports the terminating signal as the code.
  return platform::abnormalExitCode(p.exitCode());
}

// One stream of a step, decoded as strict UTF-8 across reads.
struct Utf8Stream {
  // The decoder keeps its state between reads, so a character split over two chunks is put
  // together and not taken for an error.
  QStringDecoder decoder{QStringDecoder::Utf8};
  QString take(const QByteArray& bytes) { return decoder.decode(bytes); }
  // The end of the stream: a character cut off at the end is an error too
  // (a line end fed after it makes the decoder see it).
  QString finish() { return decoder.decode(QByteArrayView("\n")); }
  bool failed() const { return decoder.hasError(); }
};

// The state of one `run` while its process lives.
struct Step {
  QPromise<FerrowResult> promise;
  Utf8Stream out, err;
  QString outText;
  QString pendingLine;  // standard error after the last line end
  FerrowResult result;
  FerrowRunner::OnLine onLine;
  std::exception_ptr failure;

  void handleLine(const QString& line) {
    // The first exception, for example one from the caller's onLine, is kept and later lines are
    // skipped. The process runs on to its end, and only then does the future fail with it.
    if (failure) return;
    try {
      const auto parsed = parseLogLine(line.toStdString());
      if (!parsed) return;
      if (parsed->isError() && !parsed->text.empty()) result.errorLines.push_back(parsed->text);
      if (onLine) onLine(*parsed);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // Standard error split at "\n", "\r\n" and "\r" (an empty piece between
  // "\r" and "\n" is blank and dropped like every blank line).
  void takeErr(const QString& text) {
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text[i];
      if (c != u'\n' && c != u'\r') continue;
      if (pendingLine.isEmpty()) {
        handleLine(text.mid(start, i - start));
      } else {
        pendingLine += text.mid(start, i - start);
        handleLine(pendingLine);
        pendingLine.clear();
      }
      start = i + 1;
    }
    pendingLine += text.mid(start);
  }
};

}  // namespace

FerrowRunner::FerrowRunner(std::string exe, fs::path noConfigFile)
    : exe_(std::move(exe)), noConfigFile_(std::move(noConfigFile)) {}

FerrowRunner::~FerrowRunner() {
  // A step still alive is killed and given up to one second to end. Waiting here lets its finished
  // handler, which writes to members of this object, run while they still exist.
  if (current_) {
    current_->kill();
    current_->waitForFinished(1000);
  }
}

std::optional<std::string> FerrowRunner::locate() {
  return locate(platform::pathFromQString(QCoreApplication::applicationDirPath()), fs::current_path(), envValue("PATH"),
                envValue("Path"));
}

// The folder of the app wins, then "tools" in the working folder, then the search path in its own
// order. Only a regular file counts, so a folder of the same name is passed over.
std::optional<std::string> FerrowRunner::locate(const fs::path& appDir, const fs::path& workDir,
                                                const std::optional<std::string>& path,
                                                const std::optional<std::string>& pathWindows) {
  const fs::path name(platform::kEngineFileName);
  for (const fs::path& candidate : {appDir / name, workDir / "tools" / name})
    if (isRegularFile(candidate)) return platform::utf8Of(candidate);
  // The second variable is used only when the first is unset; a first one that is empty means an
  // empty search path.
  const std::string search = path ? *path : pathWindows.value_or("");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(platform::kSearchPathSeparator, start);
    if (end == std::string::npos) end = search.size();
    // Empty entries are skipped. For two folders with two separators between them, the middle
    // piece has end == start and only moves `start` on.
    if (end > start) {
      const fs::path candidate = platform::pathFromUtf8(search.substr(start, end - start)) / name;
      if (isRegularFile(candidate)) return platform::utf8Of(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Prepares a process without starting it, so that callers can connect handlers first. It has no
// parent: the caller's handlers must release it with deleteLater.
QProcess* FerrowRunner::startProcess(const QStringList& args, const EnvMap& env) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Inherited engine variables are removed before ours go in; otherwise a setting from the user's
  // shell would change the run. The loop goes over a copy of the keys, so removing does not
  // disturb it.
  for (const QString& key : environment.keys())
    if (key.startsWith(u"FERROW_")) environment.remove(key);
  environment.insert("FERROW_CONFIG", platform::qStringOf(noConfigFile_));
  for (const auto& [key, value] : env) environment.insert(QString::fromStdString(key), QString::fromStdString(value));
  auto* p = new QProcess;
  platform::withoutConsoleWindow(*p);
  p->setProgram(QString::fromStdString(exe_));
  p->setArguments(args);
  p->setProcessEnvironment(environment);
  return p;
}

QFuture<std::string> FerrowRunner::version() {
  auto promise = std::make_shared<QPromise<std::string>>();
  promise->start();
  QProcess* p = startProcess({"version"}, {});
  p->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(p, &QProcess::errorOccurred, p, [promise, p](QProcess::ProcessError e) {
    // Other errors, such as a crash, are followed by `finished`, which completes the promise;
    // handling them here as well would complete it twice. After a failed start there is no
    // `finished`.
    if (e != QProcess::FailedToStart) return;
    promise->setException(std::make_exception_ptr(std::runtime_error(p->errorString().toStdString())));
    promise->finish();
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::finished, p, [promise, p] {
    // Stays the answer when the engine starts but ends with a nonzero code; only a failed start
    // makes the future fail.
    std::string line = "unknown";
    if (exitCodeOf(*p) == 0) {
      const QString out = platform::consoleDecoder().decode(p->readAllStandardOutput());
      line = out.section(u'\n', 0, 0).trimmed().toStdString();
    }
    promise->addResult(line);
    promise->finish();
    p->deleteLater();
  });
  p->start();
  return promise->future();
}

QFuture<FerrowResult> FerrowRunner::run(Args args, EnvMap env, OnLine onLine) {
  // Shared by the handlers, so the state lives as long as the process object they are connected
  // to.
  auto step = std::make_shared<Step>();
  step->onLine = std::move(onLine);
  step->promise.start();
  QProcess* p = startProcess(toQt(args), env);
  p->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                   [step, p] { step->outText += step->out.take(p->readAllStandardOutput()); });
  QObject::connect(p, &QProcess::readyReadStandardError, p,
                   [step, p] { step->takeErr(step->err.take(p->readAllStandardError())); });
  // Carries out a stop that was asked for while the process was still starting.
  QObject::connect(p, &QProcess::started, p, [this, p] {
    if (current_ == p && killWhenStarted_) p->kill();
  });
  auto done = [this, step, p] {
    // A newer step may already be current, and it must not be cleared by an older one that ends.
    if (current_ == p) current_ = nullptr;
    killWhenStarted_ = false;
    p->deleteLater();
  };
  QObject::connect(p, &QProcess::errorOccurred, p, [step, p, done](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    step->promise.setException(std::make_exception_ptr(std::runtime_error(p->errorString().toStdString())));
    step->promise.finish();
    done();
  });
  QObject::connect(p, &QProcess::finished, p, [step, p, done] {
    // Takes what is left in the buffers before the streams are closed off; after `finish` no more
    // bytes may follow.
    step->outText += step->out.take(p->readAllStandardOutput());
    step->outText += step->out.finish();
    step->takeErr(step->err.take(p->readAllStandardError()));
    step->takeErr(step->err.finish());
    step->result.exitCode = exitCodeOf(*p);
    step->result.stdoutText = step->outText.trimmed().toStdString();
    // An earlier failure from a line handler takes precedence over malformed text. A nonzero exit
    // code is not a failure here: it is part of the result, for the caller to judge.
    if (!step->failure && (step->out.failed() || step->err.failed()))
      step->failure = std::make_exception_ptr(std::runtime_error(
          step->out.failed() ? "ferrow wrote malformed UTF-8 on standard output."
                             : "ferrow wrote malformed UTF-8 on standard error."));
    if (step->failure) {
      step->promise.setException(step->failure);
    } else {
      step->promise.addResult(std::move(step->result));
    }
    step->promise.finish();
    done();
  });
  // The step is current from before its start completes, so that a stop in
  // that moment reaches it.
  current_ = p;
  killWhenStarted_ = false;
  p->start();
  if (afterStartRequested) afterStartRequested();
  // `step` is still held here, so the future can be had even if the start has already failed.
  return step->promise.future();
}

QFuture<std::string> FerrowRunner::obscure(std::string value) {
  auto promise = std::make_shared<QPromise<std::string>>();
  promise->start();
  // The value goes in through standard input, which "-" selects, so it does not show in the
  // process's argument list.
  QProcess* p = startProcess({"obscure", "-"}, {});
  QObject::connect(p, &QProcess::errorOccurred, p, [promise, p](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    promise->setException(std::make_exception_ptr(std::runtime_error(p->errorString().toStdString())));
    promise->finish();
    p->deleteLater();
  });
  QObject::connect(p, &QProcess::started, p, [p, value = std::move(value)] {
    p->write(value.data(), qint64(value.size()));
    // Closing the channel tells the engine that the value is complete; without it, a read up to
    // the end of input would keep waiting.
    p->closeWriteChannel();
  });
  QObject::connect(p, &QProcess::finished, p, [promise, p] {
    QStringDecoder out(QStringDecoder::Utf8), err(QStringDecoder::Utf8);
    const QString outText = out.decode(p->readAllStandardOutput());
    const QString errText = err.decode(p->readAllStandardError());
    // Checked before the exit code, so malformed output is an error even when the engine reports
    // success.
    if (out.hasError() || err.hasError()) {
      promise->setException(std::make_exception_ptr(std::runtime_error("ferrow wrote malformed UTF-8.")));
    } else if (exitCodeOf(*p) == 0) {
      promise->addResult(outText.trimmed().toStdString());
    } else {
      promise->setException(
          std::make_exception_ptr(std::runtime_error("ferrow obscure failed: " + errText.toStdString())));
    }
    promise->finish();
    p->deleteLater();
  });
  p->start();
  return promise->future();
}

// Kills a running step at once. One that is still starting has no process to kill yet, so the
// request is noted and the `started` handler of `run` acts on it. With no step current, only the
// flag is set.
void FerrowRunner::cancel() {
  cancelled_ = true;
  if (!current_) return;
  if (current_->state() == QProcess::Running) {
    current_->kill();
  } else {
    killWhenStarted_ = true;
  }
}

}  // namespace pellumar
