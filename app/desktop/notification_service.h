#pragma once

#include "data/open_chat.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace qel {

class DesktopWindowService;
class PreferencesStore;

struct InAppNotification {
    QString title;
    QString body;
    QString peerId;  // whose chat a click on it opens
    bool operator==(const InAppNotification&) const = default;
};

// Decides whether an incoming message or call is announced, and how: a host toast, with the
// alert sound for messages, or an in-app notification when the toast cannot be shown.
class NotificationService : public QObject {
    Q_OBJECT
public:
    static inline const QString kMessageBody = QStringLiteral("Новое защищённое сообщение");
    static inline const QString kCallBody = QStringLiteral("Входящий аудиозвонок QEL...");

    NotificationService(DesktopWindowService& desktop, PreferencesStore& preferences)
        : _desktop(desktop), _prefs(preferences)
    {
    }

    // The open chat of the signed-in user (none while nobody is): its messages are not announced
    // while the window is in front.
    void setOpenChat(OpenChat* openChat) { _openChat = openChat; }
    // The peer of the open direct chat (none when no chat is open).
    std::optional<QString> activeChatPeerId() const;

    QCoro::Task<> notifyIncomingMessage(QString peerId, QString title);
    QCoro::Task<> notifyIncomingCall(QString title, QString peerId);

    // Plays the system alert sound; installed by the UI layer (no sound without it).
    void setAlertSound(std::function<void()> play) { _alertSound = std::move(play); }

Q_SIGNALS:
    void notification(const qel::InAppNotification& notification);

private:
    DesktopWindowService& _desktop;
    PreferencesStore& _prefs;
    std::function<void()> _alertSound;
    QPointer<OpenChat> _openChat;
};

}  // namespace qel
