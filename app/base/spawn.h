#pragma once

#include "base/log_service.h"
#include "base/step_abandoned.h"

#include <QList>
#include <QObject>
#include <QPromise>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>

namespace qel {

namespace detail {
template<typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString tag)
{
    try {
        co_await task;
    } catch (const StepAbandoned&) {
        // Its owner went during a wait: nothing was left to do.
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        Log::error(QStringLiteral("UnhandledError"), tag.isEmpty() ? text : tag + QStringLiteral(": ") + text, text);
    } catch (...) {
        Log::error(QStringLiteral("UnhandledError"), tag, QStringLiteral("unknown error"));
    }
}
}  // namespace detail

// Starts a step nobody waits for. An error it raises would otherwise vanish with the task; here it
// reaches the log as an unhandled error and the program goes on. A step that guarded() ended
// because its owner went is no error.
template<typename T>
void spawn(QCoro::Task<T>&& task, QString tag = {})
{
    detail::runDetached(std::move(task), std::move(tag));
}

// Steps started without being awaited that belong to one owner (a session): the owner waits for
// all of them before it goes, so none of them runs on into the next owner's time.
class TaskGroup : public QObject {
    Q_OBJECT
public:
    template<typename T>
    void spawn(QCoro::Task<T>&& task, QString tag = {})
    {
        ++_running;
        run(detail::runDetached(std::move(task), std::move(tag)));
    }

    int running() const { return _running; }
    // Completes once no step of the group runs (at once when none does).
    QCoro::Task<> drained();

Q_SIGNALS:
    void idle();

private:
    QCoro::Task<> run(QCoro::Task<> task);

    int _running = 0;
    QList<std::shared_ptr<QPromise<void>>> _waiters;
};

}  // namespace qel
