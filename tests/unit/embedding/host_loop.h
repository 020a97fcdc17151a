#pragma once

// The host's message loop, as far as the embedding tests need one: it runs until `done`.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace qel::test {

inline bool pumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace qel::test
