#pragma once

#include "base/step_abandoned.h"

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qel {

// What must still hold once a wait is over for the coroutine to go on: its owner exists and, when
// `wanted` is given, still wants the answer (a page still on its stack, see whileShown()).
struct Guard {
    Guard(const QObject* owner) : owner(owner) {}  // implicit: a plain owner is the common guard
    Guard(const QObject* owner, std::function<bool()> wanted) : owner(owner), wanted(std::move(wanted)) {}

    bool holds() const { return owner && (!wanted || wanted()); }

    QPointer<const QObject> owner;
    std::function<bool()> wanted;
};

namespace detail {
// Once the step is over: abandoned when the guard no longer holds (an error of a step whose owner
// is gone has nobody left to tell), else the step's own error.
void settle(const Guard& guard, const std::exception_ptr& failure);

template<typename T>
QCoro::Task<T> guardedStep(Guard guard, QCoro::Task<T> step)
{
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        T result = co_await step;
        value.emplace(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    settle(guard, failure);
    co_return std::move(*value);
}

QCoro::Task<> guardedStep(Guard guard, QCoro::Task<> step);

template<typename T>
QCoro::Task<T> taskOf(QFuture<T> future)
{
    T result = co_await future;
    co_return result;
}

QCoro::Task<> taskOf(QFuture<void> future);

// The parameter is what keeps `keep` alive: the frame lives until the step is over.
template<typename T, typename Kept>
QCoro::Task<T> keptStep([[maybe_unused]] std::shared_ptr<Kept> keep, QCoro::Task<T> step)
{
    T result = co_await step;
    co_return result;
}

template<typename Kept>
QCoro::Task<> keptStep([[maybe_unused]] std::shared_ptr<Kept> keep, QCoro::Task<> step)
{
    co_await step;
}
}  // namespace detail

// `co_await guarded(this, step)`: the step's value (or its error) once it is over, when the guard
// still holds then (`this` exists); otherwise the waiting coroutine ends right there, quietly.
// Every wait after which a widget or a controller touches itself goes through it, instead of a
// QPointer checked by hand. The step runs to its end either way; only what follows is dropped.
template<typename T>
QCoro::Task<T> guarded(Guard guard, QCoro::Task<T> step)
{
    return detail::guardedStep(std::move(guard), std::move(step));
}

// The same for work beside the event loop.
template<typename T>
QCoro::Task<T> guarded(Guard guard, QFuture<T> work)
{
    return detail::guardedStep(std::move(guard), detail::taskOf(std::move(work)));
}

// The step, with `keep` (the session whose objects it works in) alive until it is over, whether
// or not the widget that started it lives on.
template<typename T, typename Kept>
QCoro::Task<T> keeping(std::shared_ptr<Kept> keep, QCoro::Task<T> step)
{
    return detail::keptStep(std::move(keep), std::move(step));
}

// `callback`, run only while `owner` exists: for a callback handed to something that may call it
// after its object has gone (a dialog's button, a bar's tap, a step that outlives its screen).
template<typename Callback>
auto whileAlive(const QObject* owner, Callback callback)
{
    return [owner = QPointer<const QObject>(owner), callback = std::move(callback)](auto&&... args) {
        if (owner)
            callback(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace qel
