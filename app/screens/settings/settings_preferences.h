#pragma once

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <variant>

namespace qel {

class PreferencesStore;

// The settings screen's preferences: keys beginning "pref_", a choice stored as the Russian label
// of the option itself, a switch as a boolean.
namespace prefs {
inline const QString lastSeen = QStringLiteral("pref_last_seen");
inline const QString avatar = QStringLiteral("pref_avatar");
inline const QString calls = QStringLiteral("pref_calls");
inline const QString forwarding = QStringLiteral("pref_forwarding");
inline const QString hideCallIp = QStringLiteral("pref_hide_call_ip");
inline const QString twoFactor = QStringLiteral("pref_2fa");
inline const QString twoFactorPassword = QStringLiteral("pref_2fa_password");
inline const QString appLock = QStringLiteral("pref_app_lock");
inline const QString appLockPin = QStringLiteral("pref_app_lock_pin");
inline const QString screenSecurity = QStringLiteral("pref_screen_sec");
inline const QString sound = QStringLiteral("pref_sound");
inline const QString preview = QStringLiteral("pref_preview");
inline const QString backgroundNotifications = QStringLiteral("pref_bg_notif");
inline const QString audioInput = QStringLiteral("pref_audio_input");
inline const QString audioInputId = QStringLiteral("pref_audio_input_id");
inline const QString mediaAuto = QStringLiteral("pref_media_auto");
inline const QString mediaKeep = QStringLiteral("pref_media_keep");
inline const QString theme = QStringLiteral("pref_theme");
inline const QString fontSize = QStringLiteral("pref_font_size");
}  // namespace prefs

inline const QString kDefaultMicrophoneLabel = QStringLiteral("По умолчанию (Системный микрофон)");

// A choice row: its key, the dialog's heading, the options in display order and the default.
struct ChoiceSetting {
    QString key;
    QString heading;
    QStringList options;
    QString defaultValue;
};

namespace choices {
const ChoiceSetting& lastSeen();
const ChoiceSetting& avatar();
const ChoiceSetting& calls();
const ChoiceSetting& forwarding();
const ChoiceSetting& preview();
const ChoiceSetting& mediaAuto();
const ChoiceSetting& mediaKeep();
const ChoiceSetting& theme();
const ChoiceSetting& fontSize();
}  // namespace choices

// What the settings screen shows, as stored (the defaults where a key is absent). A stored text
// that is not among a row's options is kept as it is.
struct SettingsValues {
    QString lastSeen = choices::lastSeen().defaultValue;
    QString avatarVisibility = choices::avatar().defaultValue;
    QString whoCanCall = choices::calls().defaultValue;
    QString forwarding = choices::forwarding().defaultValue;
    bool hideCallIp = true;
    bool twoFactor = false;
    bool appLock = false;
    bool screenSecurity = false;
    bool messageSounds = true;
    QString previewMode = choices::preview().defaultValue;
    bool backgroundNotifications = true;
    QString inputDeviceLabel = kDefaultMicrophoneLabel;
    QString inputDeviceId;
    QString mediaAutoDownload = choices::mediaAuto().defaultValue;
    QString mediaRetention = choices::mediaKeep().defaultValue;
    QString theme = choices::theme().defaultValue;
    QString fontSize = choices::fontSize().defaultValue;

    // The microphone label shows only with a stored device id; without one it is the default.
    static SettingsValues load(const PreferencesStore& store);
    // The field of a choice row.
    QString& choice(const QString& key);
};

// Stores a boolean with the boolean setter and a text with the text setter; false when it could
// not be written (the screen keeps the value on screen all the same).
QCoro::Task<bool> saveSetting(PreferencesStore& store, QString key, std::variant<bool, QString> value);

}  // namespace qel
