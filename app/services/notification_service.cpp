/*
 * Decides whether an incoming message or call is announced, and how. Both paths ask the desktop
 * service about the foreground first, then the preferences, then request a native toast. Messages
 * add a sound and an in-app signal when the toast fails; calls have neither.
 */
#include "services/notification_service.h"

#include "services/desktop_window_service.h"
#include "services/preferences_store.h"

#include <QPointer>

namespace qel {

NotificationService& NotificationService::instance()
{
    static NotificationService* service = new NotificationService();
    return *service;
}

QCoro::Task<> NotificationService::notifyIncomingMessage(QString peerId, QString title)
{
    try {
        auto& desktop = DesktopWindowService::instance();
        const bool foreground = co_await desktop.isForeground();
        // A message is suppressed only when its own chat is open in front; with another chat open
        // it is still announced.
        if (foreground && activeChatPeerId && *activeChatPeerId == peerId)
            co_return;
        auto& prefs = PreferencesStore::instance();
        // An unset preference is an empty optional, which does not equal false, so notifications
        // and sound are on by default.
        if (prefs.getBool(QStringLiteral("pref_notifications")) == false)
            co_return;
        if (prefs.getBool(QStringLiteral("pref_sound")) != false && _alertSound)
            _alertSound();
        const bool shown = co_await desktop.showNativeNotification(title, kMessageBody, peerId);
        if (!shown)
            Q_EMIT notification(InAppNotification{title, kMessageBody});
    } catch (...) {
        // A notification is never worth an error towards the socket that reported the message.
    }
}

QCoro::Task<> NotificationService::notifyIncomingCall(QString title, QString peerId)
{
    try {
        auto& desktop = DesktopWindowService::instance();
        const bool foreground = co_await desktop.isForeground();
        if (foreground)
            co_return;
        if (PreferencesStore::instance().getBool(QStringLiteral("pref_notifications")) == false)
            co_return;
        const bool shown = co_await desktop.showNativeNotification(title, kCallBody, peerId);
        (void)shown;
    } catch (...) {
    }
}

void NotificationService::resetForTests()
{
    activeChatPeerId.reset();
    _alertSound = nullptr;
}

}  // namespace qel
