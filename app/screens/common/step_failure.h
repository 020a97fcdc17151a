#pragma once

// The one way a screen tells the user that a step they started failed.

#include "base/guarded.h"
#include "screens/common/error_texts.h"

#include <QColor>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace qel {

// Where a screen says that a step failed: a snack bar over the screen (snackBarOver) or the
// screen's own error box (a function that puts the text there).
using ShowFailure = std::function<void(const QString& text)>;

// A snack bar over `screen`, `prefix` before the text.
ShowFailure snackBarOver(QWidget* screen, QString prefix = {}, QRgb background = 0xFF38393F, int ms = 4000);

// Runs `step` under `guard` (see guarded()): the step's value, or none when it failed, once `show`
// has told the user why in the words of the error's kind (errorText).
template<typename T>
QCoro::Task<std::optional<T>> reported(Guard guard, QCoro::Task<T> step, ShowFailure show)
{
    std::optional<T> value;
    try {
        T result = co_await guarded(std::move(guard), std::move(step));
        value.emplace(std::move(result));
    } catch (const std::exception& e) {
        show(errorText(e));
    }
    co_return value;
}

// The same for a step without a value: true when it went through.
QCoro::Task<bool> reported(Guard guard, QCoro::Task<> step, ShowFailure show);

// Runs `step` to its end: the text of its error, or the empty text when it went through. For a
// failure that is told later, by whoever gets the text.
template<typename T>
QCoro::Task<QString> failureOf(QCoro::Task<T> step)
{
    QString failure;
    try {
        co_await step;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    co_return failure;
}

}  // namespace qel
