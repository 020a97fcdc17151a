#pragma once

#include "services/log_service.h"

#include <QCoro/QCoroTask>

#include <exception>

namespace qel {

namespace detail {
template<typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString tag)
{
    try {
        co_await task;
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        LogService::instance().error(QStringLiteral("UnhandledError"), tag.isEmpty() ? text : tag + QStringLiteral(": ") + text, text);
    } catch (...) {
        LogService::instance().error(QStringLiteral("UnhandledError"), tag, QStringLiteral("unknown error"));
    }
}
}  // namespace detail

// Starts a step nobody waits for. An error it raises would otherwise vanish with the task; here it
// reaches the log as an unhandled error and the program goes on.
template<typename T>
void spawn(QCoro::Task<T>&& task, QString tag = {})
{
    detail::runDetached(std::move(task), std::move(tag));
}

}  // namespace qel
