#pragma once

// Runs the event loop until `done()` holds or `timeoutMs` passed, and says which. QTRY_* sleeps
// 10 ms between its rounds of events, and a request body goes to Qt's network thread from the
// event loop a piece at a time: under QTRY a large upload goes at 16 KB per sleep, far slower than
// the program sends it. This loop never sleeps while events wait.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace qel::test {

template<typename Done>
bool waitUntil(Done done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool held = false;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || clock.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start();
    loop.exec();
    return held;
}

}  // namespace qel::test
