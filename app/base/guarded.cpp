/*
 * For steps without a value, awaits the step, holds back its error and lets settle() ask the guard
 * first, so StepAbandoned outranks whatever the step raised.
 */
#include "base/guarded.h"

namespace qel::detail {

QCoro::Task<> taskOf(QFuture<void> future)
{
    co_await future;
}

void settle(const Guard& guard, const std::exception_ptr& failure)
{
    if (!guard.holds())
        throw StepAbandoned();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> guardedStep(Guard guard, QCoro::Task<> step)
{
    std::exception_ptr failure;
    try {
        co_await step;
    } catch (...) {
        failure = std::current_exception();
    }
    settle(guard, failure);
}

}  // namespace qel::detail
