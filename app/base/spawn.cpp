#include "base/spawn.h"

#include <QFuture>

#include <utility>

namespace qel {

// The group's own coroutines live here, compiled once, rather than in every file that starts a step.
QCoro::Task<> TaskGroup::drained()
{
    while (_running > 0) {
        // A future per wait, not a signal: the group can go idle twice before a queued
        // wake-up arrives, and a second wake-up must not reach a wait that has ended.
        auto waiter = std::make_shared<QPromise<void>>();
        waiter->start();
        _waiters.append(waiter);
        QFuture<void> idleAgain = waiter->future();
        co_await idleAgain;
    }
}

QCoro::Task<> TaskGroup::run(QCoro::Task<> task)
{
    co_await task;
    if (--_running == 0) {
        for (const auto& waiter : std::exchange(_waiters, {}))
            waiter->finish();
        Q_EMIT idle();
    }
}

}  // namespace qel
