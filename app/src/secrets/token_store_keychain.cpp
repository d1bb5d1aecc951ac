/*
 * Runs each store operation as a QKeychain job: `newJob` prepares it with service and key, and
 * `runJob` starts it and settles a future from its `finished` signal. A job's error becomes the
 * future's exception through `fail`, except a missing entry, which reading and removing accept.
 */
#include <qt6keychain/keychain.h>

#include <QtCore/QPromise>

#include <stdexcept>

#include "src/secrets/token_store.h"

namespace pellumar {

namespace {

// Starts a keychain job and completes the future when it finishes.
template <class T, class Job, class Done>
QFuture<T> runJob(Job* job, Done done) {
  // QPromise cannot be copied, so the handler shares it; that share keeps it alive after this
  // function returns.
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QObject::connect(job, &QKeychain::Job::finished, job, [promise, done](QKeychain::Job* finished) {
    try {
      if constexpr (std::is_void_v<T>) {
        done(static_cast<Job*>(finished));
      } else {
        promise->addResult(done(static_cast<Job*>(finished)));
      }
    } catch (...) {
      // What `done` throws is handed to whoever reads the future, and `finish` still follows, so
      // nobody waits forever.
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  // The job deletes itself after `finished`, so `done` must take what it needs during the signal
  // and nobody else may delete the job.
  job->setAutoDelete(true);
  job->start();
  return promise->future();
}

[[noreturn]] void fail(const char* what, QKeychain::Job* job) {
  throw std::runtime_error(std::string("Could not ") + what + " the secret store: " +
                           job->errorString().toStdString());
}

template <class Job>
Job* newJob(const std::string& service, const std::string& key) {
  auto* job = new Job(QString::fromStdString(service));
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  return job;
}

}  // namespace

KeychainTokenStore::KeychainTokenStore(std::string service) : service_(std::move(service)) {}

QFuture<std::optional<std::string>> KeychainTokenStore::read(std::string key) {
  auto* job = newJob<QKeychain::ReadPasswordJob>(service_, key);
  return runJob<std::optional<std::string>>(job, [](QKeychain::ReadPasswordJob* j) -> std::optional<std::string> {
    if (j->error() == QKeychain::EntryNotFound) return std::nullopt;
    if (j->error() != QKeychain::NoError) fail("read", j);
    return j->textData().toStdString();
  });
}

QFuture<void> KeychainTokenStore::write(std::string key, std::string value) {
  auto* job = newJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(QString::fromStdString(value));
  return runJob<void>(job, [](QKeychain::WritePasswordJob* j) {
    if (j->error() != QKeychain::NoError) fail("write", j);
  });
}

QFuture<void> KeychainTokenStore::remove(std::string key) {
  auto* job = newJob<QKeychain::DeletePasswordJob>(service_, key);
  return runJob<void>(job, [](QKeychain::DeletePasswordJob* j) {
    // Removing an absent entry already has the wanted end state, so it counts as success.
    if (j->error() != QKeychain::NoError && j->error() != QKeychain::EntryNotFound) fail("delete", j);
  });
}

std::shared_ptr<SecureTokenStore> platformTokenStore(std::string service) {
  return std::make_shared<KeychainTokenStore>(std::move(service));
}

}  // namespace pellumar
