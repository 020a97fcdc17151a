#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QThread>

#include <exception>

#include <functional>
#include <memory>
#include <type_traits>

namespace qel {

// One worker thread that runs jobs in the order they were posted. Disk work of the stores and
// the log goes here so that the event loop never waits on the file system; `co_await` the
// returned future to continue on the event loop once the job is done.
class SerialExecutor {
public:
    explicit SerialExecutor(const char* name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    template<typename F>
    auto run(F&& job) -> QFuture<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        post([promise, job = std::forward<F>(job)]() mutable {
            // A job that throws fails its future: the exception reaches whoever awaits it and
            // never the worker's event loop.
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                } else {
                    promise->addResult(job());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // Blocks until every job posted so far has run (shutdown and tests only).
    void drain();

private:
    void post(std::function<void()> job);

    QThread _thread;
    QObject* _context = nullptr;
};

}  // namespace qel
