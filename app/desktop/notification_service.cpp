/*
 * Filters incoming events by window state and user settings before it announces them. Both paths
 * ask the desktop service whether the window is in front, then read the settings, then request a
 * toast. Messages also get a sound and an in-app fallback.
 */
#include "desktop/notification_service.h"

#include "desktop/desktop_window_service.h"
#include "storage/preferences_store.h"
#include "storage/user_settings.h"

#include <QPointer>

namespace qel {

std::optional<QString> NotificationService::activeChatPeerId() const
{
    if (!_openChat || _openChat->peerId().isEmpty())
        return std::nullopt;
    return _openChat->peerId();
}

QCoro::Task<> NotificationService::notifyIncomingMessage(QString peerId, QString title)
{
    try {
        DesktopWindowService& desktop = _desktop;
        const bool foreground = co_await desktop.isForeground();
        // Both conditions are needed: a message for another chat is announced even while the
        // window is in front.
        if (foreground && _openChat && _openChat->isOpen(peerId))
            co_return;
        // Loaded for each message, so a changed setting counts from the next one.
        const UserSettings settings = UserSettings::load(_prefs);
        if (!settings.notifications)
            co_return;
        // Played before the toast is tried, so it does not depend on the toast's success.
        if (settings.messageSounds && _alertSound)
            _alertSound();
        const bool shown = co_await desktop.showNativeNotification(title, kMessageBody, peerId);
        if (!shown)
            Q_EMIT notification(InAppNotification{title, kMessageBody, peerId});
    } catch (...) {
        // A notification is never worth an error towards the socket that reported the message.
    }
}

QCoro::Task<> NotificationService::notifyIncomingCall(QString title, QString peerId)
{
    try {
        DesktopWindowService& desktop = _desktop;
        const bool foreground = co_await desktop.isForeground();
        if (foreground)
            co_return;
        if (!UserSettings::load(_prefs).notifications)
            co_return;
        // A call has no in-app fallback, so a failed toast leaves it unannounced here.
        const bool shown = co_await desktop.showNativeNotification(title, kCallBody, peerId);
        (void)shown;
    } catch (...) {
    }
}

}  // namespace qel
