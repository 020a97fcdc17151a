/*
 * Runs jobs on one thread by queueing them to an object that lives there, whose event loop takes
 * them in the order of posting; drain() waits by posting a job of its own behind the others.
 */
#include "base/serial_executor.h"

#include <QSemaphore>

namespace qel {

SerialExecutor::SerialExecutor(const char* name)
{
    _thread.setObjectName(QString::fromLatin1(name));
    _context = new QObject();
    _context->moveToThread(&_thread);
    _thread.start();
}

SerialExecutor::~SerialExecutor()
{
    _thread.quit();
    _thread.wait();
    delete _context;  // the thread has stopped, nothing else can touch it
}

void SerialExecutor::post(std::function<void()> job)
{
    QMetaObject::invokeMethod(_context, std::move(job), Qt::QueuedConnection);
}

void SerialExecutor::drain()
{
    // On the worker itself the wait would never end: the job that releases the semaphore could not
    // start.
    if (QThread::currentThread() == &_thread)
        return;
    QSemaphore done;
    post([&done] { done.release(); });
    done.acquire();
}

}  // namespace qel
