#include "desktop/notification_service.h"

#include "desktop/desktop_window_service.h"
#include "storage/preferences_store.h"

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
        if (foreground && _openChat && _openChat->isOpen(peerId))
            co_return;
        PreferencesStore& prefs = _prefs;
        if (prefs.getBool(QStringLiteral("pref_notifications")) == false)
            co_return;
        if (prefs.getBool(QStringLiteral("pref_sound")) != false && _alertSound)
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
        if (_prefs.getBool(QStringLiteral("pref_notifications")) == false)
            co_return;
        const bool shown = co_await desktop.showNativeNotification(title, kCallBody, peerId);
        (void)shown;
    } catch (...) {
    }
}

}  // namespace qel
