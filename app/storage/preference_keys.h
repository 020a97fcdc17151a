#pragma once

#include <QString>

// The keys of the user's settings in the preferences store, for every layer that reads or writes
// one. The names stay exactly as they are: stored preferences use them.
namespace qel::prefs {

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
inline const QString notifications = QStringLiteral("pref_notifications");
inline const QString sound = QStringLiteral("pref_sound");
inline const QString preview = QStringLiteral("pref_preview");
inline const QString backgroundNotifications = QStringLiteral("pref_bg_notif");
inline const QString audioInput = QStringLiteral("pref_audio_input");
inline const QString audioInputId = QStringLiteral("pref_audio_input_id");
inline const QString mediaAuto = QStringLiteral("pref_media_auto");
inline const QString mediaKeep = QStringLiteral("pref_media_keep");
inline const QString theme = QStringLiteral("pref_theme");
inline const QString fontSize = QStringLiteral("pref_font_size");

}  // namespace qel::prefs
