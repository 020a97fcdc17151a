#pragma once

#include "storage/preference_keys.h"

#include <QString>

#include <optional>

namespace qel {

class PreferencesStore;

// The user's settings as the preferences store keeps them, typed, with the default of every key
// that is absent. A choice is stored as the Russian label of the option itself (a stored text
// that is no option is kept as it is), a switch as a boolean.
struct UserSettings {
    QString lastSeen = QStringLiteral("Мои контакты");
    QString avatarVisibility = QStringLiteral("Все");
    QString whoCanCall = QStringLiteral("Только друзья");
    QString forwarding = QStringLiteral("Мои контакты");
    bool hideCallIp = true;
    bool twoFactor = false;
    bool appLock = false;
    bool screenSecurity = false;
    bool notifications = true;
    bool messageSounds = true;
    QString previewMode = QStringLiteral("Показывать имя и текст");
    bool backgroundNotifications = true;
    // The saved microphone: none for the system's default.
    QString inputDeviceId;
    std::optional<QString> inputDeviceName;
    QString mediaAutoDownload = QStringLiteral("Всегда");
    QString mediaRetention = QStringLiteral("6 месяцев");
    QString theme = QStringLiteral("Тёмная QEL (OLED Midnight)");
    QString fontSize = QStringLiteral("Стандартный (14px)");

    static UserSettings load(const PreferencesStore& store);
};

}  // namespace qel
