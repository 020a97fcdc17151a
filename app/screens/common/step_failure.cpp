/*
 * Turns a failed step into words on the screen: an exception from the guarded step is put through
 * errorText and handed to a callback, and the caller awaits a plain bool.
 */
#include "screens/common/step_failure.h"

#include "widgets/qel_overlay.h"

#include <QPointer>
#include <QWidget>

namespace qel {

ShowFailure snackBarOver(QWidget* screen, QString prefix, QRgb background, int ms)
{
    // The weak pointer lets the callback outlive the screen; it then does nothing.
    return [screen = QPointer<QWidget>(screen), prefix = std::move(prefix), background, ms](const QString& text) {
        if (screen)
            QelSnackBar::show(screen, prefix + text, ms, background);
    };
}

QCoro::Task<bool> reported(Guard guard, QCoro::Task<> step, ShowFailure show)
{
    bool done = true;
    try {
        co_await guarded(std::move(guard), std::move(step));
    } catch (const std::exception& e) {
        done = false;
        show(errorText(e));
    }
    co_return done;
}

}  // namespace qel
