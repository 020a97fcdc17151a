/*
 * Reads, writes and removes one text entry in the system keyring as coroutines. With
 * QEL_HAVE_KEYCHAIN defined, read, write and remove each build a job for a service, set its key
 * and hand it to run, which waits at most 5 seconds and turns the outcome into a Status. Without
 * it, the same functions answer at once with Unavailable.
 */
#include "storage/keyring.h"

#ifdef QEL_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>

#include <QCoro/QCoroSignal>

#include <memory>
#endif

namespace qel::keyring {

using namespace std::chrono_literals;

#ifdef QEL_HAVE_KEYCHAIN

namespace {

// The waiting coroutine resumes from the job's own finished signal, so deleteLater leaves the
// deletion to the event loop.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

Status statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return Status::Ok;
    case QKeychain::EntryNotFound: return Status::Absent;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return Status::Unavailable;
    default: return Status::Error;
    }
}

// Starts the job and waits for it; a keyring that does not answer counts as unavailable.
QCoro::Task<Status> run(QKeychain::Job* job)
{
    // The caller's unique_ptr owns the job; automatic deletion could free it before error() and
    // textData() are read, and then a second time.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);  // never plain text in QSettings
    job->start();
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, 5s);
    if (!finished)
        co_return Status::Unavailable;
    co_return statusOf(job->error());
}

}  // namespace

bool compiledIn()
{
    return true;
}

QCoro::Task<Result> read(QString service, QString key)
{
    std::unique_ptr<QKeychain::ReadPasswordJob, JobDeleter> job(new QKeychain::ReadPasswordJob(service));
    job->setKey(key);
    const Status status = co_await run(job.get());
    co_return Result{status, status == Status::Ok ? job->textData() : QString()};
}

QCoro::Task<Status> write(QString service, QString key, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob, JobDeleter> job(new QKeychain::WritePasswordJob(service));
    job->setKey(key);
    job->setTextData(value);
    co_return co_await run(job.get());
}

QCoro::Task<Status> remove(QString service, QString key)
{
    std::unique_ptr<QKeychain::DeletePasswordJob, JobDeleter> job(new QKeychain::DeletePasswordJob(service));
    job->setKey(key);
    const Status status = co_await run(job.get());
    // Removing an entry that is not there counts as done, so remove can be repeated.
    co_return status == Status::Absent ? Status::Ok : status;
}

#else

bool compiledIn()
{
    return false;
}

QCoro::Task<Result> read(QString, QString)
{
    co_return Result{};
}

QCoro::Task<Status> write(QString, QString, QString)
{
    co_return Status::Unavailable;
}

QCoro::Task<Status> remove(QString, QString)
{
    co_return Status::Unavailable;
}

#endif

}  // namespace qel::keyring
