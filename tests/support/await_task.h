#pragma once

// Runs a coroutine to completion from test code. QCoro::waitFor never returns when the task
// throws, so tests use this one, which hands the exception back to the caller. A step without a
// value that guarded() ended because its owner went ends normally here, as it does under spawn().

#include "base/step_abandoned.h"

#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace qel::test {

template<typename T>
T await(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
                result = co_await task;
        } catch (const StepAbandoned&) {
            if constexpr (!std::is_void_v<T>)
                error = std::current_exception();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace qel::test
